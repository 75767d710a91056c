/*
 * Fetches a package over HTTPS into a staging directory under a size limit and settles on a file
 * name for it. DownloadPackage drives the requests: it sends one per hop and puts each redirect
 * target through CheckPackageURL before going on. DownloadSink receives the response, writes the
 * body of a 200 answer to disk and keeps its own failure, which DownloadPackage reports ahead of
 * the client's error. The name comes from the Content-Disposition header, else from the last URL
 * requested.
 */
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <optional>
#include <string>

#include "base/io.h"
#include "base/text.h"
#include "orvel-daemon/internal/packageinstall/internal.h"
#include "orvel-daemon/internal/pathguard/pathguard.h"
#include "orvel-drive/client/internal/httpclient/httpclient.h"
#include "platform/fsops/fsops.h"
#include "base/sentinel.h"

namespace orveldaemon::packageinstall::internal {
namespace {

const base::Error ErrNotHTTPS =
    base::NewSentinel("packageinstall: package URL must be an HTTPS URL without credentials or fragment");

// Owns one libcurl URL handle; copying is disabled because two owners would clean up the same
// handle.
struct Url {
  CURLU* h = curl_url();
  ~Url() { curl_url_cleanup(h); }
  Url() = default;
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;
  // An absent part gives nullopt, which CheckPackageURL uses to require that there is no user,
  // password or fragment.
  std::optional<std::string> Part(CURLUPart part, unsigned flags = 0) const {
    char* v = nullptr;
    if (curl_url_get(h, part, &v, flags) != CURLUE_OK || !v) return std::nullopt;
    std::string out(v);
    curl_free(v);
    return out;
  }
};

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The response's body goes to ".download" once the answer is a 200 whose
// declared length is within the limit; any other answer stops the transfer
// at its head.
class DownloadSink final : public orveldrive::httpclient::BodySink {
 public:
  DownloadSink(int stage_dir, int64_t max_bytes) : stage_dir_(stage_dir), max_bytes_(max_bytes) {}

  base::Error Begin(const orveldrive::httpclient::Response& head) override {
    // Saved before any return, since DownloadPackage reads the status and Location from it even
    // when the transfer is stopped.
    head_ = head;
    began_ = true;
    if (head.status != 200) return ErrStop;
    // A missing or non-numeric length passes; the count kept by Write then enforces the limit.
    if (auto declared = DeclaredLength(head.header.Get("Content-Length")); declared && *declared > max_bytes_) {
      return Fail(TooLarge());
    }
    // O_EXCL requires that the file not exist yet. Redirect answers return above, so only the
    // final 200 creates it.
    int fd = ::openat(stage_dir_, ".download", O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      return Fail(
          base::Errorf("packageinstall: create staged download: {}", base::ErrnoError("open .download", errno)));
    }
    file_ = platform::fsops::Fd(fd);
    return {};
  }

  base::Error Write(std::string_view chunk) override {
    // At most the limit plus one byte is kept: one byte past it is enough
    // to know the body is too large.
    size_t take = chunk.size();
    // With a limit of 10 and 8 bytes written, a chunk of 5 is cut to 3; the count reaches 11 and
    // the check below fails the download.
    if (written_ + static_cast<int64_t>(take) > max_bytes_ + 1) take = static_cast<size_t>(max_bytes_ + 1 - written_);
    for (size_t off = 0; off < take;) {
      ssize_t n = ::write(file_.get(), chunk.data() + off, take - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        return Fail(base::Errorf("packageinstall: read download: {}", base::ErrnoError("write .download", errno)));
      }
      off += static_cast<size_t>(n);
    }
    written_ += static_cast<int64_t>(take);
    if (written_ > max_bytes_) return Fail(TooLarge());
    return {};
  }

  base::Error Close() {
    if (!file_.valid()) return {};
    if (file_.Close() != 0) {
      return base::Errorf("packageinstall: close staged download: {}", base::ErrnoError("close .download", errno));
    }
    return {};
  }

  base::Error TooLarge() const { return base::Errorf("packageinstall: download exceeds {} bytes", max_bytes_); }

  // Returned for an answer other than 200 without going through Fail, so failure() stays empty and
  // DownloadPackage goes on to judge the status.
  static inline const base::Error ErrStop = base::NewError("packageinstall: answer not taken");
  const orveldrive::httpclient::Response& head() const { return head_; }
  bool began() const { return began_; }
  // The sink's own failure, when it stopped the transfer with one.
  const base::Error& failure() const { return failure_; }

 private:
  base::Error Fail(base::Error err) {
    failure_ = err;
    return err;
  }
  // A decimal length (capped so it cannot overflow); nullopt when absent or
  // not a number.
  static std::optional<int64_t> DeclaredLength(std::string_view v) {
    if (v.empty()) return std::nullopt;
    int64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return std::nullopt;
      n = std::min<int64_t>(n * 10 + (c - '0'), int64_t{1} << 62);
    }
    return n;
  }

  bool began_ = false;
  base::Error failure_;
  int stage_dir_;
  int64_t max_bytes_;
  int64_t written_ = 0;
  platform::fsops::Fd file_;
  orveldrive::httpclient::Response head_;
};

}  // namespace

// Accepts surrounding white space and returns the URL as libcurl rebuilds it.
// CURLU_NON_SUPPORT_SCHEME lets foreign schemes parse, so they are refused below with ErrNotHTTPS
// instead of a parse error.
base::Result<std::string> CheckPackageURL(std::string_view url) {
  std::string text(base::TrimSpace(url));
  Url u;
  if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return base::Errorf("packageinstall: invalid package URL: {}", base::NewError(curl_url_strerror(rc)));
  }
  auto scheme = u.Part(CURLUPART_SCHEME);
  auto host = u.Part(CURLUPART_HOST);
  if (!scheme || base::LowerASCII(*scheme) != "https" || !host || host->empty() || u.Part(CURLUPART_USER) ||
      u.Part(CURLUPART_PASSWORD) || u.Part(CURLUPART_OPTIONS) || u.Part(CURLUPART_FRAGMENT)) {
    return ErrNotHTTPS;
  }
  auto normalized = u.Part(CURLUPART_URL);
  if (!normalized) return ErrNotHTTPS;
  return *normalized;
}

std::optional<std::string> ResolveReference(const std::string& base, const std::string& ref) {
  Url u;
  if (curl_url_set(u.h, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  // Setting a relative URL on a handle that already holds one resolves it: base path /a/b with
  // reference c gives /a/c.
  if (curl_url_set(u.h, CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  return u.Part(CURLUPART_URL);
}

std::optional<std::string> URLFilename(const std::string& url) {
  Url u;
  if (curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  // Decoded before the split, and without the query: /p/my%20tool.zip gives "my tool.zip", and
  // /p/a%2Fb gives "b".
  auto path = u.Part(CURLUPART_PATH, CURLU_URLDECODE);
  if (!path) return std::nullopt;
  std::string_view p = *path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  std::string name(slash == std::string_view::npos ? p : p.substr(slash + 1));
  std::string trimmed(base::TrimSpace(name));
  if (!pathguard::IsPortablePathPart(trimmed)) return std::nullopt;
  return trimmed;
}

// Succeeds only after a 200 body has been stored and closed. first_url must already have passed
// CheckPackageURL, since only redirect targets are checked here.
base::Result<Download> DownloadPackage(const base::Context& ctx, orveldrive::httpclient::Client& client,
                                       const std::string& first_url, int stage_dir, int64_t max_bytes) {
  std::optional<DownloadSink> sink;
  std::string url = first_url;
  for (;;) {
    // A new sink for each hop starts with no failure, no bytes counted and no open file.
    sink.emplace(stage_dir, max_bytes);
    auto req = orveldrive::httpclient::NewRequest("GET", url);
    if (!req.ok()) return base::Errorf("packageinstall: create download request: {}", req.error());
    // Asks for the body unencoded, so the bytes counted and stored are those of the package
    // itself.
    req->header.Set("Accept-Encoding", "identity");
    auto res = client.Do(ctx, *req, &*sink);
    // Comes first so that an oversized body or a disk error is reported in its own words and not
    // as a failed request.
    if (sink->failure()) return sink->failure();
    if (!res.ok() && !base::Is(res.error(), DownloadSink::ErrStop)) {
      return base::Errorf("packageinstall: download package: {}", res.error());
    }
    const orveldrive::httpclient::Response& head = sink->head();
    if (IsRedirect(head.status) && !head.header.Get("Location").empty()) {
      auto next = ResolveReference(url, head.header.Get("Location"));
      if (!next) {
        return base::Errorf("packageinstall: download package: Get {}: {}",
                            base::Quote(orveldrive::httpclient::WithoutUserinfo(url)),
                            base::NewError("failed to parse Location header"));
      }
      auto checked = CheckPackageURL(*next);
      if (!checked.ok()) {
        return base::Errorf("packageinstall: download package: Get {}: {}",
                            base::Quote(orveldrive::httpclient::WithoutUserinfo(*next)), checked.error());
      }
      url = *checked;
      continue;
    }
    if (head.status != 200) return base::Errorf("packageinstall: download returned HTTP {}", head.status);
    if (res.ok() && res->body_error) return base::Errorf("packageinstall: read download: {}", res->body_error);
    break;
  }
  if (base::Error err = sink->Close()) return err;
  Download out;
  const std::string disposition = sink->head().header.Get("Content-Disposition");
  // url is by now the last hop's. When neither source gives a portable name, file_name stays empty
  // and Install picks a default.
  if (auto name = disposition.empty() ? std::nullopt : DispositionFilename(disposition)) {
    out.file_name = *name;
  } else if (auto from_url = URLFilename(url)) {
    out.file_name = *from_url;
  }
  return out;
}

}  // namespace orveldaemon::packageinstall::internal
