#include "orvel-drive/client/internal/httpclient/httpclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstring>
#include <mutex>
#include <string>

#include "base/io.h"
#include "base/text.h"

namespace orveldrive::httpclient {
namespace {

constexpr size_t kMaxIdleHandles = 16;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
  void Append(const std::string& line) {
    if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
  }
};

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::string Part(CURLUPart part) const {
    char* v = nullptr;
    if (curl_url_get(h, part, &v, 0) != CURLUE_OK || !v) return "";
    std::string out(v);
    curl_free(v);
    return out;
  }
};

bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
}

// "Post" for "POST", as the failure texts of backend calls name methods.
std::string OpName(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  return out;
}

base::Error CheckHeader(const base::Header& header) {
  for (const auto& [name, values] : header.All()) {
    bool name_ok = !name.empty();
    for (unsigned char c : name) name_ok = name_ok && IsTokenChar(c);
    if (!name_ok) return base::Errorf("httpclient: invalid header name {}", base::Quote(name));
    for (const std::string& v : values) {
      if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return base::Errorf("httpclient: invalid value of header {}", base::Quote(name));
      }
    }
  }
  return {};
}

// One reusable transfer: an easy handle in a multi handle of its own, whose
// connection cache outlives the transfer.
struct Transfer {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  ~Transfer() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

// What the callbacks of one exchange fill.
struct Exchange {
  const base::Context* ctx = nullptr;
  Response res;
  bool headers_done = false;
  BodySink* sink = nullptr;
  base::Error sink_error;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a 1xx): forget the earlier one's headers.
    ex->res.header = base::Header();
    ex->headers_done = false;
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    size_t sp2 = rest.find(' ');
    std::string_view code = rest.substr(0, sp2);
    std::string_view reason = sp2 == std::string_view::npos ? std::string_view() : base::TrimSpace(rest.substr(sp2 + 1));
    int status = 0;
    for (char c : code) status = (c >= '0' && c <= '9' && status < 1000) ? status * 10 + (c - '0') : 10000;
    if (status >= 10000) status = 0;
    ex->res.status = status;
    if (reason.empty()) reason = StatusText(status);
    ex->res.status_text = std::string(code) + (reason.empty() ? "" : " " + std::string(reason));
    return size * n;
  }
  if (line.empty()) {
    if (ex->res.status >= 200) {
      ex->headers_done = true;
      if (ex->sink) {
        ex->sink_error = ex->sink->Begin(ex->res);
        if (ex->sink_error) return 0;
      }
    }
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    ex->res.header.Add(line.substr(0, colon), std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->sink) {
    ex->sink_error = ex->sink->Write(std::string_view(data, size * n));
    return ex->sink_error ? 0 : size * n;
  }
  ex->res.body.append(data, size * n);
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->ctx->Done() ? 1 : 0;
}

}  // namespace

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
  }
  return "";
}

base::Result<Request> NewRequest(std::string_view method, std::string_view url, std::string body) {
  GlobalInit();
  UrlHandle u;
  std::string text(url);
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) return base::Errorf("parse {}: {}", base::Quote(url), curl_url_strerror(rc));
  std::string scheme = u.Part(CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    return base::Errorf("parse {}: unsupported protocol scheme {}", base::Quote(url), base::Quote(scheme));
  }
  if (u.Part(CURLUPART_HOST).empty()) return base::Errorf("parse {}: no host", base::Quote(url));
  bool method_ok = !method.empty();
  for (unsigned char c : method) method_ok = method_ok && IsTokenChar(c);
  if (!method_ok) return base::Errorf("httpclient: invalid method {}", base::Quote(method));
  Request req;
  req.method = std::string(method);
  req.url = std::move(text);
  req.body = std::move(body);
  return req;
}

bool SecureOrLoopback(std::string_view url) {
  GlobalInit();
  UrlHandle u;
  std::string text(url);
  if (curl_url_set(u.h, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  std::string scheme = u.Part(CURLUPART_SCHEME);
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  std::string host = u.Part(CURLUPART_HOST);
  if (base::EqualFoldASCII(host, "localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

std::string WithoutUserinfo(std::string_view url) {
  GlobalInit();
  UrlHandle u;
  std::string text(url);
  if (curl_url_set(u.h, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return "<unparsable url>";
  if (u.Part(CURLUPART_USER).empty() && u.Part(CURLUPART_PASSWORD).empty()) return text;
  curl_url_set(u.h, CURLUPART_USER, nullptr, 0);
  curl_url_set(u.h, CURLUPART_PASSWORD, nullptr, 0);
  return u.Part(CURLUPART_URL);
}

struct Client::Impl {
  Options options;
  std::mutex mu;
  std::vector<std::unique_ptr<Transfer>> idle;

  std::unique_ptr<Transfer> Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        std::unique_ptr<Transfer> t = std::move(idle.back());
        idle.pop_back();
        return t;
      }
    }
    return std::make_unique<Transfer>();
  }

  void Give(std::unique_ptr<Transfer> t) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(t));
  }
};

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->options = std::move(options);
}

Client::~Client() = default;

base::Result<Response> Client::Do(const base::Context& ctx, const Request& req) { return Do(ctx, req, nullptr); }

base::Result<Response> Client::Do(const base::Context& ctx, const Request& req, BodySink* sink) {
  const std::string op = OpName(req.method);
  if (base::Error err = CheckHeader(req.header)) return base::Errorf("{} {}: {}", op, base::Quote(req.url), err);
  if (ctx.Done()) return base::Errorf("{} {}: {}", op, base::Quote(req.url), ctx.Err());

  std::unique_ptr<Transfer> t = impl_->Take();
  if (!t->easy || !t->multi) return base::Errorf("{} {}: httpclient: out of memory", op, base::Quote(req.url));
  CURL* easy = t->easy;
  curl_easy_reset(easy);

  Exchange ex;
  ex.ctx = &ctx;
  ex.sink = sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const Options& o = impl_->options;

  Slist headers;
  bool has_content_type = false;
  bool has_accept = false;
  for (const auto& [name, values] : req.header.All()) {
    has_content_type = has_content_type || base::EqualFoldASCII(name, "Content-Type");
    has_accept = has_accept || base::EqualFoldASCII(name, "Accept");
    for (const std::string& v : values) {
      // "Name;" is curl's form of a header with an empty value.
      headers.Append(v.empty() ? name + ";" : name + ": " + v);
    }
  }
  headers.Append("Expect:");
  if (!has_accept) headers.Append("Accept:");
  if (!has_content_type) headers.Append("Content-Type:");
  Slist connect_to;
  for (const std::string& entry : o.connect_to) connect_to.Append(entry);

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  if (connect_to.list) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to.list);
  if (!o.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, o.ca_file.c_str());
  if (!o.ca_path.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, o.ca_path.c_str());
  if (o.timeout > base::Duration::zero()) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(
                         1, std::chrono::duration_cast<std::chrono::milliseconds>(o.timeout).count())));
  }
  if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

  CURLcode result = CURLE_OK;
  bool canceled = false;
  {
    CURLM* multi = t->multi;
    base::CancelHook hook = ctx.OnCancel([multi] { curl_multi_wakeup(multi); });
    curl_multi_add_handle(multi, easy);
    for (bool done = false; !done;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      if (ctx.Done()) {
        canceled = true;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    curl_multi_remove_handle(multi, easy);
  }
  if (!canceled && result == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) canceled = true;

  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  // A failed transfer may leave its connection half used: drop it.
  if (!canceled && result == CURLE_OK) impl_->Give(std::move(t));

  if (ex.sink_error && !canceled) return ex.sink_error;
  base::Error failure;
  if (canceled) {
    failure = base::Errorf("{} {}: {}", op, base::Quote(req.url), ctx.Err());
  } else if (result != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    if (result == CURLE_OPERATION_TIMEDOUT) {
      failure = base::Errorf("{} {}: {} (client time-out {}: {})", op, base::Quote(req.url), base::DeadlineExceeded,
                             base::FormatDuration(o.timeout), detail);
    } else if (os_errno != 0) {
      failure = base::Errorf("{} {}: {}", op, base::Quote(req.url),
                             base::ErrnoError(detail, static_cast<int>(os_errno)));
    } else {
      failure = base::Errorf("{} {}: {}", op, base::Quote(req.url), detail);
    }
  }
  if (!failure) return std::move(ex.res);
  if (!ex.headers_done) return failure;
  ex.res.body_error = failure;
  return std::move(ex.res);
}

}  // namespace orveldrive::httpclient
