// A StreamSink that records what it is given: every message (encoded) and
// every terminal event, in order, per stream. A terminal ends the stream
// for the sink: later sends to it fail with ErrStreamClosed, as the real
// service does. Message delivery can be made to fail.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "orvel-daemon/internal/plugin/client_stream.h"

namespace fake_stream_sink {

struct Event {
  std::string stream_id;
  bool terminal = false;
  std::string message;  // the encoded message; empty for a terminal
  base::Error cause;    // the terminal's cause
};

class RecordingSink final : public orveldaemon::plugin::StreamSink {
 public:
  base::Error SendMessage(const base::Context& ctx, const std::string& stream_id,
                          const orveldaemon::jsonrpc2::Message& message) override;
  base::Error SendTerminal(const base::Context& ctx, const std::string& stream_id, const base::Error& cause) override;

  // Later messages fail with err (nil: delivered again).
  void FailMessages(base::Error err);
  std::vector<Event> Events() const;
  std::vector<Event> EventsOf(const std::string& stream_id) const;
  // Waits until pred holds for the events, for at most a minute.
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& pred) const;
  // Waits until the stream has n events.
  bool WaitForCount(const std::string& stream_id, size_t n) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
  std::set<std::string> ended_;
  base::Error fail_;
};

}  // namespace fake_stream_sink
