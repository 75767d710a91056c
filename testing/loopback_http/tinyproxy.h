// tinyproxy on 127.0.0.1 for tests of proxied requests: a forward HTTP
// proxy with its own configuration on a free port, naming itself in the
// Via header of every request it forwards ("1.1 kivo-test (tinyproxy/…)").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace loopback_http {

class Tinyproxy {
 public:
  static constexpr const char* kViaName = "kivo-test";
  // nullptr (with `why` set) when tinyproxy is missing or fails. With a
  // user, only requests with that user and password pass (Basic
  // authentication); others get 407.
  static std::unique_ptr<Tinyproxy> Start(std::string* why, const std::string& user = "",
                                          const std::string& password = "");
  ~Tinyproxy();

  uint16_t port() const { return port_; }

 private:
  Tinyproxy() = default;
  std::string dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace loopback_http
