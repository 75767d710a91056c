// Helpers shared by the store tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "orvel-drive/client/internal/store/db.h"

namespace orveldrive::store::testutil {

// A fresh directory below base (the system's temporary directory by
// default), removed with everything in it at the end.
class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path().string()) {}
  explicit TempDir(const std::string& base) {
    std::string tmpl = base + "/ledger-test-XXXXXX";
    char* p = ::mkdtemp(tmpl.data());
    if (p == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::unique_ptr<DB> MustOpen(const std::string& dsn, int read_pool = 0) {
  auto db = DB::OpenWithOptions(dsn, OpenOptions{read_pool});
  if (!db.ok()) {
    ADD_FAILURE() << "open " << dsn << ": " << db.error().text();
    return nullptr;
  }
  return std::move(*db);
}

inline void MustExec(SQLiteQueryer& q, std::string_view sql, Args args = {}) {
  auto r = q.Exec(sql, args);
  ASSERT_TRUE(r.ok()) << sql << ": " << r.error().text();
}

inline void MustScript(SQLiteQueryer& q, std::string_view sql) {
  base::Error err = q.ExecScript(sql);
  ASSERT_FALSE(err) << err.text();
}

// The single integer of a one-row query (-1 on failure, with a test failure).
inline int64_t QueryInt(SQLiteQueryer& q, std::string_view sql, Args args = {}) {
  auto st = q.QueryRow(sql, args);
  if (!st.ok()) {
    ADD_FAILURE() << sql << ": " << st.error().text();
    return -1;
  }
  return st->Int64(0);
}

inline std::string QueryText(SQLiteQueryer& q, std::string_view sql, Args args = {}) {
  auto st = q.QueryRow(sql, args);
  if (!st.ok()) {
    ADD_FAILURE() << sql << ": " << st.error().text();
    return "<error>";
  }
  return st->IsNull(0) ? "<null>" : st->Text(0);
}

// What body wrote, and the exit status of the child process that ran it
// as the unprivileged user 65534: root reads every file and directory, so
// a test of an unreadable one drops to another user first. Status 2: the
// child could not drop (the caller skips); -1: it did not exit normally.
// body may end the child itself with _exit and a status of its own.
struct UnprivilegedRun {
  int status = -1;
  std::string out;
};
inline UnprivilegedRun RunUnprivileged(const std::function<std::string()>& body) {
  UnprivilegedRun run;
  int out[2];
  if (::pipe(out) != 0) return run;
  const pid_t pid = ::fork();
  if (pid < 0) return run;
  if (pid == 0) {
    ::close(out[0]);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(2);
    const std::string text = body();
    (void)!::write(out[1], text.data(), text.size());
    _exit(0);
  }
  ::close(out[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) run.out.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

}  // namespace orveldrive::store::testutil
