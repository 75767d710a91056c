/*
 * Signs requests by talking to a Python child process over two pipes: one JSON object per line
 * goes out, one JSON line comes back. The constructor starts the child and leaves pid_ at -1 when
 * that fails, which Sign then reports as an error. Sign holds mu_ from its write until its answer
 * line is read, so answers need no ids to be matched to requests.
 */
#include "testing/fake_zorb/reference.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/json.h"

extern char** environ;

namespace fake_zorb {
namespace {

// Gives [["a","1"],["a","2"]] rather than an object, so order and repeated names survive.
base::json Pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  base::json out = base::json::array();
  for (const auto& [n, v] : pairs) out.push_back({n, v});
  return out;
}

}  // namespace

std::string SigningTime(base::Time t) {
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[20];
  // The text is 16 characters and its NUL, 17 of the 20 bytes.
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

ReferenceSigner& ReferenceSigner::Shared() {
  static ReferenceSigner* signer = new ReferenceSigner();  // lives as long as the process
  return *signer;
}

ReferenceSigner::ReferenceSigner() {
  // A signer that died must fail the next request, not kill the process.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  // O_CLOEXEC keeps the parent's ends out of the child, which would otherwise hold its own input
  // open and miss the end of file. The dup2 actions below give it descriptors 0 and 1 without the
  // flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string python = FAKE_ZORB_PYTHON, script = FAKE_ZORB_REFERENCE, lines = "--lines";
  char* argv[] = {python.data(), script.data(), lines.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) == 0) pid_ = pid;
  // The parent then drops the child's ends: a read from from_ sees end of file only once no
  // process holds out[1] open.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  to_ = in[1];
  from_ = out[0];
}

base::Result<ReferenceResult> ReferenceSigner::Sign(const ReferenceRequest& r) {
  base::json j = {{"mode", r.mode},         {"method", r.method},   {"scheme", r.scheme},
                  {"host", r.host},         {"path", r.path},       {"query", Pairs(r.query)},
                  {"headers", Pairs(r.headers)}, {"access_key", r.access_key}, {"secret", r.secret},
                  {"token", r.token},       {"region", r.region},   {"time", r.time},
                  {"expires", r.expires},   {"extra_headers", Pairs(r.extra_headers)}};
  std::string line = base::MarshalJSON(j) + "\n";

  std::lock_guard lock(mu_);
  if (pid_ < 0) return base::NewError("reference signer: cannot start " FAKE_ZORB_PYTHON " " FAKE_ZORB_REFERENCE);
  // A pipe may take just part of a long line, so the loop goes on from what was written.
  for (size_t done = 0; done < line.size();) {
    ssize_t n = ::write(to_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::NewError("reference signer: it exited (is python3-botocore installed?)");
    done += size_t(n);
  }
  size_t end;
  while ((end = pending_.find('\n')) == std::string::npos) {
    char buf[4096];
    ssize_t n = ::read(from_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::NewError("reference signer: it exited (is python3-botocore installed?)");
    pending_.append(buf, size_t(n));
  }
  std::string answer = pending_.substr(0, end);
  // Removed before parsing, so an answer that fails to parse cannot be taken for the next
  // request's.
  pending_.erase(0, end + 1);
  BASE_TRY(base::json a, base::ParseJSON(answer));
  ReferenceResult out;
  try {
    out.target = a.at("target").get<std::string>();
    for (const auto& h : a.at("headers")) out.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
    out.canonical_request = a.at("canonical_request").get<std::string>();
    out.string_to_sign = a.at("string_to_sign").get<std::string>();
    out.signature = a.at("signature").get<std::string>();
  } catch (const std::exception& e) {
    return base::NewError(std::string("reference signer: unexpected answer: ") + e.what());
  }
  return out;
}

}  // namespace fake_zorb
