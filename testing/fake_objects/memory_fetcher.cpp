/*
 * Serves stored objects as bodies that read from their own copy of the content. The fetcher and
 * its bodies share one state, held by shared_ptr, so a body can outlive the fetcher. Its one
 * condition variable works in both directions: a stalling body announces itself to WaitStalled,
 * and Release or the body's Close wakes it again.
 */
#include <chrono>
#include <condition_variable>

#include "testing/fake_objects/fake_objects.h"

namespace fake_objects {

namespace applier = orveldrive::applier;

struct MemoryFetcher::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, MemoryObject> objects;
  std::map<std::string, base::Error> failures;
  std::map<std::string, int> fetches;
  // Stays set once Release has run, so bodies opened later do not stall either.
  bool released = false;
  int stalled = 0;
  BodyStats stats;
};

namespace {

class MemoryBody final : public applier::FetchBody {
 public:
  MemoryBody(std::shared_ptr<MemoryFetcher::State> s, MemoryObject obj) : s_(std::move(s)), obj_(std::move(obj)) {}

  base::IOResult Read(char* p, size_t len) override {
    std::unique_lock lock(s_->mu);
    if (obj_.stall && !stalled_once_) {
      stalled_once_ = true;
      ++s_->stalled;
      s_->cv.notify_all();
      // The wait takes no context: only Release or Close ends it. mu is free meanwhile, so both
      // can get in.
      s_->cv.wait(lock, [&] { return s_->released || closed_; });
      --s_->stalled;
    }
    if (closed_) return {0, base::ErrClosed};
    lock.unlock();
    if (pos_ >= obj_.content.size()) return {0, base::ErrEOF};
    // With 10 bytes of content, a chunk of 4 and len 8, the reads give 4, 4 and 2 bytes, then
    // ErrEOF.
    size_t n = std::min({len, obj_.chunk, obj_.content.size() - pos_});
    std::copy_n(obj_.content.data() + pos_, n, p);
    pos_ += n;
    return {n, {}};
  }

  void Close() override {
    {
      std::lock_guard lock(s_->mu);
      if (closed_) return;
      closed_ = true;
      ++s_->stats.closed;
    }
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<MemoryFetcher::State> s_;
  MemoryObject obj_;
  size_t pos_ = 0;
  bool closed_ = false;  // under s_->mu
  bool stalled_once_ = false;
};

}  // namespace

MemoryFetcher::MemoryFetcher() : state_(std::make_shared<State>()) {}

void MemoryFetcher::Put(const std::string& logical_path, MemoryObject obj) {
  std::lock_guard lock(state_->mu);
  // A new object lifts an earlier Fail; otherwise Fetch, which looks at failures first, would go
  // on failing.
  state_->failures.erase(logical_path);
  state_->objects[logical_path] = std::move(obj);
}

void MemoryFetcher::Fail(const std::string& logical_path, base::Error err) {
  std::lock_guard lock(state_->mu);
  state_->failures[logical_path] = std::move(err);
}

void MemoryFetcher::Release() {
  {
    std::lock_guard lock(state_->mu);
    state_->released = true;
  }
  state_->cv.notify_all();
}

bool MemoryFetcher::WaitStalled(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->stalled >= n; });
}

BodyStats MemoryFetcher::Stats() const {
  std::lock_guard lock(state_->mu);
  return state_->stats;
}

int MemoryFetcher::Fetches(const std::string& logical_path) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->fetches.find(logical_path);
  return it == state_->fetches.end() ? 0 : it->second;
}

base::Result<applier::FetchResult> MemoryFetcher::Fetch(const base::Context& ctx, const applier::FetchSpec& spec) {
  if (base::Error err = ctx.Err()) return err;
  std::lock_guard lock(state_->mu);
  // Counted before the lookup, so failed and missing fetches show in Fetches too, but a call whose
  // context had already ended does not.
  ++state_->fetches[spec.LogicalPath];
  if (auto f = state_->failures.find(spec.LogicalPath); f != state_->failures.end()) return f->second;
  auto it = state_->objects.find(spec.LogicalPath);
  if (it == state_->objects.end()) return applier::ErrObjectNotFound;
  const MemoryObject& obj = it->second;
  ++state_->stats.opened;
  applier::FetchResult r;
  // Content of 10 bytes announced as 20 gives Size 20 while the body still ends after 10.
  r.Size = obj.announced == kAnnounceContent ? int64_t(obj.content.size()) : obj.announced;
  r.ETag = obj.etag;
  r.VersionID = obj.version;
  r.Body = std::make_shared<MemoryBody>(state_, obj);
  return r;
}

}  // namespace fake_objects
