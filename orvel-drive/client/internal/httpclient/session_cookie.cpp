#include "orvel-drive/client/internal/httpclient/session_cookie.h"

#include <mutex>
#include <utility>

#include "orvel-drive/client/internal/httpclient/httpclient.h"
#include "orvel-drive/client/internal/logs/logs.h"

namespace orveldrive::httpclient {

SessionCookie::SessionCookie(const std::string& base_url, std::string cookie, std::string subject)
    : base_url_(base_url), subject_(std::move(subject)), allowed_(SecureOrLoopback(base_url)), cookie_(std::move(cookie)) {}

std::string TrimTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

void SessionCookie::Update(std::string cookie) {
  std::unique_lock lock(mu_);
  cookie_ = std::move(cookie);
}

std::string SessionCookie::ToSend() {
  std::string cookie;
  {
    std::shared_lock lock(mu_);
    cookie = cookie_;
  }
  if (cookie.empty() || allowed_) return cookie;
  if (!warned_.exchange(true)) {
    logs::Warnf("{} base url is neither https nor a loopback host; cookie will not be sent base_url={}", subject_,
                WithoutUserinfo(base_url_));
  }
  return {};
}

}  // namespace orveldrive::httpclient
