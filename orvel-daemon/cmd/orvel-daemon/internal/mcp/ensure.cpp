// mcp/ensure: warms pool instances for up to 100 plugin targets in one
// request. Entries with one target and mode fold into one descriptor,
// descriptors whose launches are interchangeable fold into one launch
// group, and the pool is asked once per group; each answer is spread back
// over its entries in request order, within the response budget.
#include <array>
#include <set>

#include <fmt/format.h>

#include "base/task.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/jsonrpc/jsonrpc.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/logging/logging.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/mcp/request_common.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/mcp/request_internal.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/mcp/request_service.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/mcp/wire_errors.h"

namespace orveldaemon::mcpservice {

using namespace internal;
using Value = dispatch::Value;

namespace {

constexpr int kMaxEnsureEntries = 100;
constexpr int kMaxEnsureCount = 100;
constexpr int kMaxStartupSeconds = 60;
constexpr size_t kEmptyResultBytes = 14;  // {"entries":[]}

// Compared member by member, which gives the map its order. The mode is the one DecideMode settles
// on, so entries that spell their filesystem mode differently still share a key when the decision
// is the same.
struct DescriptorKey {
  std::string root, data, server;
  int mode = 0;
  auto operator<=>(const DescriptorKey&) const = default;
};

// One distinct target. indices are positions in the request's entries, and count is the largest
// count among them, not the sum: entries asking for 2 and 5 need 5 instances, as both are given
// the same ones.
struct Descriptor {
  daemonprotocol::MCPPluginRuntime runtime;
  std::string requested_mode;
  std::vector<size_t> indices;
  int count = 0;
};

// One pool call. indices joins those of its descriptors and need not be sorted: descriptors with
// entries {0, 2} and {1} give {0, 2, 1}.
struct LaunchGroup {
  std::vector<size_t> indices;
  int count = 0;
  plugin::StdioLaunch launch;
};

// Both members can carry errors at once; the entries then report the instances along with all of
// the errors.
struct Outcome {
  rp::EnsureResult result;
  base::Error err;
};

// One pool answer: one slot, filled once.
struct OutcomeQueue {
  // value has to be written before ready fires, since the reader takes it without a lock once the
  // wait returns.
  base::OneShot ready;
  Outcome value;
};

// Returns the first violation, naming entries by their index from 0, and sets *timeout on success
// alone. The total is checked before folding: two entries for one target with 60 each are refused
// for 120, although one call for 60 would have served both.
base::Error ValidateEnsure(const daemonprotocol::MCPEnsureParams& p, base::Duration* timeout) {
  if (p.target_device_id.empty() || p.target_device_id.size() > kMaxIDBytes) {
    return base::NewError(
        fmt::format("request params: targetDeviceId must be non-empty and at most {} bytes", kMaxIDBytes));
  }
  if (p.entries.empty() || p.entries.size() > static_cast<size_t>(kMaxEnsureEntries)) {
    return base::NewError(fmt::format("request params: entries must contain 1 to {} items", kMaxEnsureEntries));
  }
  int64_t total = 0;
  for (size_t i = 0; i < p.entries.size(); ++i) {
    const auto& e = p.entries[i];
    if (e.count < 1 || e.count > kMaxEnsureCount) {
      return base::NewError(fmt::format("request params: entries[{}].count must be between 1 and {}", i, kMaxEnsureCount));
    }
    if (base::Error err = ValidatePluginRuntime(e.plugin)) {
      return base::NewError(fmt::format("request params: entries[{}]: {}", i, err.text()));
    }
    total += e.count;
  }
  if (total > kMaxEnsureCount) {
    return base::NewError(fmt::format("request params: total entry count must be at most {}", kMaxEnsureCount));
  }
  // The range is enforced inside StartupTimeout; kMaxStartupSeconds merely feeds the message, so
  // the two have to be changed together.
  auto [d, ok] = p.StartupTimeout();
  if (!ok) {
    return base::NewError(fmt::format("request params: startupTimeoutSeconds must be between 1 and {}", kMaxStartupSeconds));
  }
  *timeout = d;
  return {};
}

// Turns the failure of one target into data of its entries, so the other targets of the request
// still get their answer.
daemonprotocol::MCPEntryError EntryError(const base::Error& err) {
  std::string code = RequestErrorCode(err);
  return {code, ErrorDetail(err, code)};
}

// profile and errors are left out when empty, whereas instances is present even as []. The profile
// is already encoded JSON, and text that RawValue rejects fails the entry.
base::Result<Value> EntryValue(const daemonprotocol::MCPEnsureEntryResult& e) {
  Value::Object o{{"index", Value::Int(e.index)},
                  {"requestedCount", Value::Int(e.requested_count)},
                  {"effectiveCount", Value::Int(e.effective_count)}};
  if (!e.profile.empty()) {
    BASE_TRY(Value profile, RawValue(e.profile.text));
    o["profile"] = std::move(profile);
  }
  Value::Array instances;
  for (const auto& in : e.instances) {
    instances.push_back(Value::MakeObject(
        {{"instanceId", Value::String(in.instance_id)}, {"created", Value::Bool(in.created)}}));
  }
  o["instances"] = Value::MakeArray(std::move(instances));
  if (!e.errors.empty()) {
    Value::Array errors;
    for (const auto& er : e.errors) {
      errors.push_back(Value::MakeObject({{"code", Value::String(er.code)}, {"message", Value::String(er.message)}}));
    }
    o["errors"] = Value::MakeArray(std::move(errors));
  }
  return Value::MakeObject(std::move(o));
}

}  // namespace

base::Result<Value> RequestService::Ensure(const base::Context& ctx, const dispatch::Message& msg) {
  // Taken before decoding and validation, so their time counts against the startup deadline as
  // well as in the log.
  const base::Time start = clock_.Now();
  nlohmann::json extra = nlohmann::json::object();
  // Wrapped in a lambda so that each early return still passes through LogCompletion below.
  auto answer = [&]() -> base::Result<Value> {
    if (!ValidOuterRequest(msg)) return RequestInvalidParamsError(base::NewError("ensure requires a string request id"));
    auto p = DecodeParams<daemonprotocol::MCPEnsureParams>(msg);
    if (!p.ok()) return RequestInvalidParamsError(p.error());
    base::Duration timeout{0};
    if (base::Error err = ValidateEnsure(*p, &timeout)) return RequestInvalidParamsError(err);
    // The value is dropped, but the call matters: an error from Source ends the request before a
    // preparation starts.
    BASE_TRY(std::string source, Source(ctx));
    (void)source;

    // 1. Entries into descriptors.
    std::vector<Descriptor> descriptors;
    std::map<DescriptorKey, size_t> by_key;
    for (size_t i = 0; i < p->entries.size(); ++i) {
      const auto& e = p->entries[i];
      DescriptorKey key{e.plugin.plugin_root, e.plugin.plugin_data, e.plugin.server_name,
                        DecideMode(e.plugin.plugin_root, e.filesystem_mode)};
      // The index stored for a new key is the slot that the push_back below fills, so the two must
      // stay together.
      auto [it, fresh] = by_key.emplace(key, descriptors.size());
      if (fresh) {
        descriptors.push_back({e.plugin, e.filesystem_mode, {i}, e.count});
      } else {
        Descriptor& d = descriptors[it->second];
        d.indices.push_back(i);
        d.count = std::max(d.count, e.count);
      }
    }
    // 2-4. One preparation per descriptor.
    const std::vector<std::string> env = options_.host_env();
    const base::Time deadline = start + timeout;
    auto [pctx, pcancel] = base::WithCancel(ctx);
    // Cancels pctx on every way out, which tells preparations that outlasted the deadline to stop.
    struct CancelOnExit {
      base::CancelFunc fn;
      ~CancelOnExit() { fn(); }
    } cancel_on_exit{pcancel};
    std::vector<std::shared_ptr<PreparationQueue>> queues;
    // All preparations are requested before the first wait, so they can overlap and share one
    // deadline instead of adding up their times.
    for (const Descriptor& d : descriptors) {
      queues.push_back(Prepare(pctx, d.runtime.plugin_root, d.runtime.plugin_data, d.runtime.server_name,
                               d.requested_mode, env));
    }
    // 5. Collect them in order, all within the deadline.
    std::vector<Preparation> preps(descriptors.size());
    for (size_t i = 0; i < descriptors.size(); ++i) {
      auto [wctx, wcancel] = base::WithDeadline(pctx, deadline, clock_);
      if (base::WaitAny(wctx, {queues[i]->ready}) < 0) {
        // pctx carries no deadline of its own from here, so an error on it means that the request
        // was cancelled; otherwise the wait ran out of time.
        preps[i].err = pctx.Err() ? pctx.Err() : rp::ErrStartupTimeout;
      } else {
        preps[i] = queues[i]->Take();
        // A launch that arrives at or after the deadline is discarded as a timeout, but a
        // preparation that failed keeps its own, more telling error.
        if (!preps[i].err && clock_.Now() >= deadline) preps[i] = {{}, rp::ErrStartupTimeout};
      }
      wcancel();
    }
    // 6. Interchangeable launches share one pool call.
    std::vector<LaunchGroup> groups;
    std::map<std::array<uint8_t, 32>, size_t> by_fingerprint;
    for (size_t i = 0; i < descriptors.size(); ++i) {
      // A failed preparation has no launch to compare; its entries get their error in step 8.
      if (preps[i].err) continue;
      auto [it, fresh] = by_fingerprint.emplace(preps[i].launch.Fingerprint(), groups.size());
      if (fresh) {
        groups.push_back({descriptors[i].indices, descriptors[i].count, preps[i].launch});
      } else {
        LaunchGroup& g = groups[it->second];
        g.indices.insert(g.indices.end(), descriptors[i].indices.begin(), descriptors[i].indices.end());
        // The maximum again: descriptors with counts 2 and 5 lead to one call for 5.
        g.count = std::max(g.count, descriptors[i].count);
      }
    }
    // 7. Ask the pool, one task per group.
    std::vector<std::shared_ptr<OutcomeQueue>> outcomes;
    for (const LaunchGroup& g : groups) {
      auto q = std::make_shared<OutcomeQueue>();
      outcomes.push_back(q);
      // The task owns copies of what it needs and shares the queue, so it does not rely on the
      // loop's variables.
      base::GoRecovering(
          [q, pool = options_.pool, pctx = pctx, launch = g.launch, count = g.count, deadline] {
            auto [result, err] = pool->Ensure(pctx, launch, rp::EnsureOptions{count, deadline});
            q->value = {std::move(result), std::move(err)};
            q->ready.Fire();
          },
          [q](const base::PanicInfo& crash) {
            logging::Log("error", "MCP ensure task crashed", {{"stack", crash.stack}});
            q->value = {{}, base::NewError("mcp: ensure task crashed")};
            // The crash path must fire too, because the wait below has no deadline and would
            // otherwise hang the request.
            q->ready.Fire();
          });
    }
    // Waits on the background context, so a cancelled request still stays until each task has
    // stored its outcome. Cancellation and the deadline reach the pool through the arguments of
    // its Ensure.
    for (auto& q : outcomes) (void)q->ready.Wait(base::Context::Background());

    // 8. The entries.
    std::vector<daemonprotocol::MCPEnsureEntryResult> entries(p->entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      entries[i].index = static_cast<int32_t>(i);
      entries[i].requested_count = p->entries[i].count;
    }
    for (size_t i = 0; i < descriptors.size(); ++i) {
      if (!preps[i].err) continue;
      auto entry_error = EntryError(preps[i].err);
      for (size_t idx : descriptors[i].indices) {
        // The indices come from the loop over the same entries, so this guards the bookkeeping and
        // turns a slip into an error instead of a write out of bounds.
        if (idx >= entries.size()) {
          return RequestError(base::NewError(fmt::format("ensure preparation returned out-of-range index {}", idx)));
        }
        // A failed entry reports the folded count as well: requests for 2 and 5 on one target both
        // show an effective count of 5.
        entries[idx].effective_count = descriptors[i].count;
        entries[idx].errors.push_back(entry_error);
      }
    }
    for (size_t g = 0; g < groups.size(); ++g) {
      const Outcome& o = outcomes[g]->value;
      // An absent profile becomes "", which EntryValue leaves out of the response.
      std::string profile = o.result.Profile.present() ? o.result.Profile.MarshalJSON() : "";
      std::vector<daemonprotocol::MCPEntryError> errors;
      for (const base::Error& e : o.result.Errors) errors.push_back(EntryError(e));
      if (o.err) errors.push_back(EntryError(o.err));
      std::vector<daemonprotocol::MCPEnsuredInstance> instances;
      for (const auto& in : o.result.Instances) instances.push_back({in.InstanceID, in.Created});
      for (size_t idx : groups[g].indices) {
        if (idx >= entries.size()) {
          return RequestError(base::NewError(fmt::format("ensure launch group returned out-of-range index {}", idx)));
        }
        entries[idx].effective_count = groups[g].count;
        entries[idx].profile = profile;
        entries[idx].instances = instances;
        entries[idx].errors = errors;
      }
    }
    // 9. The response budget.
    std::vector<Value> values;
    BASE_TRY(size_t overhead, EnvelopeOverhead(RequestID(msg)));
    const auto budget = static_cast<uint64_t>(ResponseBudget(ctx));
    // Compared before subtracting, since the values are unsigned and a budget below the overhead
    // would wrap to a huge remainder.
    if (budget < overhead || budget - overhead < kEmptyResultBytes) return RequestError(ErrRequestResponseTooLarge);
    uint64_t remaining = budget - overhead - kEmptyResultBytes;
    uint64_t separator = 0;
    for (const auto& e : entries) {
      auto v = EntryValue(e);
      if (!v.ok()) return RequestError(base::Errorf("encode ensure response entry: {}", v.error()));
      const size_t len = jsonrpc::Encode(*v).size();
      // separator is the comma before each entry but the first. With a budget of 1000 and an
      // overhead of 60, 926 bytes remain; a first entry of 300 leaves 626 and a second one 325, as
      // it costs 301. An entry that does not fit fails the whole request; the list is not cut
      // short.
      if (remaining < separator || remaining - separator < len) return RequestError(ErrRequestResponseTooLarge);
      remaining -= len + separator;
      separator = 1;
      values.push_back(std::move(*v));
    }
    // The log's sums.
    int64_t requested = 0, effective = 0, failed = 0;
    size_t profile_bytes = 0;
    // Sets of ids, because entries of one group repeat the same instances and each should count
    // once.
    std::set<std::string> ready, existing, created;
    for (const auto& e : entries) {
      requested += e.requested_count;
      effective += e.effective_count;
      // Counts entries with at least one error, even if they also received instances.
      if (!e.errors.empty()) ++failed;
      profile_bytes = std::max(profile_bytes, e.profile.text.size());
      for (const auto& in : e.instances) {
        ready.insert(in.instance_id);
        (in.created ? created : existing).insert(in.instance_id);
      }
    }
    // Filled in at the very end, so a request that fails earlier is logged with an empty object.
    extra = {{"entryCount", entries.size()},   {"requestedCount", requested},
             {"effectiveCount", effective},    {"readyCount", ready.size()},
             {"failedCount", failed},          {"existingHit", existing.size()},
             {"ensureCreated", created.size()}, {"profileEncodedBytes", profile_bytes}};
    return Value::MakeObject({{"entries", Value::MakeArray(std::move(values))}});
  }();
  LogCompletion("mcp/ensure", start, answer, std::move(extra));
  return answer;
}

}  // namespace orveldaemon::mcpservice
