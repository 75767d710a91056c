// The session cookie of a backend client: replaced whenever the host pushes
// a new session, and sent only where secrets may travel (https, or http to
// a loopback host). To any other base URL no cookie is sent, and the first
// time one would have been, one warning says so.
//
// Thread safety: safe for concurrent use.
#pragma once

#include <atomic>
#include <shared_mutex>
#include <string>

namespace orveldrive::httpclient {

class SessionCookie {
 public:
  // subject names the client in the warning ("[syncer] change feed").
  SessionCookie(const std::string& base_url, std::string cookie, std::string subject);

  void Update(std::string cookie);
  // The cookie to send now; empty: no Cookie header.
  std::string ToSend();

 private:
  const std::string base_url_;
  const std::string subject_;
  const bool allowed_;
  std::atomic<bool> warned_{false};
  std::shared_mutex mu_;
  std::string cookie_;
};

}  // namespace orveldrive::httpclient
