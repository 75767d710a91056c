/*
 * Each fetch runs one libcurl transfer on a thread of its own and hands the bytes to the reader
 * through a queue guarded by the transfer's mutex. Fetch starts the thread and blocks until the
 * headers are in or the transfer has ended, then either joins it and returns an error or passes it
 * to the body object, whose reads drain the queue. The thread may be blocked in curl or on a full
 * queue, so a transfer is closed and joined before it is destroyed.
 */
#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <vector>
#include <thread>

#include "base/io.h"
#include "testing/fake_objects/fake_objects.h"

namespace fake_objects {

namespace applier = orveldrive::applier;

struct HttpFetcher::Counters {
  std::mutex mu;
  BodyStats stats;
};

namespace {

constexpr long kCurlBuffer = 512 * 1024;
// The transfer pauses its socket reads while this much is unread.
constexpr size_t kMaxBuffered = 16 << 20;

std::once_flag g_curl_init;

// One transfer on its own thread, streaming into a bounded queue.
struct Transfer {
  std::mutex mu;
  // The _any variant is needed for the wait in Fetch, which also takes a stop token.
  std::condition_variable_any cv;
  std::deque<std::string> chunks;
  std::vector<std::string> spare;  // consumed chunks, reused for their memory
  size_t head_pos = 0;  // consumed bytes of chunks.front()
  size_t buffered = 0;
  bool headers_done = false;
  bool finished = false;
  bool closed = false;
  base::Error err;
  long status = 0;
  int64_t content_length = -1;
  std::string etag;
  curl_socket_t sock = CURL_SOCKET_BAD;
  std::thread thread;
  // Touched only by the curl thread, so it needs no lock; HeadersArrived copies it to etag under
  // mu for Fetch to read.
  std::string header_etag;

  void Close() {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      // Wakes curl's poll at once: the connection is finished for good.
      if (sock != CURL_SOCKET_BAD) ::shutdown(sock, SHUT_RDWR);
    }
    cv.notify_all();
  }

  // Must run before the Transfer is destroyed, since destroying a joinable std::thread terminates
  // the process. Call it without holding mu: Close locks it, and the thread needs it to finish.
  void Join() {
    Close();
    if (thread.joinable()) thread.join();
  }

  static curl_socket_t Open(void* p, curlsocktype, struct curl_sockaddr* addr) {
    auto* t = static_cast<Transfer*>(p);
    curl_socket_t s = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    std::lock_guard lock(t->mu);
    t->sock = s;
    if (t->closed && s != CURL_SOCKET_BAD) ::shutdown(s, SHUT_RDWR);
    return s;
  }

  static int CloseSocket(void* p, curl_socket_t s) {
    auto* t = static_cast<Transfer*>(p);
    // mu is held across ::close so that Close cannot call shutdown on a descriptor number the
    // system has already given to something else.
    std::lock_guard lock(t->mu);
    if (t->sock == s) t->sock = CURL_SOCKET_BAD;
    return ::close(s);
  }

  struct WriteCtx {
    Transfer* t;
    CURL* h;
  };

  static size_t Header(char* data, size_t size, size_t n, void* p) {
    auto* w = static_cast<WriteCtx*>(p);
    Transfer* t = w->t;
    std::string_view line(data, size * n);
    if (line == "\r\n" || line == "\n") {
      // The end of the answer's headers: the body may take its time.
      t->HeadersArrived(w->h);
      return size * n;
    }
    // The quotes stay part of the value: a line holding ETag: "abc" gives "abc" with its quotes.
    if (line.size() > 5 && (line.substr(0, 5) == "ETag:" || line.substr(0, 5) == "etag:")) {
      std::string_view v = line.substr(5);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
      t->header_etag = std::string(v);
    }
    return size * n;
  }

  void HeadersArrived(CURL* h) {
    std::lock_guard lock(mu);
    if (headers_done) return;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Stays -1 when the answer announces no length, and Fetch passes that on as Size.
    curl_off_t cl = -1;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK) content_length = cl;
    etag = header_etag;
    headers_done = true;
    cv.notify_all();
  }

  static size_t Write(char* data, size_t size, size_t n, void* p) {
    auto* w = static_cast<WriteCtx*>(p);
    Transfer* t = w->t;
    t->HeadersArrived(w->h);
    const size_t len = size * n;
    std::unique_lock lock(t->mu);
    if (t->status != 200) return len;  // an error answer's body is not content
    // The limit is tested before the chunk is added, so the queue can pass it by one chunk: with
    // 16 MiB less one byte buffered, another still goes in. Blocking here holds up curl's thread
    // and so its socket reads.
    t->cv.wait(lock, [&] { return t->closed || t->buffered < kMaxBuffered; });
    if (t->closed) return 0;  // aborts the transfer
    if (t->spare.empty()) {
      t->chunks.emplace_back(data, len);
    } else {
      t->chunks.push_back(std::move(t->spare.back()));
      t->spare.pop_back();
      t->chunks.back().assign(data, len);
    }
    t->buffered += len;
    t->cv.notify_all();
    return len;
  }

  void Run(std::string url) {
    CURL* h = curl_easy_init();
    WriteCtx wctx{this, h};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kCurlBuffer);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Transfer::Open);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::CloseSocket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::Header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &wctx);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::Write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &wctx);
    CURLcode rc = curl_easy_perform(h);
    // A body-less answer never reached the write callback.
    if (rc == CURLE_OK) HeadersArrived(h);
    long os_errno = 0;
    // The errno is read before cleanup frees the handle. Cleanup may close the connection through
    // CloseSocket, which locks mu, so it runs outside the lock.
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    curl_easy_cleanup(h);
    {
      std::lock_guard lock(mu);
      finished = true;
      // A transfer broken off by Close is no failure, so err stays empty then.
      if (rc != CURLE_OK && !closed) {
        base::Error cause = os_errno != 0 ? base::ErrnoError(curl_easy_strerror(rc), int(os_errno))
                                          : base::NewError(curl_easy_strerror(rc));
        err = base::Errorf("fetch {}: {}", url, cause);
      }
    }
    cv.notify_all();
  }
};

class HttpBody final : public applier::FetchBody {
 public:
  HttpBody(std::unique_ptr<Transfer> t, std::shared_ptr<HttpFetcher::Counters> c)
      : t_(std::move(t)), counters_(std::move(c)) {}
  ~HttpBody() override { t_->Join(); }

  base::IOResult Read(char* p, size_t len) override {
    std::unique_lock lock(t_->mu);
    t_->cv.wait(lock, [&] { return t_->closed || !t_->chunks.empty() || t_->finished; });
    if (t_->closed) return {0, base::ErrClosed};
    // Queued bytes go out before the end or an error is reported: if 100 bytes are announced and
    // the connection drops after 60, the reader gets the 60 and then curl's error.
    if (t_->chunks.empty()) return {0, t_->err ? t_->err : base::ErrEOF};
    size_t got = 0;
    while (got < len && !t_->chunks.empty()) {
      std::string& front = t_->chunks.front();
      size_t k = std::min(len - got, front.size() - t_->head_pos);
      std::copy_n(front.data() + t_->head_pos, k, p + got);
      got += k;
      t_->head_pos += k;
      if (t_->head_pos == front.size()) {
        // buffered falls only when a whole chunk is used up, so a partly read chunk still counts
        // in full against kMaxBuffered.
        t_->buffered -= front.size();
        t_->spare.push_back(std::move(front));
        t_->chunks.pop_front();
        t_->head_pos = 0;
      }
    }
    t_->cv.notify_all();
    return {got, {}};
  }

  void Close() override {
    bool first = false;
    {
      std::lock_guard lock(t_->mu);
      first = !t_->closed;
    }
    t_->Close();
    if (first) {
      std::lock_guard lock(counters_->mu);
      ++counters_->stats.closed;
    }
  }

 private:
  std::unique_ptr<Transfer> t_;
  std::shared_ptr<HttpFetcher::Counters> counters_;
};

}  // namespace

HttpFetcher::HttpFetcher(UrlFunc url_for) : url_for_(std::move(url_for)), counters_(std::make_shared<Counters>()) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

BodyStats HttpFetcher::Stats() const {
  std::lock_guard lock(counters_->mu);
  return counters_->stats;
}

base::Result<applier::FetchResult> HttpFetcher::Fetch(const base::Context& ctx, const applier::FetchSpec& spec) {
  if (base::Error err = ctx.Err()) return err;
  auto t = std::make_unique<Transfer>();
  Transfer* raw = t.get();
  raw->thread = std::thread([raw, url = url_for_(spec)] { raw->Run(url); });
  {
    std::unique_lock lock(raw->mu);
    // ctx governs only this wait. Once the body is handed out, closing or destroying it is what
    // ends the transfer early.
    raw->cv.wait(lock, ctx.stop_token(), [&] { return raw->headers_done || raw->finished; });
  }
  if (base::Error err = ctx.Err()) {
    t->Join();
    return err;
  }
  {
    std::unique_lock lock(raw->mu);
    // No headers means the transfer failed, so err is set. The lock is dropped before Join in each
    // branch because Join locks mu itself.
    if (!raw->headers_done) {
      base::Error err = raw->err;
      lock.unlock();
      t->Join();
      return err;
    }
    if (raw->status == 404) {
      lock.unlock();
      t->Join();
      return applier::ErrObjectNotFound;
    }
    if (raw->status != 200) {
      base::Error err = base::NewError("fetch " + spec.LogicalPath + ": status " + std::to_string(raw->status));
      lock.unlock();
      t->Join();
      return err;
    }
  }
  applier::FetchResult r;
  r.Size = raw->content_length;
  r.ETag = raw->etag;
  // Echoes the version asked for; the answer's headers are not consulted.
  r.VersionID = spec.ZorbVersionID;
  {
    std::lock_guard lock(counters_->mu);
    ++counters_->stats.opened;
  }
  r.Body = std::make_shared<HttpBody>(std::move(t), counters_);
  return r;
}

}  // namespace fake_objects
