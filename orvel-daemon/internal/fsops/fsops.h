// The file commands of remote agents: read a window of lines, write a whole
// file, edit a file by string replacement or by appending. Every command
// prepares its path the same way (home expansion, containment in the
// allowed roots after the links of the existing part are resolved), answers
// with a result code and a message instead of failing, hands each failure
// to an optional observer, and replaces files only through a flushed
// temporary file renamed over the target in its directory, which is then
// flushed too.
//
// Files are reached through descriptors: the resolved path is opened with
// every symbolic link refused (a link swapped in after the check fails the
// open), O_NONBLOCK so that a FIFO cannot hold a request, and its type is
// checked on the descriptor. The temporary file, its permission, flush and
// rename go through the parent directory's descriptor.
//
// Line numbers are 0-based here.
//
// Thread safety: the commands of one Commands may run concurrently; only
// observer calls are serialised.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "orvel-daemon/internal/pathguard/pathguard.h"

namespace orveldaemon::fsops {

inline constexpr int kCodeOK = 0;
inline constexpr int kCodeReadFailed = 199;
inline constexpr int kCodeFileNotFound = 201;
inline constexpr int kCodeOffsetBeyondEnd = 202;
inline constexpr int kCodeWriteFailed = 399;
inline constexpr int kCodeOldStringNotFound = 401;
inline constexpr int kCodeEditFailed = 499;
inline constexpr int kCodeOutsideRoots = 900;

inline constexpr int64_t kDefaultMaxFileBytes = 209715200;  // 200 MiB

// The reader's tuning; a field <= 0 takes its default.
struct ReadTuning {
  int64_t fast_path_max_bytes = 0;        // 10 MiB: files this large are always streamed
  int64_t streaming_small_threshold = 0;  // 1 MiB: above it few wanted lines are streamed
  int streaming_small_lines = 0;          // 100: "few"
  int64_t max_line_bytes = 0;             // none: every returned line cut to this many bytes
};

struct ReadRequest {
  std::string file_path;
  int64_t offset = 0;            // first wanted line
  std::optional<int64_t> limit;  // wanted lines, > 0
  std::string cwd;               // for relative paths
};

struct ReadResult {
  std::string content;
  int64_t start_line = 0;
  int64_t end_line = 0;  // last line returned, inclusive
  int err_code = 0;
  std::string err_msg;
  int64_t total_line = 0;  // line feeds plus one
};

struct WriteRequest {
  std::string file_path;
  std::optional<std::string> content;  // absent is an error, empty is a content
  std::string cwd;
};

struct EditRequest {
  std::string file_path;
  std::string mode;  // "replace_one", "replace_all", "append" or "append_newline"
  std::optional<std::string> old_string;
  std::optional<std::string> new_string;
  std::optional<std::string> append_content;
  std::string cwd;
};

struct MutationResult {
  int err_code = 0;
  std::string err_msg;
};
using WriteResult = MutationResult;
using EditResult = MutationResult;

// What the failure observer receives of each failed command.
struct CommandDiagnostic {
  std::string command;    // "read", "write" or "edit"
  std::string operation;  // "context", "validate", "path_guard", "mkdir", "stat", "read", "write"
  std::string path;
  int code = 0;
  std::string msg;  // exactly the result's message
  base::Error cause;
};
using FailureObserver = std::function<void(const CommandDiagnostic&)>;

struct CommandsOptions {
  FailureObserver failure_observer;
  // When set, the user's home directory: its secret entries (the ones the
  // command sandbox hides, and their link-resolved forms) are refused to
  // every command, and everything below its ".orvel" directory to writes
  // and edits, with code 900.
  std::string protected_home;
};

// Whether path (absolute, its links resolved) lies in one of home's secret
// entries, which every command refuses with code 900.
bool IsHomeSecretPath(const std::string& home, const std::string& path);

class Commands {
 public:
  Commands(pathguard::Resolver resolver, std::function<std::vector<std::string>()> allowed_roots,
           CommandsOptions options = {});

  ReadResult Read(const base::Context& ctx, const ReadRequest& req);
  WriteResult Write(const base::Context& ctx, const WriteRequest& req);
  EditResult Edit(const base::Context& ctx, const EditRequest& req);

  // Tests force the reader's two ways through this.
  void SetReadTuningForTest(const ReadTuning& tuning) { read_tuning_ = tuning; }

 private:
  struct Failure;
  struct Prepared;
  Prepared PreparePath(const base::Context& ctx, const char* command, int generic_code, const std::string& file_path,
                       const std::string& cwd, const std::string& validation, bool writes);
  void Report(const char* command, const Failure& f);
  template <class R>
  R Fail(const char* command, const Failure& f);
  EditResult Replace(const base::Context& ctx, const EditRequest& req, const std::string& path);
  EditResult Append(const base::Context& ctx, const EditRequest& req, const std::string& path);

  pathguard::Resolver resolver_;
  std::function<std::vector<std::string>()> allowed_roots_;
  int64_t max_file_bytes_ = kDefaultMaxFileBytes;
  ReadTuning read_tuning_;
  FailureObserver failure_observer_;
  std::vector<std::string> secret_paths_;     // refused to every command
  std::vector<std::string> protected_paths_;  // refused to writes and edits
  std::mutex observer_mu_;
};

}  // namespace orveldaemon::fsops
