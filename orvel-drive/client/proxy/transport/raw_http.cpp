#include "orvel-drive/client/proxy/transport/raw_http.h"

#include <fmt/format.h>

namespace orveldrive::transport {

ZorbHTTPError::ZorbHTTPError(int status_code, std::string request_id, std::string message)
    : base::ErrorNode(fmt::format("zorb raw http: {} {}", status_code, message), "", {}),
      status_code_(status_code),
      request_id_(std::move(request_id)),
      message_(std::move(message)) {}

base::Error NewZorbHTTPError(int status_code, std::string request_id, std::string message) {
  return base::MakeError<ZorbHTTPError>(status_code, std::move(request_id), std::move(message));
}

}  // namespace orveldrive::transport
