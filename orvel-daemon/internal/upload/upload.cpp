#include "orvel-daemon/internal/upload/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/crypto.h"
#include "base/io.h"
#include "base/json.h"
#include "orvel-drive/client/internal/httpclient/httpclient.h"
#include "platform/filepath/filepath.h"
#include "platform/fsops/fsops.h"

namespace orveldaemon::upload {

namespace internal {
namespace {

// Backslash and double quote escaped with a backslash, as a quoted
// parameter of Content-Disposition.
std::string EscapeQuoted(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

base::Error TypeError(std::string_view field, std::string_view want) {
  return base::Errorf("json: cannot unmarshal {} into field {}", want, field);
}

// A string member: absent or null is empty; another type fails.
base::Error StringMember(const base::json& obj, const char* key, std::string_view field, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return TypeError(field, "non-string value");
  *out = it->get<std::string>();
  return {};
}

}  // namespace

base::Result<Multipart> BuildMultipart(const Request& req, const std::string& name, std::string_view content) {
  BASE_TRY(std::string boundary, base::RandomHex(30));
  Multipart m;
  m.content_type = "multipart/form-data; boundary=" + boundary;
  std::string& b = m.body;
  b.reserve(content.size() + 1024);
  const std::pair<const char*, const std::string*> fields[] = {
      {"agent_id", &req.agent_id}, {"session_id", &req.session_id}, {"file_name", &name}};
  for (const auto& [field, value] : fields) {
    b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"\r\n\r\n" + *value + "\r\n";
  }
  b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file_content\"; filename=\"" + EscapeQuoted(name) +
       "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  b.append(content);
  b += "\r\n--" + boundary + "--\r\n";
  return m;
}

base::Result<Answer> DecodeAnswer(std::string_view body) {
  BASE_TRY(base::json j, base::ParseJSON(body));
  Answer a;
  if (j.is_null()) return a;
  if (!j.is_object()) return TypeError("", "non-object value");
  if (auto it = j.find("code"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return TypeError("code", "non-integer value");
    a.code = it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>()) : it->get<int64_t>();
  }
  if (base::Error err = StringMember(j, "msg", "msg", &a.msg)) return err;
  auto data = j.find("data");
  if (data == j.end() || data->is_null()) return a;
  if (!data->is_object()) return TypeError("data", "non-object value");
  auto file = data->find("file");
  if (file == data->end() || file->is_null()) return a;
  if (!file->is_object()) return TypeError("data.file", "non-object value");
  if (base::Error err = StringMember(*file, "file_url", "data.file.file_url", &a.file_url)) return err;
  if (base::Error err = StringMember(*file, "file_id", "data.file.file_id", &a.file_id)) return err;
  return a;
}

}  // namespace internal

namespace {

base::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Errorf("upload: open file: {}", base::ErrnoError("open " + path, errno));
  platform::fsops::Fd file(fd);
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("upload: read file: {}", base::ErrnoError("read " + path, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool HasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

Client::Client(Config cfg) : cfg_(std::move(cfg)) {
  if (cfg_.timeout < std::chrono::nanoseconds(1)) cfg_.timeout = kDefaultTimeout;
  if (!cfg_.http_client) {
    orveldrive::httpclient::Options o;
    o.timeout = base::Duration::zero();  // the upload's own time-out bounds it
    if (const char* f = std::getenv("SSL_CERT_FILE")) o.ca_file = f;
    if (const char* d = std::getenv("SSL_CERT_DIR")) o.ca_path = d;
    cfg_.http_client = std::make_shared<orveldrive::httpclient::Client>(std::move(o));
  }
}

base::Result<Result> Client::Upload(const base::Context& ctx, const Request& req) const {
  std::string token = req.pat_token;
  if (token.empty() && cfg_.token_source) token = cfg_.token_source();
  if (token.empty()) token = cfg_.pat_token;
  if (token.empty()) return base::NewError("upload: PAT token is required");

  const std::string name = req.name.empty() ? platform::filepath::Base(req.path) : req.name;
  // A line break in the name would end the part's header line early.
  if (HasControlByte(name)) return base::NewError("upload: file name contains control characters");

  auto [tctx, cancel] = base::WithTimeout(ctx, cfg_.timeout);
  struct Cancel {
    base::CancelFunc& f;
    ~Cancel() { f(); }
  } stop{cancel};

  BASE_TRY(std::string content, ReadWholeFile(req.path));
  auto body = internal::BuildMultipart(req, name, content);
  if (!body.ok()) return base::Errorf("upload: finalize multipart body: {}", body.error());
  content.clear();
  content.shrink_to_fit();

  std::string base_url = cfg_.base_url.empty() ? std::string(kDefaultBaseURL) : cfg_.base_url;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  auto request = orveldrive::httpclient::NewRequest("POST", base_url + std::string(kUploadPath), std::move(body->body));
  if (!request.ok()) return base::Errorf("upload: build request: {}", request.error());
  request->header.Set("Authorization", "Bearer " + token);
  request->header.Set("Accept", "application/json");
  request->header.Set("Content-Type", body->content_type);
  request->header.Set("x-orvel-version", "3.0");
  if (!cfg_.kelvo_env.empty()) request->header.Set("x-kelvo-env", cfg_.kelvo_env);
  if (!cfg_.use_ppe.empty()) request->header.Set("x-use-ppe", cfg_.use_ppe);
  std::string account = req.account_id;
  if (account.empty() && cfg_.account_id_source) account = cfg_.account_id_source();
  if (!account.empty()) request->header.Set("x-orvel-account", account);

  auto res = cfg_.http_client->Do(tctx, *request);
  if (!res.ok()) return base::Errorf("upload: send request: {}", res.error());
  if (res->body_error) return base::Errorf("upload: send request: {}", res->body_error);
  const std::string log_id = res->header.Get("x-kelvo-logid");
  if (res->status < 200 || res->status > 299) {
    return base::Errorf("upload: HTTP {} logid={}: {}", res->status, log_id,
                        std::string_view(res->body).substr(0, 200));
  }
  auto answer = internal::DecodeAnswer(res->body);
  if (!answer.ok()) return base::Errorf("upload: decode response logid={}: {}", log_id, answer.error());
  if (answer->code && *answer->code != 0) {
    return base::Errorf("upload: code={} msg={} logid={}", *answer->code, answer->msg, log_id);
  }
  if (answer->file_url.empty()) return base::Errorf("upload: response missing data.file.file_url logid={}", log_id);
  return Result{answer->file_url, answer->file_id};
}

}  // namespace orveldaemon::upload
