// One 256 MiB file of random bytes served by nginx over TLS on 127.0.0.1,
// with the certificate to trust it, for the download benchmarks of the
// HTTP client and the object storage operations. Built once per process.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/io.h"
#include "testing/loopback_http/nginx.h"

namespace bench {

inline constexpr uint64_t kDownloadSize = uint64_t(256) << 20;

[[noreturn]] inline void FailDownload(const std::string& why) {
  std::fprintf(stderr, "download bench: %s\n", why.c_str());
  std::abort();
}

inline std::string PemOf(const std::string& der) {
  std::string b64 = base::Base64Encode(der), pem = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  return pem + "-----END CERTIFICATE-----\n";
}

struct TlsDownloadWorld {
  std::string dir, file, ca_file, ca_pem;
  uint64_t crc64 = 0;  // CRC-64/XZ of the file
  std::unique_ptr<loopback_http::Nginx> nginx;

  // The file is served as "/<name>"; every answer carries `headers`, which
  // may name the file's checksum as "{crc64}".
  explicit TlsDownloadWorld(const std::string& name,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    dir = (std::filesystem::temp_directory_path() / "tls-download-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) FailDownload("mkdtemp");
    file = dir + "/big.bin";
    std::string data(kDownloadSize, '\0');
    std::mt19937_64 rng(1);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&data[i], &v, 8);
    }
    crc64 = base::Crc64Of(data);
    std::ofstream(file, std::ios::binary).write(data.data(), std::streamsize(data.size()));
    for (auto& [n, v] : headers)
      if (v == "{crc64}") v = std::to_string(crc64);
    std::string why;
    nginx = loopback_http::Nginx::Start(&why, {false, {{name, file}}, std::move(headers)});
    if (!nginx) FailDownload(why);
    ca_pem = PemOf(nginx->cert_der());
    ca_file = dir + "/ca.pem";
    std::ofstream(ca_file) << ca_pem;
  }
  ~TlsDownloadWorld() {
    nginx.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(nginx->h1_port()); }
};

// Reads a body to its end in 256 KiB reads, dropping the bytes; aborts on
// an error or a length other than the file's.
inline void DrainDownload(base::ByteReader& body) {
  std::vector<char> buf(256 << 10);
  uint64_t total = 0;
  for (;;) {
    base::IOResult r = body.Read(buf.data(), buf.size());
    total += r.n;
    if (r.err) {
      if (!base::Is(r.err, base::ErrEOF)) FailDownload(r.err.text());
      break;
    }
  }
  if (total != kDownloadSize) FailDownload("short answer: " + std::to_string(total));
}

}  // namespace bench
