#include "orvel-daemon/cmd/orvel-daemon/internal/transport/settings.h"

namespace orveldaemon::transport {

messagechannel::ObserveFunc CombineMessageChannelObservers(std::vector<messagechannel::ObserveFunc> observers) {
  return [observers = std::move(observers)](messagechannel::Event e) {
    for (const auto& o : observers) {
      if (o) o(e);
    }
  };
}

base::Result<MessageChannelConfig> MessageChannelConfigFrom(const config::Config& cfg) {
  const messagechannel::Limits& l = cfg.message_channel_limits;
  if (l.max_encoded_fragment_bytes < 0 || l.max_fragment_count < 0 || cfg.max_reassembly_bytes < 0) {
    return base::NewError("message channel limits must not be negative");
  }
  uint64_t work = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(l.max_encoded_fragment_bytes),
                             static_cast<uint64_t>(l.max_fragment_count), &work)) {
    return base::NewError("message channel send byte budget overflows uint64");
  }
  MessageChannelConfig c;
  c.receive_limits = messagechannel::ReceiveLimits{l};
  c.send_limits = messagechannel::SendLimits{l};
  c.transport_limits = l;
  c.group_ttl = cfg.reassembly_timeout;
  c.fragment_send_timeout = kFragmentSendTimeout;
  c.logical_send_timeout = kLogicalSendTimeout;
  c.max_inflight_groups = cfg.max_inflight_groups;
  c.max_reserved_bytes = static_cast<uint64_t>(cfg.max_reassembly_bytes);
  c.max_inflight_sends = cfg.max_inflight_fragment_sends;
  c.max_inflight_send_work_bytes = work;
  c.observe = CombineMessageChannelObservers({nullptr});
  return c;
}

Options DialOptionsFrom(const config::Config& cfg, std::string private_code) {
  Options o;
  o.private_code = std::move(private_code);
  o.handshake_url = cfg.handshake_url;
  o.velmora_url = cfg.velmora_url;
  o.ppe = ParseEnvFlag(cfg.env_flag);
  o.open_timeout = cfg.connect_timeout;
  o.max_frame_bytes = cfg.velmora_max_frame_bytes;
  o.ping_interval = cfg.ping_interval;
  o.pong_timeout = cfg.pong_timeout;
  return o;
}

}  // namespace orveldaemon::transport
