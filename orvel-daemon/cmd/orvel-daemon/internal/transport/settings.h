// What the daemon's configuration hands to the gateway link: the
// process-wide message-channel settings and the options of each dial.
// The start-up checks of these values (positive limits, the minimum
// reassembly time, the byte budget against the message size) run when the
// configuration is loaded.
//
// Thread safety: pure functions over values.
#pragma once

#include <vector>

#include "base/result.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/config/config.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/transport/conn.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/transport/generation.h"

namespace orveldaemon::transport {

inline constexpr base::Duration kFragmentSendTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kLogicalSendTimeout = std::chrono::seconds(180);

// One observer calling every non-empty entry in order.
messagechannel::ObserveFunc CombineMessageChannelObservers(std::vector<messagechannel::ObserveFunc> observers);

// The configured limits as receive, send and transport limits; the
// send-work byte budget is encoded fragment bytes x fragment count
// ("message channel send byte budget overflows uint64" when it does not fit).
base::Result<MessageChannelConfig> MessageChannelConfigFrom(const config::Config& cfg);

// The dial options of one connection attempt; private_code is the token
// read just before the attempt.
Options DialOptionsFrom(const config::Config& cfg, std::string private_code);

}  // namespace orveldaemon::transport
