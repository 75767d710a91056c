// The file upload client: sends one local file to the service's file
// upload API for a remote agent and returns the URL and id under which the
// service keeps it.
//
// The request is a multipart form POST to <base URL>/api/orvel_brask/file/
// agent_upload, built completely in memory with a random boundary, carrying
// the token as a Bearer credential. Nothing is retried.
//
//   upload::Client client({.base_url = origin, .token_source = [store] { return store->Token(); }});
//   BASE_TRY(auto r, client.Upload(ctx, {.path = "/tmp/a.png", .agent_id = "agent-1"}));
//
// Thread safety: a Client keeps no state of its own; uploads may run
// concurrently (each holds its whole body in memory: callers bound the
// file size).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace orveldrive::httpclient {
class Client;
}

namespace orveldaemon::upload {

// The service's public web origin, used when no base URL is given.
inline constexpr std::string_view kDefaultBaseURL = "https://www.orvel.app";
inline constexpr std::string_view kUploadPath = "/api/orvel_brask/file/agent_upload";
inline constexpr base::Duration kDefaultTimeout = std::chrono::minutes(30);

struct Config {
  std::string base_url;   // empty: kDefaultBaseURL
  std::string pat_token;  // the fallback token
  std::function<std::string()> token_source;
  std::function<std::string()> account_id_source;
  std::string kelvo_env;  // x-kelvo-env when not empty
  std::string use_ppe;    // x-use-ppe when not empty
  base::Duration timeout{};  // below 1 ns: 30 minutes
  // Null: a client of its own trusting SSL_CERT_FILE and SSL_CERT_DIR when
  // set, else the system store.
  std::shared_ptr<orveldrive::httpclient::Client> http_client;
};

struct Request {
  std::string path;        // the local file
  std::string name;        // announced name; empty: the last element of path
  std::string agent_id;
  std::string session_id;  // sent even when empty
  std::string account_id;  // empty: the account source's value
  std::string pat_token;   // empty: the token source, then the configured token
};

struct Result {
  std::string file_url;
  std::string file_id;
};

class Client {
 public:
  explicit Client(Config cfg);
  base::Result<Result> Upload(const base::Context& ctx, const Request& req) const;

 private:
  Config cfg_;
};

namespace internal {

// The multipart body: the text fields agent_id, session_id and file_name,
// then the file part "file_content".
struct Multipart {
  std::string content_type;  // "multipart/form-data; boundary=..."
  std::string body;
};
base::Result<Multipart> BuildMultipart(const Request& req, const std::string& name, std::string_view content);

// The answer's JSON: {code?, msg, data: {file: {file_url, file_id}}}.
struct Answer {
  std::optional<int64_t> code;
  std::string msg;
  std::string file_url;
  std::string file_id;
};
base::Result<Answer> DecodeAnswer(std::string_view body);

}  // namespace internal

}  // namespace orveldaemon::upload
