// loopback-peers: the loopback HTTP server (and with --nginx the nginx
// fixture, its certificate written as PEM) for hosts that are not C++
// programs. Prints "http <port>", with --nginx also "h2 <port>",
// "h1 <port>" and "pem <path>", then "ready"; runs until SIGTERM or SIGINT
// (also sent when its parent dies).
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "testing/loopback_http/nginx.h"
#include "testing/loopback_http/server.h"

int main(int argc, char** argv) {
  bool with_nginx = argc > 1 && std::strcmp(argv[1], "--nginx") == 0;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  std::unique_ptr<loopback_http::Nginx> nginx;
  std::string pem;
  if (with_nginx) {
    std::string why;
    nginx = loopback_http::Nginx::Start(&why);
    if (!nginx) {
      std::fprintf(stderr, "loopback-peers: %s\n", why.c_str());
      return 1;
    }
    pem = (std::filesystem::temp_directory_path() / ("loopback-peers-" + std::to_string(::getpid()) + ".pem")).string();
    const unsigned char* d = reinterpret_cast<const unsigned char*>(nginx->cert_der().data());
    X509* cert = d2i_X509(nullptr, &d, static_cast<long>(nginx->cert_der().size()));
    FILE* out = cert ? std::fopen(pem.c_str(), "w") : nullptr;
    if (out == nullptr || PEM_write_X509(out, cert) != 1) {
      std::fprintf(stderr, "loopback-peers: cannot write %s\n", pem.c_str());
      return 1;
    }
    std::fclose(out);
    X509_free(cert);
  }
  // Blocked after nginx started (it would inherit the mask) and before any
  // thread exists.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  loopback_http::Server server;
  std::printf("http %u\n", server.port());
  if (nginx) std::printf("h2 %u\nh1 %u\npem %s\n", nginx->h2_port(), nginx->h1_port(), pem.c_str());
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  if (!pem.empty()) std::filesystem::remove(pem);
  return 0;
}
