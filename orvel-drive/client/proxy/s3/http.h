// The HTTP vocabulary of the S3 front: one request as the front reads it,
// the response writer it answers through, and a recording writer for
// tests. A host (host.h) turns wire requests into these values; the front
// never sees a socket.
//
// A Request is built by its host and read by one handler on one task. A
// ResponseWriter belongs to one request and is used by one task at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_header.h"
#include "base/io.h"

namespace orveldrive::s3 {

// Query parameters: name -> values in the order they came. A name given
// with an empty value is present.
class Query {
 public:
  // Parses "a=1&b&c=%20"; "+" is a blank; pairs with a bad escape are
  // dropped.
  static Query Parse(std::string_view raw);
  void Add(std::string name, std::string value) { values_[std::move(name)].push_back(std::move(value)); }
  bool Has(std::string_view name) const { return values_.find(name) != values_.end(); }
  // The first value, empty when absent.
  std::string Get(std::string_view name) const;
  bool empty() const { return values_.empty(); }
  const std::map<std::string, std::vector<std::string>, std::less<>>& All() const { return values_; }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

struct Request {
  std::string method;
  std::string path;      // decoded
  std::string raw_path;  // as received (escaped); empty: the escaped form of path
  s3::Query query;
  std::string host;  // the Host value
  std::string remote_addr;
  base::Header header;  // canonical names
  int64_t content_length = -1;  // -1: unknown
  std::vector<std::string> transfer_encoding;
  base::Body* body = nullptr;  // pull reader of the request body; null: none
  base::Context ctx = base::Context::Background();

  // raw_path when set, else path with the bytes outside the URL path set
  // percent-encoded.
  std::string EscapedPath() const;
};

// Response headers. Set, Get, Has and Del use the canonical form of the
// name; Append stores the name exactly as given.
class ResponseHeader {
 public:
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Append(std::string name, std::string value) { values_[std::move(name)].push_back(std::move(value)); }
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);
  const std::map<std::string, std::vector<std::string>>& All() const { return values_; }

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Changes after the status was sent have no effect on the answer.
  virtual ResponseHeader& Header() = 0;
  // Sends the status and the headers; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Sends body bytes (status 200 first when none was sent).
  virtual base::Error Write(std::string_view p) = 0;
  // The request this writer answers, when the writer carries it (the
  // front's own wrapper); null otherwise.
  virtual const Request* ErrorRequest() const { return nullptr; }
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

// Keeps what a handler sent: the first status, the headers as they were
// when it was sent, and the body.
class RecordingWriter final : public ResponseWriter {
 public:
  ResponseHeader& Header() override { return header_; }
  void WriteHeader(int status) override;
  base::Error Write(std::string_view p) override;

  // 200 when a body came without a status; 0 when nothing was sent.
  int status() const { return status_; }
  int write_header_calls() const { return write_header_calls_; }
  const ResponseHeader& sent_header() const { return sent_; }
  const std::string& body() const { return body_; }

 private:
  ResponseHeader header_;
  ResponseHeader sent_;
  int status_ = 0;
  int write_header_calls_ = 0;
  std::string body_;
};

}  // namespace orveldrive::s3
