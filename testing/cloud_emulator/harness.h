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
// More devices of the same user join the same emulator, each a core of its
// own on its own data folder:
//
//   auto b = (*h)->AddDevice({.name = "device-b"});
//   auto root_b = (*b)->EnableVolume(7);
//   ASSERT_TRUE((*h)->WaitForAllQuiet(7)) << (*h)->ExplainAll(7);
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
#include <optional>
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

// A test's own writes and reads of files in a device's folder: the folders
// above are made; a file that cannot be read reads as "".
void PutFile(const std::string& path, const std::string& text);
std::string FileText(const std::string& path);
// The harness folder of a test named `name`: a fresh <ORVEL_E2E_KEEP>/<name>
// that stays for a look afterwards when ORVEL_E2E_KEEP is set, else "" (a
// temporary folder, removed at the end).
std::string KeptDir(const std::string& name);
// Whether the environment variable name is "1" (a test's switch).
bool EnvFlag(const char* name);

// One orveldrive-core process at a time, on one data folder.
class CoreProcess {
 public:
  // launcher: argv words put before the binary (a program that sets the
  // process up and then executes it); empty: the binary itself. log_path:
  // where its output goes; empty: <data_dir>/core.log.
  CoreProcess(std::string binary, std::string data_dir, std::vector<std::string> env,
              std::vector<std::string> launcher = {}, std::string log_path = {});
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
  // SIGSTOP and SIGCONT: the program is frozen where it is (a device that
  // sleeps) and goes on; its connections and its folder's change events
  // wait meanwhile. A paused program is resumed before it is stopped.
  base::Error Pause();
  base::Error Resume();
  bool paused() const { return paused_; }
  bool running() const { return pid_ > 0; }
  // Whether the program still runs; one that ended by itself is reaped
  // (and counts as stopped from then on).
  bool Alive();
  pid_t pid() const { return pid_; }

  const std::string& data_dir() const { return data_dir_; }
  const std::string& log_path() const { return log_path_; }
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
  std::string log_path_;
  std::vector<std::string> env_;
  std::vector<std::string> launcher_;
  pid_t pid_ = -1;
  bool paused_ = false;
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
  // The DEVICE_ID of the first core; empty: not set, so that the core
  // makes one of its own and keeps it in its ledger.
  std::string device_id;
  std::chrono::milliseconds wait_limit = std::chrono::minutes(2);
  // false: Start leaves the core stopped (StartCore starts it), so that a
  // test can set the emulator up first.
  bool start_core = true;
  // Every core runs without the superuser's power to pass over file
  // permissions (when the tests run as root, which has it): a file or
  // folder without read permission is as closed to it as to any user's
  // program, while the test itself still reaches everything.
  bool core_obeys_permissions = false;
  // The first core's data folder (its ledger, its logs and its workspace
  // with the volumes' folders and their conflict folder) on a disk of its
  // own of this many bytes (a tmpfs, which needs root to mount; 0: none,
  // the harness folder's), so that LimitDataDisk can fill it up.
  uint64_t data_disk_bytes = 0;
};

// Another device of the same user and account (AddDevice): a core of its
// own, with its own data folder, sync root and device identity.
struct DeviceOptions {
  // Required: the data folder's name below the harness folder, also the
  // device's name in failure messages ("core" is the first device's).
  std::string name;
  // Its DEVICE_ID; the name when empty.
  std::string device_id;
  std::vector<std::string> core_env;  // added after HarnessOptions::core_env
  bool start_core = true;
};

class Harness;

// One device: a core on its data folder, and what the tests read of it.
// The first device (Harness::device(0)) is the one the single-core calls
// of Harness use.
class Device {
 public:
  Device(Harness& harness, std::string name, std::string device_id, std::unique_ptr<CoreProcess> core);
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& name() const { return name_; }
  // Its DEVICE_ID ("" when the core makes its own).
  const std::string& device_id() const { return device_id_; }
  CoreProcess& core() { return *core_; }
  const CoreProcess& core() const { return *core_; }

  base::Error Start() { return core_->Start(); }
  // SIGTERM and the exit status (see CoreProcess::Stop), or SIGKILL.
  int Stop() { return core_->Stop(); }
  void Kill() { core_->Kill(); }
  base::Error Pause() { return core_->Pause(); }
  base::Error Resume() { return core_->Resume(); }
  // The core stops (SIGTERM) or is killed, and starts again on its folder.
  base::Error Restart(bool kill = false);

  // Switches the device's sync on or off at the server (the user's switch
  // for this device), over the loopback endpoint, once the core is ready;
  // a core with a DEVICE_ID syncs nothing until it is on.
  base::Error SwitchDeviceSync(int64_t volume, bool enabled);
  // The calls of the same names of Harness, for this device's core;
  // EnableVolume of a device with a DEVICE_ID switches its sync on first.
  base::Error WaitForReady(int64_t volume);
  base::Result<std::string> EnableVolume(int64_t volume);
  base::Error WaitForWatcher(int64_t volume);
  base::Error SwitchVolumeSync(int64_t volume, bool enabled);
  std::string VolumeRoot(int64_t volume) const;
  std::map<std::string, std::string> ConflictCopies(int64_t volume) const;
  base::Result<Tree> LocalTree(int64_t volume) const;
  base::Result<Tree> LocalShape(int64_t volume) const;
  base::Result<int64_t> PendingWork(int64_t volume) const;
  base::Result<std::pair<Tree, Tree>> ComparedTrees(int64_t volume) const;
  bool WaitForQuiet(int64_t volume);
  std::string Explain(int64_t volume) const;
  // The feed position the core has pulled and committed for the volume
  // (0 before its first pull).
  base::Result<int64_t> PulledSeq(int64_t volume) const;

 private:
  Harness& h_;
  std::string name_;
  std::string device_id_;
  std::unique_ptr<CoreProcess> core_;
};

class Harness {
 public:
  // Starts the emulator and (unless told otherwise) the core.
  static base::Result<std::unique_ptr<Harness>> Start(HarnessOptions options);
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  Emulator& emulator() { return *emulator_; }
  const Emulator& emulator() const { return *emulator_; }
  CoreProcess& core() { return devices_.front()->core(); }
  const std::string& dir() const { return dir_; }

  // Devices: the first core is device 0; AddDevice starts another core
  // against the same emulator (same user and account) with its data in
  // <dir>/<name> and the DEVICE_ID it is given. The volume's sync is
  // switched on per device (Device::EnableVolume).
  base::Result<Device*> AddDevice(DeviceOptions options);
  Device& device(size_t index) { return *devices_.at(index); }
  const Device& device(size_t index) const { return *devices_.at(index); }
  size_t device_count() const { return devices_.size(); }

  // The emulator stops and starts again on its state folder (same ports).
  base::Error RestartEmulator();
  // The first core's data disk (HarnessOptions::data_disk_bytes) made as
  // large as what it holds now plus `room` bytes (rounded up to whole
  // pages), so that writes past that fail with ENOSPC; nullopt gives it its
  // whole size back.
  base::Error LimitDataDisk(std::optional<uint64_t> room);
  // A folder for files that a test then moves into the first core's
  // volume folders by rename: on the same disk.
  std::string StageDir() const;
  base::Error StartCore() { return core().Start(); }
  // The core stops (SIGTERM) or is killed, and starts again on its folder.
  base::Error RestartCore(bool kill = false) { return devices_.front()->Restart(kill); }

  // Waits until the core holds the volume's binding and has finished its
  // start-up, so that a switch of the volume's sync is answered at once.
  base::Error WaitForReady(int64_t volume) { return devices_.front()->WaitForReady(volume); }
  // Switches sync of the volume on over the loopback endpoint (once the
  // core is ready) and waits until the core watches its folder; returns
  // the folder.
  base::Result<std::string> EnableVolume(int64_t volume) { return devices_.front()->EnableVolume(volume); }
  // Waits until the current run of the core watches the volume's folder
  // (changes made before are found by its first reconcile pass).
  base::Error WaitForWatcher(int64_t volume) { return devices_.front()->WaitForWatcher(volume); }
  // Switches sync of a volume that the current run synced before off (and
  // waits until its worker stopped) or on again (and waits until the
  // folder is watched again); the core keeps running.
  base::Error SwitchVolumeSync(int64_t volume, bool enabled) {
    return devices_.front()->SwitchVolumeSync(volume, enabled);
  }
  // The volume's folder, from the core's ledger ("" when unbound).
  std::string VolumeRoot(int64_t volume) const { return devices_.front()->VolumeRoot(volume); }
  // Every file below the conflict folders next to the volume folders,
  // path to contents (not the temporary file of a copy that a kill cut
  // off before it was published).
  std::map<std::string, std::string> ConflictCopies(int64_t volume) const {
    return devices_.front()->ConflictCopies(volume);
  }

  base::Result<Tree> LocalTree(int64_t volume) const { return devices_.front()->LocalTree(volume); }
  base::Result<Tree> RemoteTree(int64_t volume) const;
  // The two trees without the contents' hashes (see ReadLocalShape).
  base::Result<Tree> LocalShape(int64_t volume) const { return devices_.front()->LocalShape(volume); }
  base::Result<Tree> RemoteShape(int64_t volume) const;
  // Due scans, uploads and applies of the volume in the ledger.
  base::Result<int64_t> PendingWork(int64_t volume) const { return devices_.front()->PendingWork(volume); }

  // Paths that each side may hold for itself: names that the core leaves
  // out of sync by rule (a test's own list of the ones it makes). Once
  // set, the trees that WaitForQuiet and Explain compare leave them out;
  // the store's folders count when they are markers or hold other
  // entries, and a local folder that the store lacks and that holds no
  // file that syncs counts unless such paths keep it, or kept it: the core
  // keeps a folder that the other device removed or moved while something
  // it does not sync was inside, as a folder without a marker, and leaves
  // it once that is gone. The same for every device.
  void LeaveOut(std::function<bool(const std::string& path)> left_out) { left_out_ = std::move(left_out); }
  // The two trees that WaitForQuiet compares.
  base::Result<std::pair<Tree, Tree>> ComparedTrees(int64_t volume) const {
    return devices_.front()->ComparedTrees(volume);
  }

  // Waits (bounded by wait_limit) until the volume is quiet.
  bool WaitForQuiet(int64_t volume) { return devices_.front()->WaitForQuiet(volume); }
  // Waits (bounded by wait_limit) until every device and the store agree
  // on the volume, on two checks in a row: each device runs, its folder
  // holds the store's tree, its ledger has no due work, and it has pulled
  // the volume's feed up to its last change, which stayed the same (so
  // that no device is still taking in, or answering, another's change).
  // False at once when a device is not running, or paused.
  bool WaitForAllQuiet(int64_t volume);
  // Waits (bounded by wait_limit) until pred holds.
  bool WaitFor(const std::function<bool()>& pred) const;
  // Merges the patch over the server's runtime policy under the next
  // config_version (the first is 2) and waits until the first core's
  // current run logs that it applied that version.
  base::Error ChangePolicy(base::json patch);
  // What differs now, and the tail of the core's log, for a failure message.
  std::string Explain(int64_t volume) const { return devices_.front()->Explain(volume); }
  // The same for every device, with the feed's last change and each
  // device's pulled position.
  std::string ExplainAll(int64_t volume) const;

 private:
  friend class Device;
  Harness() = default;
  // The core's environment for a data folder.
  std::vector<std::string> CoreEnv(const std::string& data, const std::string& device_id,
                                   const std::vector<std::string>& extra) const;

  // Mounts the data disk; unmounts it, keeping what it holds in a kept
  // harness folder.
  base::Error MountDataDisk();
  void UnmountDataDisk();

  HarnessOptions opt_;
  std::string dir_;
  bool own_dir_ = false;
  std::string data_mount_;  // "" unless mounted
  std::vector<std::string> launcher_;  // of every core (CoreProcess)
  std::unique_ptr<Emulator> emulator_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::function<bool(const std::string&)> left_out_;
  int policy_version_ = 1;
};

}  // namespace cloud_emulator
