/*
 * Runs a private nginx out of a temporary directory that holds its configuration, certificate,
 * logs and served files. Start prepares all of these, forks the server and polls its ports until
 * they accept connections. The object owns both the process and the directory, and its destructor
 * ends the one before deleting the other. Early returns from Start go through that same
 * destructor.
 */
#include "testing/loopback_http/nginx.h"
#include "testing/loopback_http/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace loopback_http {
namespace {

// Takes the first executable among fixed paths; PATH is not consulted.
std::string FindNginx() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

}  // namespace

std::unique_ptr<Nginx> Nginx::Start(std::string* why, const NginxOptions& options) {
  namespace fs = std::filesystem;
  std::string nginx = FindNginx();
  if (nginx.empty()) {
    *why = "nginx is not installed";
    return nullptr;
  }
  std::unique_ptr<Nginx> n(new Nginx);
  char tmpl[] = "/tmp/loopback-nginx-XXXXXX";
  // mkdtemp replaces the X characters in tmpl with the name it created.
  if (!::mkdtemp(tmpl)) {
    *why = "mkdtemp failed";
    return nullptr;
  }
  n->dir_ = tmpl;
  const std::string& d = n->dir_;
  fs::create_directories(d + "/www");
  fs::create_directories(d + "/tmp");
  std::ofstream(d + "/www/hello.txt") << "hello over tls";
  {
    std::string big(100000, 'a');
    // The letter tells a byte's offset modulo 26: offset 25 holds 'z' and 26 holds 'a' again, so
    // shifted data shows up in comparisons.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    std::ofstream(d + "/www/big.bin", std::ios::binary) << big;
  }
  // These are links, not copies, so the target files must exist for as long as they are served. A
  // name like "b/k.bin" first gets its directory www/b.
  for (const auto& [name, path] : options.files) {
    std::error_code ec;
    fs::path link = d + "/www/" + name;
    fs::create_directories(link.parent_path(), ec);
    if (!ec) fs::create_symlink(path, link, ec);
    if (ec) {
      *why = "cannot link " + path + ": " + ec.message();
      return nullptr;
    }
  }
  // The second command runs only if the first succeeded, so one exit status covers both the PEM
  // files and the DER copy read back below.
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost"
                    " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
                    d + "/key.pem -out " + d + "/cert.pem >/dev/null 2>&1 && openssl x509 -in " + d +
                    "/cert.pem -outform der -out " + d + "/cert.der";
  if (std::system(cmd.c_str()) != 0) {
    *why = "openssl could not make a certificate";
    return nullptr;
  }
  {
    std::ifstream in(d + "/cert.der", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    n->cert_der_ = ss.str();
  }
  n->h2_port_ = FreePort();
  n->h1_port_ = FreePort();
  if (options.plain) n->plain_port_ = FreePort();
  std::string added;
  for (const auto& [name, value] : options.headers) {
    // These characters could end the directive or its quoted value in the configuration. Blanks
    // are refused in names only, as values are quoted: ("X-A", "1 2") becomes add_header X-A "1 2"
    // always;
    if (name.find_first_of(" \t\r\n;\"'{}") != std::string::npos ||
        value.find_first_of("\r\n;\"'{}") != std::string::npos) {
      *why = "unsupported header " + name;
      return nullptr;
    }
    added += " add_header " + name + " \"" + value + "\" always;";
  }
  std::ofstream conf(d + "/nginx.conf");
  auto server = [&](uint16_t port, bool h2) {
    return "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl" + (h2 ? " http2" : "") +
           ";\n    ssl_certificate " + d + "/cert.pem;\n    ssl_certificate_key " + d +
           "/key.pem;\n    location / { root " + d + "/www;" + added + " }\n  }\n";
  };
  // Without daemon and master modes nginx stays the single process forked below, so pid_ is the
  // process to signal and wait for. The temporary paths keep its request and proxy files inside
  // the instance's directory.
  conf << "daemon off;\nmaster_process off;\nerror_log " << d << "/error.log;\npid " << d
       << "/nginx.pid;\nevents {}\nhttp {\n  access_log off;\n  client_body_temp_path " << d
       << "/tmp;\n  proxy_temp_path " << d << "/tmp;\n  fastcgi_temp_path " << d << "/tmp;\n  uwsgi_temp_path " << d
       << "/tmp;\n  scgi_temp_path " << d << "/tmp;\n"
       << server(n->h2_port_, true) << server(n->h1_port_, false);
  // A body size limit of 0 turns nginx's check off, so uploads of any length are accepted.
  if (options.plain) {
    conf << "  server {\n    listen 127.0.0.1:" << n->plain_port_ << ";\n    client_max_body_size 0;\n"
         << "    location / { root " << d << "/www; }\n    location = /discard { return 204; }\n  }\n";
  }
  conf << "}\n";
  // Closing flushes the configuration before the child opens it.
  conf.close();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Dies with the test, and holds none of the test's output pipes open.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::string c = d + "/nginx.conf";
    ::execl(nginx.c_str(), nginx.c_str(), "-q", "-p", d.c_str(), "-c", c.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  n->pid_ = pid;
  // Up to 200 rounds with 25 ms pauses give nginx about five seconds. Every requested port must
  // listen before the object is handed out.
  for (int i = 0; i < 200; ++i) {
    if (Listening(n->h2_port_) && Listening(n->h1_port_) && (!options.plain || Listening(n->plain_port_))) return n;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid has already reaped the child, so its number may be reused; -1 keeps the destructor
      // from signalling it.
      n->pid_ = -1;
      *why = "nginx exited at start (see " + d + "/error.log)";
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  *why = "nginx did not start listening";
  return nullptr;
}

// Waiting after SIGTERM avoids a zombie and ensures nginx has stopped using the directory before
// it is deleted. remove_all deletes the links under www without following them, so the caller's
// files remain.
Nginx::~Nginx() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace loopback_http
