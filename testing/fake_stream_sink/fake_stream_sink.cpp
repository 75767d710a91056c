/*
 * Keeps one list of messages and terminals behind a single mutex and wakes waiting tests through a
 * condition variable each time an event is appended.
 */
#include "testing/fake_stream_sink/fake_stream_sink.h"

#include <chrono>

namespace fake_stream_sink {

namespace plugin = orveldaemon::plugin;

base::Error RecordingSink::SendMessage(const base::Context&, const std::string& stream_id,
                                       const orveldaemon::jsonrpc2::Message& message) {
  auto encoded = orveldaemon::jsonrpc2::EncodeMessage(message);
  if (!encoded.ok()) return encoded.error();
  std::lock_guard lock(mu_);
  // An ended stream is refused before the scripted failure is looked at, so ErrStreamClosed wins
  // over fail_.
  if (ended_.contains(stream_id)) return plugin::ErrStreamClosed;
  if (fail_) return fail_;
  events_.push_back({stream_id, false, std::move(*encoded), {}});
  cv_.notify_all();
  return {};
}

base::Error RecordingSink::SendTerminal(const base::Context&, const std::string& stream_id, const base::Error& cause) {
  std::lock_guard lock(mu_);
  // insert reports whether the id was new, so check and mark are one step and a second terminal is
  // refused unrecorded.
  if (!ended_.insert(stream_id).second) return plugin::ErrStreamClosed;
  events_.push_back({stream_id, true, "", cause});
  cv_.notify_all();
  return {};
}

void RecordingSink::FailMessages(base::Error err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}

std::vector<Event> RecordingSink::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<Event> RecordingSink::EventsOf(const std::string& stream_id) const {
  std::vector<Event> out;
  for (auto& e : Events()) {
    if (e.stream_id == stream_id) out.push_back(e);
  }
  return out;
}

bool RecordingSink::WaitFor(const std::function<bool(const std::vector<Event>&)>& pred) const {
  std::unique_lock lock(mu_);
  // pred runs with mu_ held, so it must use the vector it is given and not call back into this
  // sink, which would lock mu_ again.
  return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return pred(events_); });
}

bool RecordingSink::WaitForCount(const std::string& stream_id, size_t n) const {
  return WaitFor([&](const std::vector<Event>& all) {
    size_t k = 0;
    for (const auto& e : all) k += e.stream_id == stream_id;
    return k >= n;
  });
}

}  // namespace fake_stream_sink
