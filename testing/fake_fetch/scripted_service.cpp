#include "testing/fake_fetch/scripted_service.h"

#include <memory>

namespace testing_fake_fetch {

using fetch::Frame;

void ScriptedService::Push(Answer a) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(a));
}

Answer ScriptedService::Next() {
  std::lock_guard lock(mu_);
  if (!script_.empty()) {
    last_ = script_.front();
    script_.pop_front();
  }
  return last_ ? *last_ : Answer::Status(200);
}

size_t ScriptedService::Record(Received r) {
  std::lock_guard lock(mu_);
  received_.push_back(std::move(r));
  cv_.notify_all();
  return received_.size() - 1;
}

void ScriptedService::SetBody(size_t index, std::string body, base::Error err) {
  std::lock_guard lock(mu_);
  received_[index].body = std::move(body);
  received_[index].body_error = std::move(err);
}

std::vector<Received> ScriptedService::received() const {
  std::lock_guard lock(mu_);
  std::vector<Received> out;
  for (const auto& r : received_) {
    Received c;
    c.head = fetch::CloneRequest(r.head);
    c.body_full = r.body_full;
    c.body = r.body;
    c.body_error = r.body_error;
    c.at = r.at;
    out.push_back(std::move(c));
  }
  return out;
}

size_t ScriptedService::calls() const {
  std::lock_guard lock(mu_);
  return received_.size();
}

void ScriptedService::WaitForCalls(size_t n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return received_.size() >= n; });
}

namespace {

class ScriptedBody : public fetch::BodySource {
 public:
  ScriptedBody(base::Clock& clock, std::vector<Chunk> chunks, base::Duration end_delay, bool known,
               std::atomic<size_t>* cancelled)
      : clock_(clock), chunks_(std::move(chunks)), end_delay_(end_delay), cancelled_(cancelled),
        timer_(clock, clock.Now()) {
    for (const auto& c : chunks_) total_ += c.data.size();
    known_ = known;
    Arm();
  }
  ~ScriptedBody() override {
    if (!done_) cancelled_->fetch_add(1);
  }
  Frame Poll(const fetch::Waker& waker) override {
    if (done_) return Frame::End();
    if (!timer_.Poll(waker)) return Frame::Pending();
    if (next_ == chunks_.size()) {
      done_ = true;
      return Frame::End();
    }
    Frame f = Frame::Data(std::move(chunks_[next_].data));
    sent_ += f.data.size();
    ++next_;
    Arm();
    return f;
  }
  fetch::SizeHint Hint() const override {
    if (!known_) return {};
    return {total_ - sent_, total_ - sent_};
  }

 private:
  void Arm() {
    base::Duration d = next_ < chunks_.size() ? chunks_[next_].delay : end_delay_;
    timer_.Reset(fetch::SaturatingDeadline(clock_.Now(), d));
  }
  base::Clock& clock_;
  std::vector<Chunk> chunks_;
  base::Duration end_delay_;
  std::atomic<size_t>* cancelled_;
  fetch::Sleep timer_;
  size_t next_ = 0;
  uint64_t total_ = 0, sent_ = 0;
  bool known_ = false;
  bool done_ = false;
};

}  // namespace

struct ScriptedFuture : fetch::Future<fetch::ResponseResult> {
  ScriptedFuture(ScriptedService& svc, fetch::Request req, Answer a)
      : svc(svc), answer(std::move(a)), timer(svc.clock_, fetch::SaturatingDeadline(svc.clock_.Now(), answer.head_delay)) {
    Received r;
    r.head = fetch::CloneRequest(req);
    r.body_full = req.body.is_full();
    r.at = svc.clock_.Now();
    if (r.body_full) {
      auto copy = req.body.CopyFull();
      auto got = ReadAll(*copy);
      if (got.ok()) r.body = *got;
    }
    body = std::move(req.body);
    index = svc.Record(std::move(r));
    reading = answer.read_body && !svc.received_[index].body_full;
  }
  ~ScriptedFuture() override {
    if (!finished) svc.cancelled_.fetch_add(1);
  }
  std::optional<fetch::ResponseResult> Poll(const fetch::Waker& waker) override {
    while (reading) {
      Frame f = body.PollFrame(waker);
      if (f.kind == Frame::kPending) return std::nullopt;
      if (f.kind == Frame::kData) {
        read += f.data;
        continue;
      }
      reading = false;
      svc.SetBody(index, read, f.error);
      if (f.kind == Frame::kError) {
        finished = true;
        return fetch::ResponseResult(f.error);
      }
      timer.Reset(fetch::SaturatingDeadline(svc.clock_.Now(), answer.head_delay));
    }
    if (answer.never) return std::nullopt;
    if (!timer.Poll(waker)) return std::nullopt;
    finished = true;
    if (answer.error) return fetch::ResponseResult(answer.error);
    fetch::Response resp;
    resp.status = answer.status;
    for (auto& [k, v] : answer.headers) resp.headers.Append(k, v);
    resp.body = fetch::Body::Wrap(std::make_unique<ScriptedBody>(svc.clock_, std::move(answer.chunks), answer.end_delay,
                                                                 !answer.unknown_length, &svc.cancelled_));
    return fetch::ResponseResult(std::move(resp));
  }

  ScriptedService& svc;
  Answer answer;
  fetch::Sleep timer;
  fetch::Body body;
  size_t index = 0;
  bool reading = false;
  std::string read;
  bool finished = false;
};

fetch::Service ScriptedService::AsService() {
  return [this](fetch::Request req) -> fetch::ResponseFuture {
    return std::make_unique<ScriptedFuture>(*this, std::move(req), Next());
  };
}

namespace {
struct WakeFlag {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  void Wake() {
    std::lock_guard lock(mu);
    woken = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return woken; });
    woken = false;
  }
};
}  // namespace

fetch::ResponseResult BlockOn(fetch::ResponseFuture& f) {
  auto flag = std::make_shared<WakeFlag>();
  fetch::Waker w = [flag] { flag->Wake(); };
  for (;;) {
    if (auto r = f->Poll(w)) return std::move(*r);
    flag->Wait();
  }
}

base::Result<std::string> ReadAll(fetch::Body& body) {
  auto flag = std::make_shared<WakeFlag>();
  fetch::Waker w = [flag] { flag->Wake(); };
  std::string out;
  for (;;) {
    Frame f = body.PollFrame(w);
    switch (f.kind) {
      case Frame::kData: out += f.data; break;
      case Frame::kTrailers: break;
      case Frame::kError: return f.error;
      case Frame::kEnd: return out;
      case Frame::kPending: flag->Wait(); break;
    }
  }
}

}  // namespace testing_fake_fetch
