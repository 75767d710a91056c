// A scripted inner service for the fetch layers. Each call takes the next
// answer of the script (the last one repeats when the script runs out):
// a response head after a delay with a body of timed chunks, or an error.
// Every request received is recorded (head, and body bytes when the
// answer reads the body); futures and bodies dropped before they finished
// are counted as cancelled.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "kivo_net/fetch/fetch.h"

namespace testing_fake_fetch {

struct Chunk {
  base::Duration delay{};  // from the previous frame (or the head)
  std::string data;
};

struct Answer {
  base::Duration head_delay{};
  base::Error error;  // non-nil: the call fails with it after head_delay
  bool never = false;  // the call never finishes
  bool read_body = false;  // read the request body to its end first
  uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<Chunk> chunks;
  base::Duration end_delay{};  // before the end of the body
  bool unknown_length = true;

  static Answer Status(uint16_t s, std::vector<std::pair<std::string, std::string>> h = {}, std::string body = "") {
    Answer a;
    a.status = s;
    a.headers = std::move(h);
    if (!body.empty()) a.chunks.push_back({{}, std::move(body)});
    return a;
  }
  static Answer Fail(base::Error e) {
    Answer a;
    a.error = std::move(e);
    return a;
  }
};

struct Received {
  fetch::Request head;  // without body
  bool body_full = false;
  std::string body;  // full: its bytes; read_body: what was read
  base::Error body_error;
  base::Time at;
};

class ScriptedService {
 public:
  explicit ScriptedService(base::Clock& clock) : clock_(clock) {}

  void Push(Answer a);
  fetch::Service AsService();

  std::vector<Received> received() const;
  size_t calls() const;
  // Futures or bodies released before they finished.
  size_t cancelled() const { return cancelled_.load(); }
  // Blocks until at least n calls have been made.
  void WaitForCalls(size_t n) const;

 private:
  struct Call;
  Answer Next();
  size_t Record(Received r);
  void SetBody(size_t index, std::string body, base::Error err);

  base::Clock& clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Answer> script_;
  std::optional<Answer> last_;
  std::vector<Received> received_;
  std::atomic<size_t> cancelled_{0};
  friend struct ScriptedFuture;
};

// Polls a future on this thread until it is ready, waiting for wakes.
fetch::ResponseResult BlockOn(fetch::ResponseFuture& f);
// Reads a body to its end on this thread: the bytes, or the first error.
base::Result<std::string> ReadAll(fetch::Body& body);

}  // namespace testing_fake_fetch
