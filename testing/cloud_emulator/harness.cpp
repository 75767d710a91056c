/*
 * Runs one or more sync cores as child processes against a cloud emulator and judges when the
 * local folders and the emulator's store agree. Harness::Start sets up the folder, the emulator,
 * an optional size-limited disk and the first device, in that order, because the core's
 * environment carries the emulator's address. A Device drives its core by three routes: JSON-RPC
 * calls, the core's log file, and read-only queries on the core's SQLite ledger. Since the core
 * works on its own time, most checks are predicates polled through Harness::WaitFor. The waits for
 * quiet combine tree comparison with the ledger's work counters and ask for two good looks in a
 * row.
 */
#include "testing/cloud_emulator/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "base/crypto.h"
#include "base/io.h"
#include "platform/process/process.h"
#include "testing/fakehttp/client.h"

namespace cloud_emulator {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Pause between two looks at a condition of another process.
constexpr auto kPoll = 50ms;

// A file that is missing or cannot be opened reads as an empty string, so a poller may ask for the
// log before the core has written one.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads in blocks of 64 KiB, so the file size does not matter for memory. A file of 100000 bytes
// goes in as 65536 and then 34464: the short second read ends the loop, but gcount() still tells
// how much of it to hash.
base::Result<std::string> Sha256OfFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::ErrnoError("cloud_emulator: open " + path, errno);
  base::Sha256Hasher h;
  char buf[1 << 16];
  while (in) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0) h.Update(std::string_view(buf, size_t(in.gcount())));
  }
  // Reaching the end of the file sets eof and fail, not bad, so only a real read error gets here.
  if (in.bad()) return base::ErrnoError("cloud_emulator: read " + path, errno);
  return base::HexEncode(h.Finish());
}

// A process ended by a signal has no exit code and gives -1.
int ExitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

// Equal trees give an empty string. Otherwise there is one line for each differing path, first the
// paths of the local tree, then those found only in the remote one.
std::string DiffTrees(const Tree& local, const Tree& remote) {
  std::string out;
  auto describe = [](const Node& n) {
    // A tree read without hashes has an empty sum, for which substr(0, 12) is simply empty.
    return n.dir ? std::string("folder") : "file of " + std::to_string(n.size) + " bytes " + n.sha256.substr(0, 12);
  };
  for (const auto& [path, node] : local) {
    auto it = remote.find(path);
    if (it == remote.end()) {
      out += "only local: " + path + " (" + describe(node) + ")\n";
    } else if (!(it->second == node)) {
      out += "differs: " + path + " local " + describe(node) + ", remote " + describe(it->second) + "\n";
    }
  }
  for (const auto& [path, node] : remote) {
    if (!local.count(path)) out += "only remote: " + path + " (" + describe(node) + ")\n";
  }
  return out;
}

namespace {

// Keys are paths relative to root, with '/' between the parts. Only folders and regular files are
// entered; symbolic links and special files are passed over. The folder may change during the
// walk, so an entry that vanishes is skipped and does not fail the whole read.
base::Result<Tree> ReadFolder(const std::string& root, bool hash) {
  Tree tree;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  if (ec) return base::Errorf("cloud_emulator: read {}: {}", root, ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return base::Errorf("cloud_emulator: read {}: {}", root, ec.message());
    // The path below the root as text: resolving it on disk would fail for
    // an entry removed meanwhile.
    const std::string full = it->path().string();
    // For root "/t/v" and entry "/t/v/a/b.txt" this cuts 4 characters plus the slash and leaves
    // "a/b.txt". A root that ends in '/' already includes that slash, hence the 0.
    const std::string rel = full.size() > root.size() ? full.substr(root.size() + (root.ends_with('/') ? 0 : 1)) : "";
    // The marker is skipped directly below the root only; an entry of this name deeper down counts
    // as content. If it is a folder, its contents are skipped too.
    if (it.depth() == 0 && it->path().filename() == ".orvel-drive") {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code sec;
    // Looks at the link itself, not at its target; with a following status call, a link to a file
    // would be entered as that file.
    const auto st = it->symlink_status(sec);
    if (sec) continue;  // gone meanwhile
    if (fs::is_directory(st)) {
      tree[rel] = Node{.dir = true};
    } else if (fs::is_regular_file(st)) {
      std::string sum;
      if (hash) {
        auto s = Sha256OfFile(it->path().string());
        if (!s.ok()) continue;  // gone meanwhile: the next look sees it
        sum = std::move(*s);
      }
      const uint64_t size = fs::file_size(it->path(), sec);
      if (sec) continue;
      tree[rel] = Node{false, size, std::move(sum)};
    }
  }
  return tree;
}

}  // namespace

// Hashes the content of each file, which costs a full read of the folder; ReadLocalShape gives the
// same keys and sizes with empty hashes.
base::Result<Tree> ReadLocalTree(const std::string& root) { return ReadFolder(root, true); }

base::Result<Tree> ReadLocalShape(const std::string& root) { return ReadFolder(root, false); }

// Replaces any earlier content. The stream is a temporary that ends with its statement, so the
// text is flushed and the file closed when this returns. Throws if the parent folders cannot be
// made.
void PutFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Only the exact value "1" switches a flag on; "true", "yes" or an empty value count as off.
bool EnvFlag(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "1";
}

// Returns "" when nothing is to be kept; given as the harness folder, that leads Harness::Start to
// a temporary one. Otherwise the folder is emptied first, so results of an earlier run do not mix
// in. The name must not be empty, or remove_all would clear the whole keep folder.
std::string KeptDir(const std::string& name) {
  const char* keep = std::getenv("ORVEL_E2E_KEEP");
  if (keep == nullptr || *keep == '\0') return "";
  const std::string dir = std::string(keep) + "/" + name;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  return dir;
}

// Folders get size 0 and no hash whatever the emulator reports for them, because ReadFolder builds
// its folder nodes that way and the two must compare equal.
Tree FromRemote(const RemoteTree& remote) {
  Tree tree;
  for (const auto& [path, e] : remote) tree[path] = Node{e.dir, e.dir ? 0 : e.size, e.dir ? "" : e.sha256};
  return tree;
}

// Starts nothing yet. The default log path is built from the member data_dir_, as the parameter
// has been moved from; this needs data_dir_ to be declared before log_path_ in the class.
CoreProcess::CoreProcess(std::string binary, std::string data_dir, std::vector<std::string> env,
                         std::vector<std::string> launcher, std::string log_path)
    : binary_(std::move(binary)),
      data_dir_(std::move(data_dir)),
      log_path_(log_path.empty() ? data_dir_ + "/core.log" : std::move(log_path)),
      env_(std::move(env)),
      launcher_(std::move(launcher)) {}

CoreProcess::~CoreProcess() { Stop(); }

// Can be called again after Stop or Kill: data folder and log file are reused, so the new run
// continues with the ledger of the one before.
base::Error CoreProcess::Start() {
  if (pid_ > 0) return base::NewError("cloud_emulator: the core runs already");
  std::error_code ec;
  fs::create_directories(data_dir_, ec);
  if (ec) return base::Errorf("cloud_emulator: make {}: {}", data_dir_, ec.message());
  // The log grows across runs. If the first run left 5000 bytes, the second has offset 5000, and
  // its searches do not hit the port or ready lines of the first.
  log_offset_ = fs::exists(log_path()) ? fs::file_size(log_path()) : 0;
  // Port and readiness belong to a single run; a port kept from the last one would send calls to
  // an address nobody may serve.
  port_ = 0;
  ready_ = false;
  BASE_TRY(auto in, platform::process::OpenFile("/dev/null", O_RDONLY));
  // O_APPEND keeps the output of earlier runs, which log_offset_ relies on, and lets stdout and
  // stderr share the file without overwriting each other.
  BASE_TRY(auto log, platform::process::OpenFile(log_path(), O_WRONLY | O_CREAT | O_APPEND, 0644));
  platform::process::SpawnRequest req;
  req.argv = launcher_;
  // The launcher's words come first and the binary is its last argument. An empty launcher leaves
  // the binary as the whole command.
  req.argv.push_back(binary_);
  req.env = env_;
  req.stdio = {in->fd(), log->fd(), log->fd()};
  BASE_TRY(pid_, platform::process::Spawn(req));
  return nullptr;
}

// Resumes a paused core first, because a stopped process does not act on SIGTERM until it is
// continued. Returns the exit code, 0 if no core was running, or -1 if a signal ended it or it
// could not be reaped.
int CoreProcess::Stop() {
  if (pid_ <= 0) return 0;
  (void)Resume();
  ::kill(pid_, SIGTERM);
  auto status = platform::process::Reap(pid_);
  pid_ = -1;
  return status.ok() ? ExitStatus(*status) : -1;
}

// SIGKILL also ends a stopped process, so no Resume is needed here and paused_ is cleared by hand.
// The core gets no chance to finish or close anything.
void CoreProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  (void)platform::process::Reap(pid_);
  pid_ = -1;
  paused_ = false;
}

base::Error CoreProcess::Pause() {
  if (pid_ <= 0) return base::NewError("cloud_emulator: the core does not run");
  if (paused_) return nullptr;
  if (::kill(pid_, SIGSTOP) != 0) return base::ErrnoError("cloud_emulator: SIGSTOP", errno);
  // Stopped once the kernel says so, so that nothing it does overlaps what
  // the caller does next.
  int status = 0;
  // WUNTRACED makes waitpid report the stop as well; without it the call would wait for the core
  // to exit. A core that ended instead of stopping fails the WIFSTOPPED test.
  if (::waitpid(pid_, &status, WUNTRACED) != pid_ || !WIFSTOPPED(status)) {
    return base::NewError("cloud_emulator: the core did not stop on SIGSTOP");
  }
  paused_ = true;
  return nullptr;
}

// Does nothing for a core that is not running or not paused, which lets Stop call it without
// asking.
base::Error CoreProcess::Resume() {
  if (pid_ <= 0 || !paused_) return nullptr;
  if (::kill(pid_, SIGCONT) != 0) return base::ErrnoError("cloud_emulator: SIGCONT", errno);
  paused_ = false;
  return nullptr;
}

// Besides looking, this collects a core that has ended and forgets its pid. The kernel may hand
// that number to another process, so no later signal may go to it, and Start becomes possible
// again.
bool CoreProcess::Alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  // With WNOHANG the call returns 0 at once while the core runs.
  if (::waitpid(pid_, &status, WNOHANG) == pid_ && !WIFSTOPPED(status)) {
    std::fprintf(stderr, "cloud_emulator: the core in %s ended by itself with status %d\n", data_dir_.c_str(),
                 ExitStatus(status));
    pid_ = -1;
    return false;
  }
  return true;
}

std::string CoreProcess::Log() const { return ReadAll(log_path()); }

std::string CoreProcess::RunLog() const {
  std::string log = Log();
  // substr throws for a position past the end. If the log is shorter than the offset, for example
  // because it was removed, this gives an empty string.
  return log.substr(std::min(log_offset_, log.size()));
}

// The core names its port in the log, so this reads the log until the line appears. The answer is
// kept until the next Start. A core that ends early is reported at once and not after the full
// limit.
base::Result<uint16_t> CoreProcess::WaitForPort(std::chrono::milliseconds limit) {
  if (port_ != 0) return port_;
  const std::string mark = "[rpc] listening on 127.0.0.1:";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string log = Log();
    size_t at = log.find(mark, std::min(log_offset_, log.size()));
    if (at != std::string::npos) {
      at += mark.size();
      size_t end = at;
      while (end < log.size() && std::isdigit(static_cast<unsigned char>(log[end]))) ++end;
      // The number counts only if a character follows it. The log may be read in the middle of a
      // write: of "43125\n" only "4312" may be there, which would pass for a complete port.
      if (end > at && end < log.size()) {
        port_ = static_cast<uint16_t>(std::stoi(log.substr(at, end - at)));
        return port_;
      }
    }
    // The test for a positive pid matters: waitpid with -1 would collect any child of the test
    // process.
    if (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return base::Errorf("cloud_emulator: the core ended with status {} before it served", ExitStatus(status));
      }
    }
    std::this_thread::sleep_for(kPoll);
  }
  return base::NewError("cloud_emulator: the core named no endpoint port in time");
}

// Sends one JSON-RPC request and returns its "result". Waits for the port first, so it may be
// called right after Start. An "error" member in the answer becomes an Error with the method's
// name. Each call makes its own round trip, so the constant id needs no matching.
base::Result<base::json> CoreProcess::Call(const std::string& method, base::json params) {
  BASE_TRY(uint16_t port, WaitForPort(2min));
  fakehttp::ClientRequest req;
  req.method = "POST";
  req.target = "/rpc";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = base::MarshalJSON(base::json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}});
  BASE_TRY(fakehttp::ClientResponse res, fakehttp::RoundTrip(port, req));
  BASE_TRY(base::json answer, base::ParseJSON(res.body));
  if (answer.contains("error")) {
    return base::Errorf("cloud_emulator: {}: {}", method, base::MarshalJSON(answer["error"]));
  }
  if (!answer.contains("result")) return base::Errorf("cloud_emulator: {} answered {}", method, res.body);
  return answer["result"];
}

// Rebuilds the ledger's place from the environment the core was given: USER_ID=12 and ACCOUNT_ID=7
// lead to accounts/12_7/core.db below the data folder. The 8 and 11 are the lengths of the two
// prefixes. Without both variables the path is empty.
std::string CoreProcess::LedgerPath() const {
  for (const std::string& e : env_) {
    if (e.starts_with("USER_ID=")) {
      for (const std::string& a : env_) {
        if (a.starts_with("ACCOUNT_ID=")) {
          return data_dir_ + "/orvel-drive/accounts/" + e.substr(8) + "_" + a.substr(11) + "/core.db";
        }
      }
    }
  }
  return "";
}

// Gives the first column of the first row as text. A missing ledger, no row and a NULL all give an
// empty string, so callers read empty as "nothing there yet"; an Error means that the core is
// still starting or that SQLite failed. A core that is not running skips the readiness check, so
// its ledger stays readable after a stop.
base::Result<std::string> CoreProcess::LedgerValue(const std::string& sql) const {
  // A reader that comes first after a kill recovers the ledger's journal
  // under an exclusive lock, which a starting core, whose writer does not
  // wait for locks, meets as "database is locked". The ledger is read once
  // the current run has opened it and is ready.
  if (pid_ > 0 && !ready_) {
    // Searches the current run only, as the ready line of an earlier run says nothing about this
    // one. Once seen, ready_ saves reading the log for each query.
    if (RunLog().find("[core] initialized and ready") == std::string::npos) {
      return base::NewError("cloud_emulator: the core is starting");
    }
    ready_ = true;
  }
  const std::string path = LedgerPath();
  if (!fs::exists(path)) return std::string();
  sqlite3* db = nullptr;
  // SQLite may hand out a handle even when opening fails. It carries the error text and must be
  // closed; closing a null handle does nothing.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return base::Errorf("cloud_emulator: open {}: {}", path, msg);
  }
  // Waits up to 10 seconds for a lock the core holds, where SQLite would otherwise give up at once
  // with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* stmt = nullptr;
  std::string out;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    // The text belongs to the statement and is gone after sqlite3_finalize, so it is copied here.
    // A NULL column gives a null pointer and leaves out empty.
    if (const unsigned char* text = sqlite3_column_text(stmt, 0)) out = reinterpret_cast<const char*>(text);
    rc = SQLITE_OK;
  } else if (rc == SQLITE_DONE) {
    rc = SQLITE_OK;
  }
  // Taken before the statement and the connection are closed, since the message belongs to the
  // connection.
  std::string msg = rc == SQLITE_OK ? "" : sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (rc != SQLITE_OK) return base::Errorf("cloud_emulator: query {}: {}", sql, msg);
  return out;
}

// Needs a started emulator, whose account id and URL go in. USER_ID and ACCOUNT_ID also decide
// where LedgerPath looks. The entries from the harness options come after the fixed ones, and
// those of the single device last.
std::vector<std::string> Harness::CoreEnv(const std::string& data, const std::string& device_id,
                                          const std::vector<std::string>& extra) const {
  std::vector<std::string> env = {
      "CWD=" + data,
      "DEFAULT_WORKSPACE=" + data + "/workspace",
      "USER_ID=12",
      "ACCOUNT_ID=" + std::to_string(emulator_->account_id()),
      "ORVEL_DRIVE_MODE=full",
      "ORVEL_DRIVE_PORT=0",
      "ORVEL_COOKIE=sid=emulator",
      "ORVEL_DRIVE_QUON_BASE_URL=" + emulator_->BackendURL(),
      "HOME=" + data,
      "PATH=/usr/bin:/bin",
  };
  // A core without a device id gets no variable at all, not an empty one; EnableVolume makes the
  // same distinction.
  if (!device_id.empty()) env.push_back("DEVICE_ID=" + device_id);
  // Tracing switches of the core pass through, so a failing run can be
  // replayed with them on.
  for (const char* name : {"ORVEL_DRIVE_WATCHER_TRACE"}) {
    if (const char* v = std::getenv(name); v != nullptr) env.push_back(std::string(name) + "=" + v);
  }
  for (const std::string& e : opt_.core_env) env.push_back(e);
  for (const std::string& e : extra) env.push_back(e);
  return env;
}

namespace {

// What the core is started through: setpriv(1) taking the powers to pass
// over file permissions (and over search permission) out of the bounding
// set, so that the core, though root, holds neither after its exec. A
// process that is not root has neither anyway.
base::Result<std::vector<std::string>> CoreLauncher(const HarnessOptions& opt) {
  // An empty launcher means that the binary is started directly.
  if (!opt.core_obeys_permissions || ::geteuid() != 0) return std::vector<std::string>{};
  BASE_TRY(std::string setpriv, platform::process::LookPath("setpriv"));
  return std::vector<std::string>{setpriv, "--bounding-set=-dac_override,-dac_read_search"};
}

}  // namespace

// Any step may fail and return early. The half-built harness is then destroyed, and its destructor
// undoes what was done so far, so each member is set as soon as there is something to undo.
base::Result<std::unique_ptr<Harness>> Harness::Start(HarnessOptions options) {
  std::unique_ptr<Harness> h(new Harness());
  h->opt_ = std::move(options);
  if (h->opt_.dir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "cloud-emulator-XXXXXX").string();
    // mkdtemp replaces the six X in place, so it needs the string's own writable buffer.
    if (::mkdtemp(tmpl.data()) == nullptr) return base::ErrnoError("cloud_emulator: mkdtemp", errno);
    h->dir_ = tmpl;
    // Only a folder made here is deleted at the end; one named by the caller stays.
    h->own_dir_ = true;
  } else {
    h->dir_ = h->opt_.dir;
  }
  // Stored in the options and not just passed on, so that RestartEmulator starts with the same
  // state folder.
  h->opt_.emulator.state_dir = h->dir_ + "/emulator";
  BASE_TRY(h->emulator_, Emulator::Start(h->opt_.emulator));
  const std::string data = h->dir_ + "/core";
  // Must come before the core starts: a mount over the data folder would hide whatever had been
  // written there.
  if (h->opt_.data_disk_bytes > 0) BASE_RETURN_IF_ERROR(h->MountDataDisk());
  BASE_TRY(h->launcher_, CoreLauncher(h->opt_));
  // The output stays off the data disk, which the test fills up: the
  // harness reads what the core says there.
  auto core = std::make_unique<CoreProcess>(h->opt_.core_binary, data, h->CoreEnv(data, h->opt_.device_id, {}),
                                            h->launcher_, h->data_mount_.empty() ? "" : h->dir_ + "/core.log");
  // The device keeps a reference to the harness, which lives on the heap and so stays at its
  // address when the unique_ptr is returned.
  h->devices_.push_back(std::make_unique<Device>(*h, "core", h->opt_.device_id, std::move(core)));
  if (h->opt_.start_core) BASE_RETURN_IF_ERROR(h->core().Start());
  return h;
}

// The name becomes a folder below the harness folder, so it may hold no '/' and not start with a
// dot, and "emulator" is taken by the emulator's state. "core" is refused as a duplicate, since
// the first device has that name. The returned pointer belongs to the harness.
base::Result<Device*> Harness::AddDevice(DeviceOptions options) {
  if (options.name.empty() || options.name == "emulator" || options.name.find('/') != std::string::npos ||
      options.name.starts_with(".")) {
    return base::Errorf("cloud_emulator: {} is no device name", base::Quote(options.name));
  }
  for (const auto& d : devices_) {
    if (d->name() == options.name) return base::Errorf("cloud_emulator: device {} exists", base::Quote(options.name));
  }
  // An added device always has an id, its name if nothing else is given; the first device may have
  // none.
  const std::string id = options.device_id.empty() ? options.name : options.device_id;
  const std::string data = dir_ + "/" + options.name;
  auto core = std::make_unique<CoreProcess>(opt_.core_binary, data, CoreEnv(data, id, options.core_env), launcher_);
  devices_.push_back(std::make_unique<Device>(*this, options.name, id, std::move(core)));
  Device* device = devices_.back().get();
  // The device is already in the list here, so after a failed start the harness still owns it and
  // its name stays taken.
  if (options.start_core) BASE_RETURN_IF_ERROR(device->Start());
  return device;
}

// The order matters: the cores go first, while the emulator they talk to is still there, then the
// emulator. The disk is unmounted once no core uses it, and before the folder is deleted, because
// a mount point cannot be removed.
Harness::~Harness() {
  for (auto& d : devices_) d->Stop();
  if (emulator_) emulator_->Stop();
  UnmountDataDisk();
  if (own_dir_) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

base::Error Harness::MountDataDisk() {
  if (::geteuid() != 0) return base::NewError("cloud_emulator: a data disk of its own needs root to mount");
  const std::string path = dir_ + "/core";
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return base::Errorf("cloud_emulator: make {}: {}", path, ec.message());
  const std::string data = "size=" + std::to_string(opt_.data_disk_bytes) + ",mode=0755";
  if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) != 0) {
    return base::ErrnoError("cloud_emulator: mount a tmpfs on " + path, errno);
  }
  // Set right after the mount, so that the destructor unmounts the disk even if the next step
  // fails.
  data_mount_ = path;
  fs::create_directories(path + "/.stage", ec);
  if (ec) return base::Errorf("cloud_emulator: make the stage folder: {}", ec.message());
  return {};
}

void Harness::UnmountDataDisk() {
  if (data_mount_.empty()) return;
  // Clears the member while taking the path, so a second call finds nothing to unmount.
  const std::string path = std::exchange(data_mount_, std::string());
  std::error_code ec;
  const std::string kept = path + ".kept";
  // A kept harness folder keeps what the disk held, for a look.
  if (!own_dir_) {
    // A tmpfs loses its contents with the unmount, so the copy must be made before it, beside the
    // mount point. Links are copied as links.
    fs::copy(path, kept, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) std::fprintf(stderr, "cloud_emulator: keep the data disk: %s\n", ec.message().c_str());
  }
  // MNT_DETACH takes the mount out of the tree even if some process still has a file open on it.
  if (::umount2(path.c_str(), MNT_DETACH) != 0) {
    std::fprintf(stderr, "cloud_emulator: unmount %s: %s\n", path.c_str(), std::strerror(errno));
    return;
  }
  // After a complete copy the empty mount point gives way to it, so the data is found under its
  // usual path. If the copy failed, what there is of it stays under ".kept".
  if (!own_dir_ && !ec) {
    fs::remove(path, ec);
    fs::rename(kept, path, ec);
  }
}

// Shrinks or grows the mounted disk so that about `room` bytes remain free; without a value it
// gets its full size back. The files on it stay.
base::Error Harness::LimitDataDisk(std::optional<uint64_t> room) {
  if (data_mount_.empty()) return base::NewError("cloud_emulator: the core's data folder has no disk of its own");
  constexpr uint64_t kPage = 4096;
  // The core may write between the look and the remount, which refuses a
  // size below what the file system holds: a few tries.
  int err = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    uint64_t size = opt_.data_disk_bytes;
    if (room) {
      struct statvfs st {};
      if (::statvfs(data_mount_.c_str(), &st) != 0) {
        return base::ErrnoError("cloud_emulator: statvfs " + data_mount_, errno);
      }
      const uint64_t used = uint64_t(st.f_blocks - st.f_bfree) * st.f_frsize;
      // Rounds up to whole pages: with 8192 bytes used and a room of 100, (8192 + 100 + 4095) /
      // 4096 is 3, so the size is 12288 and 4096 bytes are really free. The configured size is the
      // upper bound.
      size = std::min(opt_.data_disk_bytes, (used + *room + kPage - 1) / kPage * kPage);
      // An empty disk with a room of 0 would come to size 0, which tmpfs takes as no limit at all.
      size = std::max(size, kPage);
    }
    const std::string data = "size=" + std::to_string(size);
    // A remount sets the flags anew, so nosuid and nodev have to be repeated.
    if (::mount("tmpfs", data_mount_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, data.c_str()) == 0) {
      return {};
    }
    err = errno;
    // Another try helps only when the size was computed from the space in use, which the next
    // round measures again. The full size would be refused in the same way each time.
    if (err != EINVAL || !room) break;
  }
  return base::ErrnoError("cloud_emulator: resize the data disk", err);
}

// With a data disk the stage lies on it, so a rename from there into the core's folder stays
// within one file system, as rename requires. Without one, the path is only named here, not
// created.
std::string Harness::StageDir() const {
  return data_mount_.empty() ? dir_ + "/stage" : data_mount_ + "/.stage";
}

// The old emulator is gone before the new one opens the same state folder. Existing devices keep
// the URL they were created with, as CoreEnv is not run again for them. If the start fails,
// emulator_ stays null, which the destructor allows for.
base::Error Harness::RestartEmulator() {
  emulator_->Stop();
  emulator_.reset();
  BASE_TRY(emulator_, Emulator::Start(opt_.emulator));
  return nullptr;
}

Device::Device(Harness& harness, std::string name, std::string device_id, std::unique_ptr<CoreProcess> core)
    : h_(harness), name_(std::move(name)), device_id_(std::move(device_id)), core_(std::move(core)) {}

// The core starts again on the same data folder: after Stop it had the chance to shut down, after
// Kill it must cope with whatever was on disk.
base::Error Device::Restart(bool kill) {
  if (kill) {
    core_->Kill();
  } else {
    core_->Stop();
  }
  return core_->Start();
}

// Two waits in a row, each with the full limit of WaitFor. Errors count as "not yet", since the
// ledger and the endpoint both fail while the core is starting.
base::Error Device::WaitForReady(int64_t volume) {
  const std::string id = std::to_string(volume);
  // The binding appears once the proxy has listed the volume.
  if (!h_.WaitFor([&] {
        auto status = core_->LedgerValue("SELECT status FROM volume_bindings WHERE volume_id='" + id + "'");
        return status.ok() && *status == "active";
      })) {
    return base::Errorf("cloud_emulator: volume {} got no binding in time", volume);
  }
  // The switch answers once start-up is over.
  if (!h_.WaitFor([&] {
        auto health = core_->Call("drive.healthCheck");
        return health.ok() && health->value("status", "") == "ready";
      })) {
    return base::NewError("cloud_emulator: the core did not become ready in time");
  }
  return nullptr;
}

base::Error Device::SwitchDeviceSync(int64_t volume, bool enabled) {
  BASE_RETURN_IF_ERROR(WaitForReady(volume));
  BASE_TRY(base::json answer, core_->Call("drive.setDeviceSync", {{"enabled", enabled}}));
  // The default is the opposite of what was asked, so an answer without the field counts as a
  // refusal and not as success.
  if (answer.value("enabled", !enabled) != enabled) {
    return base::Errorf("cloud_emulator: device {}: the server left its sync {}", name_, enabled ? "off" : "on");
  }
  return nullptr;
}

// Device sync is switched on first, but only for a device with an id. Returns once the core logs
// that it watches the folder, so that changes the caller makes from then on meet a running
// watcher.
base::Result<std::string> Device::EnableVolume(int64_t volume) {
  const std::string id = std::to_string(volume);
  if (!device_id_.empty()) BASE_RETURN_IF_ERROR(SwitchDeviceSync(volume, true));
  BASE_RETURN_IF_ERROR(WaitForReady(volume));
  BASE_TRY(base::json answer, core_->Call("drive.setVolumeSync", {{"volumeId", id}, {"enabled", true}}));
  (void)answer;
  BASE_RETURN_IF_ERROR(WaitForWatcher(volume));
  std::string root = VolumeRoot(volume);
  if (root.empty() || !fs::is_directory(root)) {
    return base::Errorf("cloud_emulator: volume {} has no folder", volume);
  }
  return root;
}

base::Error Device::WaitForWatcher(int64_t volume) {
  // The space at the end keeps volume 1 from matching the line of volume 12.
  const std::string line = "[watcher] watching volume=" + std::to_string(volume) + " ";
  // Any such line of this run will do, even one from before sync was switched off and on again;
  // SwitchVolumeSync counts the lines for that reason.
  if (!h_.WaitFor([&] { return core_->RunLog().find(line) != std::string::npos; })) {
    return base::Errorf("cloud_emulator: the core does not watch the folder of volume {}", volume);
  }
  return nullptr;
}

// Succeeds when the core logs one more line for the wanted state than before the call. A switch
// that makes the core log no such line runs into the time limit.
base::Error Device::SwitchVolumeSync(int64_t volume, bool enabled) {
  const std::string id = std::to_string(volume);
  const std::string line = enabled ? "[watcher] watching volume=" + id + " "
                                   : "[coordinator] volume=" + id + " sync disabled by user, worker stopped";
  auto count = [&] {
    const std::string log = core_->RunLog();
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + line.size())) ++n;
    return n;
  };
  BASE_RETURN_IF_ERROR(WaitForReady(volume));
  // Counted before the call, since a quick core may log the line before the answer arrives.
  const size_t before = count();
  BASE_TRY(base::json answer, core_->Call("drive.setVolumeSync", {{"volumeId", id}, {"enabled", enabled}}));
  (void)answer;
  if (!h_.WaitFor([&] { return count() > before; })) {
    return base::Errorf("cloud_emulator: the core did not switch sync of volume {} {} in time", volume,
                        enabled ? "on" : "off");
  }
  return nullptr;
}

// Empty if the volume has no binding or the ledger cannot be read now; callers treat both as
// having no folder.
std::string Device::VolumeRoot(int64_t volume) const {
  auto root = core_->LedgerValue("SELECT local_root FROM volume_bindings WHERE volume_id='" + std::to_string(volume) + "'");
  return root.ok() ? *root : std::string();
}

namespace {

// The temporary file a conflict copy is written into before it is
// published under its name (".conflict-" and 16 hexadecimal digits); a
// kill of the core between the two leaves it behind.
bool IsConflictTemp(const std::string& name) {
  constexpr std::string_view kPrefix = ".conflict-";
  // The prefix has 10 characters, so a match is 26 long, such as ".conflict-0123456789abcdef".
  // Capital digits do not match, nor does a user's file that merely begins this way.
  if (name.size() != kPrefix.size() + 16 || !name.starts_with(kPrefix)) return false;
  return std::all_of(name.begin() + kPrefix.size(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Maps the full path of each conflict copy to its content. The copies are looked for beside the
// volume's folder, in sibling folders whose names begin with "Conflict".
std::map<std::string, std::string> Device::ConflictCopies(int64_t volume) const {
  std::map<std::string, std::string> out;
  const std::string root = VolumeRoot(volume);
  if (root.empty()) return out;
  std::error_code ec;
  const fs::path sync_root = fs::path(root).parent_path();
  for (const auto& top : fs::directory_iterator(sync_root, ec)) {
    const std::string name = top.path().filename().string();
    std::error_code kind;
    if (!top.is_directory(kind) || !name.starts_with("Conflict")) continue;
    for (fs::recursive_directory_iterator it(top.path(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() == ".orvel-drive") {  // the folder's owner marker
        it.disable_recursion_pending();
        continue;
      }
      if (IsConflictTemp(it->path().filename().string())) continue;
      if (std::error_code kind; it->is_regular_file(kind)) {
        out[it->path().string()] = ReadAll(it->path().string());
      }
    }
  }
  return out;
}

base::Result<Tree> Device::LocalTree(int64_t volume) const {
  const std::string root = VolumeRoot(volume);
  if (root.empty()) return base::Errorf("cloud_emulator: volume {} has no folder", volume);
  return ReadLocalTree(root);
}

base::Result<Tree> Harness::RemoteTree(int64_t volume) const {
  // The namespace is needed: inside Harness the bare name means this method, not the type.
  BASE_TRY(cloud_emulator::RemoteTree remote, emulator_->Tree(volume));
  return FromRemote(remote);
}

base::Result<Tree> Device::LocalShape(int64_t volume) const {
  const std::string root = VolumeRoot(volume);
  if (root.empty()) return base::Errorf("cloud_emulator: volume {} has no folder", volume);
  return ReadLocalShape(root);
}

base::Result<Tree> Harness::RemoteShape(int64_t volume) const {
  BASE_TRY(cloud_emulator::RemoteTree remote, emulator_->Shape(volume));
  return FromRemote(remote);
}

// Adds up open scans, uploads, applies and move sources; scans and uploads in other states do not
// count. A ledger that does not exist yet gives 0, so 0 alone does not prove that anything was
// synced.
base::Result<int64_t> Device::PendingWork(int64_t volume) const {
  const std::string v = "'" + std::to_string(volume) + "'";
  BASE_TRY(std::string n,
           core_->LedgerValue("SELECT (SELECT COUNT(*) FROM pending_scans WHERE volume_id=" + v +
                              " AND status='pending') + (SELECT COUNT(*) FROM pending_uploads WHERE volume_id=" + v +
                              " AND state IN ('dirty','deleted_local')) + (SELECT COUNT(*) FROM pending_applies "
                              "WHERE volume_id=" + v + ") + (SELECT COUNT(*) FROM pending_move_sources WHERE "
                              "volume_id=" + v + ")"));
  return n.empty() ? 0 : std::stoll(n);
}

// Looks once more after the deadline. The predicate thus runs at least once, even with a limit of
// zero, and a condition met during the last pause still counts.
bool Harness::WaitFor(const std::function<bool()>& pred) const {
  const auto deadline = std::chrono::steady_clock::now() + opt_.wait_limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(kPoll);
  }
  return pred();
}

// Each change gets a new version number, so the awaited log line cannot come from an earlier one.
// The space at its end tells version 1 from 12. Only the first device's core is waited for.
base::Error Harness::ChangePolicy(base::json patch) {
  patch["config_version"] = ++policy_version_;
  BASE_RETURN_IF_ERROR(emulator_->ChangePolicy(patch));
  const std::string line = "runtime policy applied config_version=" + std::to_string(policy_version_) + " ";
  if (!WaitFor([&] { return core().RunLog().find(line) != std::string::npos; })) {
    return base::Errorf("cloud_emulator: the core did not take policy {} {}", policy_version_, patch.dump());
  }
  return nullptr;
}

// Returns the local and the remote tree in a form that is equal when the two are in sync. Without
// a left_out_ filter these are the plain trees. With one, filtered paths are dropped from both,
// and so are the folders that exist on one side merely because of them.
base::Result<std::pair<Tree, Tree>> Device::ComparedTrees(int64_t volume) const {
  BASE_TRY(Tree local, LocalTree(volume));
  if (!h_.left_out_) {
    BASE_TRY(Tree remote, h_.RemoteTree(volume));
    return std::pair{std::move(local), std::move(remote)};
  }
  BASE_TRY(cloud_emulator::RemoteTree raw, h_.emulator_->Tree(volume));
  Tree remote;
  for (const auto& [path, e] : raw) {
    // Folders without a marker are dropped as well; those that still hold something come back
    // below as parents. From "a/b/c.txt" come "a" and "a/b", and try_emplace leaves an entry that
    // exists as it is.
    if (h_.left_out_(path) || (e.dir && !e.marker)) continue;
    remote[path] = Node{e.dir, e.dir ? 0 : e.size, e.dir ? "" : e.sha256};
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      remote.try_emplace(path.substr(0, slash), Node{.dir = true});
    }
  }
  // A folder the store lacks, kept here only by entries that are left out.
  std::set<std::string> kept_by_left_out;
  for (const auto& [path, node] : local) {
    if (!h_.left_out_(path)) continue;
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      kept_by_left_out.insert(path.substr(0, slash));
    }
  }
  // ... or one that the core keeps for what was inside (a folder of the
  // ledger without a marker), which such an entry kept while the other
  // device removed or moved the folder, and which stays once it is gone.
  auto kept_for_contents = [&](const std::string& path) {
    std::string quoted;
    // Doubles each single quote for the SQL literal: it's becomes it''s.
    for (char c : path) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    auto n = core_->LedgerValue("SELECT COUNT(*) FROM file_index WHERE volume_id='" + std::to_string(volume) +
                                "' AND logical_path='" + quoted +
                                "' COLLATE NOCASE AND kind='directory' AND directory_marker=0");
    return n.ok() && !n->empty() && *n != "0";
  };
  Tree compared;
  for (const auto& [path, node] : local) {
    if (h_.left_out_(path)) continue;
    if (node.dir && !remote.count(path)) {
      // The search starts at "path/" because the contents need not follow the folder's own key:
      // "a-b" sorts between "a" and "a/x".
      auto below = local.upper_bound(path + "/");
      bool holds_files = false;
      for (; below != local.end() && below->first.starts_with(path + "/"); ++below) {
        // Subfolders do not count as contents here; each of them is judged in its own turn of the
        // outer loop.
        if (!h_.left_out_(below->first) && !below->second.dir) holds_files = true;
      }
      // The ledger is asked last, only for folders the cheaper tests leave open.
      if (!holds_files && (kept_by_left_out.count(path) || kept_for_contents(path))) continue;
    }
    compared[path] = node;
  }
  return std::pair{std::move(compared), std::move(remote)};
}

// The trees and the ledger are read one after the other while the core works, so a single good
// look may be chance. Two in a row are required, and a failed or unequal look starts the count
// again.
bool Device::WaitForQuiet(int64_t volume) {
  int in_a_row = 0;
  return h_.WaitFor([&] {
    auto trees = ComparedTrees(volume);
    auto pending = PendingWork(volume);
    const bool quiet = trees.ok() && pending.ok() && *pending == 0 && trees->first == trees->second;
    in_a_row = quiet ? in_a_row + 1 : 0;
    return in_a_row >= 2;
  });
}

std::string Device::Explain(int64_t volume) const {
  std::string out;
  auto trees = ComparedTrees(volume);
  if (!trees.ok()) out += trees.error().text() + "\n";
  if (trees.ok()) out += DiffTrees(trees->first, trees->second);
  auto pending = PendingWork(volume);
  out += "pending work: " + (pending.ok() ? std::to_string(*pending) : pending.error().text()) + "\n";
  // Takes the log of all runs, since the cause may lie before a restart, but only its last 6000
  // bytes.
  std::string log = core_->Log();
  if (log.size() > 6000) log = "..." + log.substr(log.size() - 6000);
  return out + "core log:\n" + log;
}

// A volume without a progress row counts as pulled up to 0.
base::Result<int64_t> Device::PulledSeq(int64_t volume) const {
  BASE_TRY(std::string seq, core_->LedgerValue("SELECT last_synced_seq FROM sync_progress WHERE volume_id='" +
                                               std::to_string(volume) + "'"));
  return seq.empty() ? 0 : std::stoll(seq);
}

// Demands of every device what WaitForQuiet demands of one, and also that each has pulled exactly
// up to the feed's last change. All of this has to hold for two looks at the same feed position.
bool Harness::WaitForAllQuiet(int64_t volume) {
  int in_a_row = 0;
  int64_t last_seq = -1;
  bool ended = false;
  const bool quiet = WaitFor([&] {
    for (const auto& d : devices_) {
      if (!d->core().Alive() || d->core().paused()) {
        // Returning true ends the wait at once, as a dead or paused core will not catch up; the
        // flag then turns the result into false.
        ended = true;
        return true;
      }
    }
    const int64_t seq = emulator_->backend().changefeed().LastSeq(volume);
    bool all = true;
    for (const auto& d : devices_) {
      auto trees = d->ComparedTrees(volume);
      auto pending = d->PendingWork(volume);
      auto pulled = d->PulledSeq(volume);
      if (!trees.ok() || !pending.ok() || !pulled.ok() || *pending != 0 || *pulled != seq ||
          trees->first != trees->second) {
        all = false;
        break;
      }
    }
    // The feed is read again after the devices, since a change in between would mean they were
    // held against different states. If look one passes at 41 and look two finds 42, the count
    // falls back to 0, and two more looks at 42 are needed.
    all = all && emulator_->backend().changefeed().LastSeq(volume) == seq && (in_a_row == 0 || seq == last_seq);
    last_seq = seq;
    in_a_row = all ? in_a_row + 1 : 0;
    return in_a_row >= 2;
  });
  return quiet && !ended;
}

// Meant to work for stopped cores too, whose ledgers remain readable; a part that cannot be read
// shows its error text in place of the value.
std::string Harness::ExplainAll(int64_t volume) const {
  std::string out = "the feed's last change: " + std::to_string(emulator_->backend().changefeed().LastSeq(volume)) + "\n";
  for (const auto& d : devices_) {
    out += "--- device " + d->name() + (d->device_id().empty() ? "" : " (" + d->device_id() + ")") +
           (!d->core().running() ? ", not running" : d->core().paused() ? ", paused" : "") + ":\n";
    auto pulled = d->PulledSeq(volume);
    out += "pulled up to: " + (pulled.ok() ? std::to_string(*pulled) : pulled.error().text()) + "\n";
    out += d->Explain(volume) + "\n";
  }
  return out;
}

}  // namespace cloud_emulator
