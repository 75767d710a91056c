// A loopback fake of the object storage service, for tests and the local
// cloud emulator: signed requests (signature.h), versioned objects with
// conditional writes, JSON listings, multipart uploads and copies, on the
// fakehttp server with its scripted faults, request log and connection
// count.
//
//   fake_zorb::Options o;
//   o.buckets = {"b"};
//   auto fake = fake_zorb::Server::Start(std::move(o));   // Result
//   // path style:   PUT http://127.0.0.1:<port>/b/dir/a.txt
//   // virtual host: PUT /dir/a.txt with "Host: b.zorb.test:<port>"
//   (*fake)->faults().Add(fake_zorb::ErrorFault("PUT", "dir/.*", 503, "ServiceUnavailable"));
//
// Fault rules pick requests by method and object key (the decoded key,
// empty for bucket requests) and act before the signature check. What the
// service leaves open (error codes, EC values, id forms) is listed in
// README.md beside this file.
//
// Thread safety: every member may be used from any thread while requests
// are served.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "testing/fake_zorb/signature.h"
#include "testing/fake_zorb/store.h"
#include "testing/fakehttp/server.h"

namespace fake_zorb {

struct Options {
  // TLS and the clock (signature times, dates, Last-Modified). With TLS the
  // certificate also names each domain and its wildcard.
  fakehttp::Options http;
  // Host names of virtual-host addressing: "<bucket>.<domain>" (any port).
  // Every other host (an IP address, localhost, a domain itself) is
  // addressed by path: "/<bucket>/<key>".
  std::vector<std::string> domains = {"zorb.test"};
  std::string region = "zorb-local";
  std::vector<Credential> credentials = {{"fake-access-key", "fake-secret-key", ""}};
  std::vector<std::string> buckets;  // made at start
  std::string dir;                   // folder for object bytes; memory when empty
  int page_limit = 1000;             // most entries of one listing page
};

// The answer of a storage error: its status, the error document
// {"Code", "Message", "RequestId", "HostId", "Resource", "EC"} and the
// headers X-Zorb-Ec and X-Zorb-Request-Id.
fakehttp::Response ErrorResponse(int status, std::string_view code, std::string_view message,
                                 std::string_view resource = "", std::string_view ec = "");
// The EC value this fake gives an error code (README.md).
std::string ErrorCodeEC(std::string_view code);
// A fault rule: `times` requests of method (empty: any) on keys matching
// key_pattern answered with status and the error document of code (with ec,
// or the code's own EC when empty).
fakehttp::Rule ErrorFault(std::string method, std::string key_pattern, int status, std::string code,
                          std::string ec = "", int times = 1);

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Stop();

  uint16_t port() const;
  std::string BaseUrl() const;  // "http(s)://127.0.0.1:<port>"
  // "<bucket>.<first domain>:<port>", the Host of virtual-host requests.
  std::string VirtualHost(const std::string& bucket) const;
  const std::string& ca_file() const;
  const std::string& ca_pem() const;
  const std::string& region() const;
  const std::vector<Credential>& credentials() const;

  void CreateBucket(const std::string& bucket);
  // Stores a version as a PUT would (for setting up a test's state); the
  // version, or an error when the bytes could not be stored.
  base::Result<std::shared_ptr<const Version>> Seed(const std::string& bucket, const std::string& key,
                                                    std::string data, ObjectAttributes attrs = {});
  void SetPageLimit(int limit);
  // Stored versions of a key, oldest first, and the bytes of one.
  std::vector<std::shared_ptr<const Version>> Versions(const std::string& bucket, const std::string& key) const;
  static std::string Content(const Version& v);

  fakehttp::FaultScript& faults() { return http_->faults(); }
  fakehttp::Server& http() { return *http_; }
  std::vector<fakehttp::LoggedRequest> Requests() const { return http_->Requests(); }
  uint64_t AcceptedConnections() const { return http_->AcceptedConnections(); }

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  fakehttp::Server* http_ = nullptr;
};

}  // namespace fake_zorb
