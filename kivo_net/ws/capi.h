// How the C interface reads a host's WsConfig into a client's builder.
#pragma once

#include "kivo_net/kivo_net.h"
#include "kivo_net/ws/client.h"

namespace kivo_net::ws {

// `config` and its url are not NULL.
ConnectionParamsBuilder BuilderFromC(const WsConfig& config);

}  // namespace kivo_net::ws
