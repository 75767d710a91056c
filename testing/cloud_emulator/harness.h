// The real orveldrive-core in "full" mode against the cloud emulator, for
// end-to-end tests: the emulator runs in the test process, the core as a
// child process (posix_spawn) with a data folder of its own, so that it can
// be stopped, killed with SIGKILL and started again on the same folder.
//
//   auto h = cloud_emulator::Harness::Start({.core_binary = ORVELDRIVE_CORE_BIN});
//   auto root = (*h)->EnableVolume(7);              // the volume's folder
//   std::ofstream(*root + "/a.txt") << "hi";
//   ASSERT_TRUE((*h)->WaitForQuiet(7)) << (*h)->Explain(7);
//
// Quiet means: the folder and the volume hold the same tree (paths, kinds,
// sizes and SHA-256 of contents), and the core's ledger has no due scan,
// upload or apply of the volume, on two checks in a row. Every wait polls a
// condition under a generous bound; none relies on a fixed pause.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "testing/cloud_emulator/emulator.h"

namespace cloud_emulator {

// One node of a tree, local or remote, as the comparison sees it.
struct Node {
  bool dir = false;
  uint64_t size = 0;
  std::string sha256;
  friend bool operator==(const Node&, const Node&) = default;
};
using Tree = std::map<std::string, Node>;

// The differences of two trees, one line each ("" when equal).
std::string DiffTrees(const Tree& local, const Tree& remote);
// The tree below a folder (the reserved ".orvel-drive" at its top left out).
base::Result<Tree> ReadLocalTree(const std::string& root);
// The same with sizes but without hashing the contents (sha256 left
// empty): cheap enough to poll while a large tree is moving.
base::Result<Tree> ReadLocalShape(const std::string& root);
Tree FromRemote(const RemoteTree& remote);

// One orveldrive-core process at a time, on one data folder.
class CoreProcess {
 public:
  CoreProcess(std::string binary, std::string data_dir, std::vector<std::string> env);
  ~CoreProcess();
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  // Starts the program; its output is appended to log_path().
  base::Error Start();
  // SIGTERM, then waits for the exit; the exit status (-1: ended by a
  // signal; 0 when it was not running).
  int Stop();
  // SIGKILL, then waits for the end.
  void Kill();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  const std::string& data_dir() const { return data_dir_; }
  std::string log_path() const { return data_dir_ + "/core.log"; }
  // Everything the program wrote, over all its runs, and in this run.
  std::string Log() const;
  std::string RunLog() const;
  // The loopback endpoint's port of the current run, from its log line.
  base::Result<uint16_t> WaitForPort(std::chrono::milliseconds limit);
  // One JSON-RPC call; the "result" member, or the error's message.
  base::Result<base::json> Call(const std::string& method, base::json params = base::json::object());
  std::string LedgerPath() const;
  // The first column of the first row of a read-only query of the ledger
  // ("" when there is none); while the current run is not ready yet, an
  // error.
  base::Result<std::string> LedgerValue(const std::string& sql) const;

 private:
  std::string binary_;
  std::string data_dir_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  size_t log_offset_ = 0;  // where the current run's output begins
  uint16_t port_ = 0;
  mutable bool ready_ = false;  // the current run said it is ready
};

struct HarnessOptions {
  std::string core_binary;  // required
  // The folder of the emulator's state and the core's data; a fresh one
  // (removed at the end) when empty.
  std::string dir;
  Options emulator;  // state_dir is set to <dir>/emulator
  std::vector<std::string> core_env;  // NAME=VALUE added to the core's environment
  std::chrono::milliseconds wait_limit = std::chrono::minutes(2);
  // false: Start leaves the core stopped (StartCore starts it), so that a
  // test can set the emulator up first.
  bool start_core = true;
};

class Harness {
 public:
  // Starts the emulator and (unless told otherwise) the core.
  static base::Result<std::unique_ptr<Harness>> Start(HarnessOptions options);
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  Emulator& emulator() { return *emulator_; }
  CoreProcess& core() { return *core_; }
  const std::string& dir() const { return dir_; }

  // The emulator stops and starts again on its state folder (same ports).
  base::Error RestartEmulator();
  base::Error StartCore() { return core_->Start(); }
  // The core stops (SIGTERM) or is killed, and starts again on its folder.
  base::Error RestartCore(bool kill = false);

  // Waits until the core holds the volume's binding and has finished its
  // start-up, so that a switch of the volume's sync is answered at once.
  base::Error WaitForReady(int64_t volume);
  // Switches sync of the volume on over the loopback endpoint (once the
  // core is ready) and waits until the core watches its folder; returns
  // the folder.
  base::Result<std::string> EnableVolume(int64_t volume);
  // Waits until the current run of the core watches the volume's folder
  // (changes made before are found by its first reconcile pass).
  base::Error WaitForWatcher(int64_t volume);
  // Switches sync of a volume that the current run synced before off (and
  // waits until its worker stopped) or on again (and waits until the
  // folder is watched again); the core keeps running.
  base::Error SwitchVolumeSync(int64_t volume, bool enabled);
  // The volume's folder, from the core's ledger ("" when unbound).
  std::string VolumeRoot(int64_t volume) const;
  // Every file below the conflict folders next to the volume folders,
  // path to contents (not the temporary file of a copy that a kill cut
  // off before it was published).
  std::map<std::string, std::string> ConflictCopies(int64_t volume) const;

  base::Result<Tree> LocalTree(int64_t volume) const;
  base::Result<Tree> RemoteTree(int64_t volume) const;
  // The two trees without the contents' hashes (see ReadLocalShape).
  base::Result<Tree> LocalShape(int64_t volume) const;
  base::Result<Tree> RemoteShape(int64_t volume) const;
  // Due scans, uploads and applies of the volume in the ledger.
  base::Result<int64_t> PendingWork(int64_t volume) const;

  // Paths that each side may hold for itself: names that the core leaves
  // out of sync by rule (a test's own list of the ones it makes). Once
  // set, the trees that WaitForQuiet and Explain compare leave them out;
  // the store's folders count when they are markers or hold other
  // entries, and a local folder that the store lacks and that holds no
  // file that syncs counts unless such paths keep it, or kept it: the core
  // keeps a folder that the other device removed or moved while something
  // it does not sync was inside, as a folder without a marker, and leaves
  // it once that is gone.
  void LeaveOut(std::function<bool(const std::string& path)> left_out) { left_out_ = std::move(left_out); }
  // The two trees that WaitForQuiet compares.
  base::Result<std::pair<Tree, Tree>> ComparedTrees(int64_t volume) const;

  // Waits (bounded by wait_limit) until the volume is quiet.
  bool WaitForQuiet(int64_t volume);
  // Waits (bounded by wait_limit) until pred holds.
  bool WaitFor(const std::function<bool()>& pred) const;
  // What differs now, and the tail of the core's log, for a failure message.
  std::string Explain(int64_t volume) const;

 private:
  Harness() = default;

  HarnessOptions opt_;
  std::string dir_;
  bool own_dir_ = false;
  std::unique_ptr<Emulator> emulator_;
  std::unique_ptr<CoreProcess> core_;
  std::function<bool(const std::string&)> left_out_;
};

}  // namespace cloud_emulator
