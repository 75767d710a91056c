// The receiving side of the message channel: every inbound fragment is
// checked against the receive limits and the fragment rules; a
// one-fragment message is delivered at once (an IDENTITY one as a view of
// the fragment, without a copy), the fragments of a longer one are
// collected in the connection's FragmentStore until complete, then joined,
// checked against their SHA-256, decoded when compressed, and handed to
// the handler exactly once.
//
// Receiver<Source> passes a source value of the caller's choosing (the
// connection that delivered the fragment) to its handler untouched.
//
// Thread safety: a Receiver holds no mutable state; concurrent calls are
// as safe as its store and handler.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-daemon/internal/messagechannel/codec.h"
#include "orvel-daemon/internal/messagechannel/events.h"
#include "orvel-daemon/internal/messagechannel/fragment.h"
#include "orvel-daemon/internal/messagechannel/limits.h"
#include "orvel-daemon/internal/messagechannel/store.h"

namespace orveldaemon::messagechannel {

template <class Source>
using HandleFunc = std::function<base::Error(const base::Context&, const Source&, std::string_view message)>;
template <class Source>
using HandleWithReturnFieldsFunc = std::function<base::Error(const base::Context&, const Source&, std::string_view message,
                                                             ReturnKind kind, std::string_view key, bool has_route)>;

// CONNECTION_CONTEXT_INVALID unless 1 to 256 bytes of [A-Za-z0-9_-].
base::Error ValidateScope(std::string_view scope);
// The parts in order in one buffer of exactly total_bytes.
base::Result<ByteBuffer> ConcatParts(const std::vector<PartBuffer>& parts, uint64_t total_bytes);

namespace internal {

using DeliverFunc = std::function<base::Error(const base::Context&, std::string_view message, ReturnKind kind,
                                              std::string_view key, bool has_route)>;

// Everything of a receiver but the source type.
class ReceiverCore {
 public:
  base::Error Receive(const base::Context& ctx, std::string_view scope, std::string_view bytes,
                      const DeliverFunc& deliver) const;
  const Limits& limits() const { return limits_; }

 private:
  friend base::Result<ReceiverCore> NewReceiverCore(const ReceiveLimits&, std::shared_ptr<FragmentStore>, ObserveFunc,
                                                    const std::vector<EndpointOption>&);
  base::Error DeliverSingle(const base::Context& ctx, const Fragment& f, const DeliverFunc& deliver) const;
  base::Error Reassemble(const base::Context& ctx, std::string_view scope, const Fragment& f,
                         const DeliverFunc& deliver) const;
  base::Error DeliverPayload(const base::Context& ctx, std::string_view representation, const Fragment& f,
                             const DeliverFunc& deliver) const;

  Limits limits_;
  std::shared_ptr<FragmentStore> store_;
  ObserveFunc observe_;
  std::shared_ptr<CompressionCodec> compression_;
};

base::Result<ReceiverCore> NewReceiverCore(const ReceiveLimits& limits, std::shared_ptr<FragmentStore> store,
                                           ObserveFunc observe, const std::vector<EndpointOption>& options);
base::Error ConfigInvalid(std::string msg);

}  // namespace internal

template <class Source>
class Receiver {
 public:
  // nil when the fragment was absorbed or its message delivered; else why
  // not (a message-channel Error first in the chain) or the handler's own
  // error.
  base::Error Receive(const base::Context& ctx, std::string_view scope, const Source& source,
                      std::string_view fragment) const {
    return core_.Receive(ctx, scope, fragment,
                         [&](const base::Context& c, std::string_view m, ReturnKind k, std::string_view key, bool has) {
                           return handle_(c, source, m, k, key, has);
                         });
  }
  const Limits& limits() const { return core_.limits(); }

 private:
  template <class S>
  friend base::Result<Receiver<S>> NewReceiver(const ReceiveLimits&, std::shared_ptr<FragmentStore>, HandleFunc<S>,
                                               ObserveFunc, const std::vector<EndpointOption>&);
  Receiver(internal::ReceiverCore core, HandleWithReturnFieldsFunc<Source> handle)
      : core_(std::move(core)), handle_(std::move(handle)) {}

  internal::ReceiverCore core_;
  HandleWithReturnFieldsFunc<Source> handle_;
};

template <class Source>
base::Result<Receiver<Source>> NewReceiver(const ReceiveLimits& limits, std::shared_ptr<FragmentStore> store,
                                           HandleFunc<Source> handle, ObserveFunc observe,
                                           const std::vector<EndpointOption>& options = {}) {
  if (!handle) return internal::ConfigInvalid("HandleFunc must not be nil");
  auto core = internal::NewReceiverCore(limits, std::move(store), std::move(observe), options);
  if (!core.ok()) return core.error();
  HandleWithReturnFieldsFunc<Source> wrapped = [handle = std::move(handle)](const base::Context& ctx,
                                                                            const Source& source, std::string_view m,
                                                                            ReturnKind, std::string_view, bool) {
    return handle(ctx, source, m);
  };
  return Receiver<Source>(std::move(*core), std::move(wrapped));
}

}  // namespace orveldaemon::messagechannel
