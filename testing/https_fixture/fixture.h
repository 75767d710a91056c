// An HTTPS server for tests of the daemon's HTTP clients:
// testing/https_fixture/server.py, python3's http.server over TLS under a
// fresh test authority (certificate for 127.0.0.1 and localhost), run under
// /usr/bin/python3 and scripted from here.
//
// As a package host it serves the files of its own directory (dir()) and
// generated bodies, with Content-Disposition, redirects, chunked bodies and
// bodies of any declared or undeclared size; as the file upload API it
// records each request's headers and its multipart parts as python3's
// email parser reads them and answers as scripted (status, headers, body).
// Routes and their fields are described in server.py.
//
//   auto f = https_fixture::Fixture::Start();
//   f->Route("/p.zip", {{"file", "p.zip"}, {"chunked", true}});
//   ... GET f->Url("/p.zip") trusting f->certs().ca_file ...
//   auto reqs = f->Requests();
//
// Thread safety: safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "testing/fakehttp/tls.h"
#include "testing/script_peer/script_peer.h"

namespace https_fixture {

class Fixture {
 public:
  static base::Result<std::unique_ptr<Fixture>> Start();
  ~Fixture();
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  uint16_t port() const { return port_; }
  // "https://localhost:<port><path>".
  std::string Url(const std::string& path) const;
  const fakehttp::TestCertificates& certs() const { return certs_; }
  // The directory whose files routes may name (empty at start).
  const std::string& dir() const { return files_dir_; }

  // How requests for path are answered from now on (fields as server.py's
  // "route" command).
  base::Error Route(const std::string& path, base::json answer);
  // One answer per request, in order; the last one repeats.
  base::Error Answers(const std::string& path, std::vector<base::json> answers);

  // Lets the answers held under name go (see the route field "hold").
  base::Error Release(const std::string& name);

  // The requests recorded so far ("request" events), in arrival order.
  std::vector<base::json> Requests() const;
  // Waits until n requests have arrived; false after 60 s or when the
  // server ended.
  bool WaitRequests(size_t n) const;

 private:
  Fixture() = default;
  base::Error Command(base::json cmd);

  std::unique_ptr<script_peer::Process> proc_;
  uint16_t port_ = 0;
  std::string dir_;
  std::string files_dir_;
  fakehttp::TestCertificates certs_;
};

// A header's value in a recorded request or part (names compared without
// case; empty when absent).
std::string HeaderOf(const base::json& recorded, const std::string& name);

}  // namespace https_fixture
