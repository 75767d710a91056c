/*
 * Runs a peer program and exchanges JSON lines with it. A reader thread turns its output into
 * events_, which is never trimmed, and wakes the waiting calls; those search the whole list, so an
 * event that arrived before the wait began is still found. Command builds on this by writing a
 * line with a fresh id and waiting for the matching ack.
 */
#include "testing/script_peer/script_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process/process.h"

namespace script_peer {

base::Result<std::unique_ptr<Process>> Process::Spawn(std::vector<std::string> argv, std::string name) {
  std::unique_ptr<Process> p(new Process());
  p->name_ = std::move(name);
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return base::Errorf("{}: pipe: errno {}", p->name_, errno);
  if (pipe2(out, O_CLOEXEC) != 0) {
    // Saved because the close calls may overwrite errno.
    int e = errno;
    close(in[0]);
    close(in[1]);
    return base::Errorf("{}: pipe: errno {}", p->name_, e);
  }
  platform::process::SpawnRequest req;
  req.argv = std::move(argv);
  req.stdio = {in[0], out[1], 2};
  auto pid = platform::process::Spawn(req);
  // The parent drops the child's ends whether or not the spawn worked; while it held out[1], the
  // reader would never see end of file.
  close(in[0]);
  close(out[1]);
  if (!pid) {
    close(in[1]);
    close(out[0]);
    return pid.error();
  }
  p->pid_ = *pid;
  p->in_fd_ = in[1];
  p->out_fd_ = out[0];
  // The raw pointer stays valid when the unique_ptr is moved, and the destructor joins the thread
  // before the members go.
  p->reader_ = std::thread([raw = p.get()] { raw->ReadEvents(); });
  return p;
}

Process::~Process() {
  if (pid_ > 0) {
    kill(pid_, SIGCONT);
    close(in_fd_);
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // The peer's death ends its output, which lets the reader leave its loop. out_fd_ is closed only
  // after the join, since the reader still uses it until then.
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) close(out_fd_);
}

void Process::ReadEvents() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(out_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    // A read may end inside a line: after {"ev":"a"}, a newline and {"e, one event is stored and
    // {"e waits in buf for the next chunk. Lines that are not JSON are dropped.
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
      if (auto ev = base::ParseJSON(std::string_view(buf).substr(0, nl))) {
        std::lock_guard l(mu_);
        events_.push_back(std::move(*ev));
        cv_.notify_all();
      }
    }
  }
  // Also reached on a read error, so waiting calls return at once instead of sitting out their
  // limit.
  std::lock_guard l(mu_);
  ended_ = true;
  cv_.notify_all();
}

base::Error Process::WriteLine(const std::string& text) {
  const std::string line = text + "\n";
  // A lock apart from mu_, so a write blocked on a full pipe does not stop the reader from storing
  // events. It covers the whole loop, because a line may take several writes.
  std::lock_guard l(write_mu_);
  for (size_t off = 0; off < line.size();) {
    ssize_t n = write(in_fd_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Errorf("{}: command pipe closed", name_);
    off += static_cast<size_t>(n);
  }
  return {};
}

base::Error Process::Command(base::json cmd) {
  int id;
  {
    std::lock_guard l(mu_);
    id = next_id_++;
  }
  cmd["id"] = id;
  if (base::Error err = WriteLine(cmd.dump())) return err;
  auto ack = WaitEvent("ack", [id](const base::json& e) { return e.contains("id") && e["id"] == id; });
  if (!ack) return base::Errorf("{}: no acknowledgement", name_);
  if (ack->contains("error")) return base::Errorf("{}: {}", name_, (*ack)["error"].get<std::string>());
  return {};
}

std::optional<base::json> Process::WaitEvent(const std::string& ev, const std::function<bool(const base::json&)>& pred,
                                             std::chrono::milliseconds limit) const {
  std::unique_lock l(mu_);
  std::optional<base::json> found;
  // pred runs with mu_ held, so it must not call methods of this Process that take the lock. The
  // end of the peer also stops the wait, with found left empty.
  cv_.wait_for(l, limit, [&] {
    for (const auto& e : events_) {
      if (e.value("ev", "") == ev && (!pred || pred(e))) {
        found = e;
        return true;
      }
    }
    return ended_;
  });
  return found;
}

std::vector<base::json> Process::WaitEvents(const std::string& ev, size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock l(mu_);
  std::vector<base::json> out;
  cv_.wait_for(l, limit, [&] {
    out = EventsLocked(ev);
    return out.size() >= n || ended_;
  });
  // Fewer than n events give an empty list, not a partial one; more than n may be returned.
  if (out.size() < n) out.clear();
  return out;
}

std::vector<base::json> Process::Events(const std::string& ev) const {
  std::lock_guard l(mu_);
  return EventsLocked(ev);
}

// The caller must hold mu_.
std::vector<base::json> Process::EventsLocked(const std::string& ev) const {
  std::vector<base::json> out;
  for (const auto& e : events_) {
    if (e.value("ev", "") == ev) out.push_back(e);
  }
  return out;
}

}  // namespace script_peer
