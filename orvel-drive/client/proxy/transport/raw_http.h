// What the raw-HTTP read path shares with the rest of the transport: the
// error of a read answered with status 400 or above. Its text is
// "zorb raw http: <status> <message>"; the request id is kept beside it
// and is not part of the text. It offers its status to StatusCode, so
// IsNotFound and IsPreconditionFailed read it like an SDK error.
#pragma once

#include <string>

#include "orvel-drive/client/proxy/transport/transport.h"

namespace orveldrive::transport {

class ZorbHTTPError final : public base::ErrorNode, public HTTPStatusCoder {
 public:
  ZorbHTTPError(int status_code, std::string request_id, std::string message);
  int HTTPStatusCode() const override { return status_code_; }
  const std::string& RequestID() const { return request_id_; }
  const std::string& Message() const { return message_; }

 private:
  int status_code_;
  std::string request_id_;
  std::string message_;
};

base::Error NewZorbHTTPError(int status_code, std::string request_id, std::string message);

}  // namespace orveldrive::transport
