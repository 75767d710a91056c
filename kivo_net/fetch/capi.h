// The fetch exports' pieces: the cancellation notifier with its one stored
// permit, the host's callbacks under one lock per fetch, and the check of a
// host's request record.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "kivo_net/fetch/fetch.h"
#include "kivo_net/kivo_net.h"

namespace fetch {

// Wakes one waiter at a time; a wake-up while nobody waits is kept as one
// stored permit (at most one) for the next waiter.
class CancelNotifier {
 public:
  void NotifyOne();

  // One waiter: ready once it was woken or took the stored permit. A waiter
  // that was woken but is released without having seen it hands the wake-up
  // on (to another waiter, else as the permit).
  class Waiter {
   public:
    explicit Waiter(std::shared_ptr<CancelNotifier> n) : n_(std::move(n)), st_(std::make_shared<State>()) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter();
    bool Poll(const Waker& waker);

   private:
    friend class CancelNotifier;
    struct State {
      bool registered = false;
      bool notified = false;
      Waker waker;
    };
    std::shared_ptr<CancelNotifier> n_;
    std::shared_ptr<State> st_;
    bool consumed_ = false;
  };

  bool has_permit() const;

 private:
  // Under mu_: the waker to call after unlocking.
  Waker NotifyLocked();
  mutable std::mutex mu_;
  bool permit_ = false;
  std::list<std::shared_ptr<Waiter::State>> waiters_;
};

// The host's callbacks of one fetch. Every call is made under the lock;
// after on_complete nothing more is called.
struct FetchCallbacks {
  void* user_data = nullptr;
  decltype(FetchRequest::read_body) read_body = nullptr;
  decltype(FetchRequest::on_response) on_response = nullptr;
  decltype(FetchRequest::on_data) on_data = nullptr;
  decltype(FetchRequest::on_complete) on_complete = nullptr;
  std::mutex mu;
  bool is_called = false;  // guarded by mu
  // Set just before on_complete, readable without the lock (a body answer
  // given from inside read_body, which holds it).
  std::atomic<bool> completed{false};
};

inline constexpr uint32_t kBodyBufferSize = 8192;

// The record checks of KivoNet_fetch: the request to send, or the text
// returned to the host.
base::Result<Request> RequestFromHost(const FetchRequest& r, const std::shared_ptr<FetchCallbacks>& callbacks);

// The stream body over the host's read_body: one reused 8192-byte buffer,
// one read at a time.
std::unique_ptr<BodySource> HostBodyReader(std::shared_ptr<FetchCallbacks> callbacks);

}  // namespace fetch

struct CancellationToken {
  std::shared_ptr<fetch::CancelNotifier> notifier;
};
