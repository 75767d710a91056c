// Randomized end-to-end runs of the real orveldrive-core against the cloud
// emulator. Each seed drives one std::mt19937_64 that picks every step of a
// bounded run: local changes in the volume's folder (create, edit, rename
// and move of files and folders, delete, letter-case-only renames, edits
// while an upload or a download is held in flight), changes of another
// device through the emulator, storage and backend faults, SIGKILL of the
// core followed by a restart, short pauses and waits for quiet. The steps
// come from a model of the tree that the seed alone decides, so a seed
// replays the same sequence of attempts; what each attempt meets on disk or
// in the store depends on timing and is logged.
//
// After the run, once the system is quiet:
//   - the folder and the volume hold the same tree;
//   - nothing holds a content that no side wrote (every write is unique,
//     but for the copies mode's);
//   - every write that no later step touched (its path, a folder above it
//     or below it, as a rename's source or target, in any letter case), nor
//     a later change of the same side in its own step, nor a later write of
//     the other side to its path in its own step that met it synced already
//     (as the store's history shows), nor a later delete of the other side
//     in its own step that found it in the store, is at its path or in a
//     conflict copy.
//     A write of the other device into a path whose folder (or itself)
//     this device deleted or moved away since the last quiet point, or
//     later in the write's own step, is left out: the store removes or
//     moves the folder as the device asked, whatever it holds by then.
//
// ORVEL_E2E_SEEDS=a,b,c runs the given seeds in RandomSyncSoak.Seeds
// (scripts/soak); ORVEL_E2E_OFFLINE=1 runs them in the offline mode, where
// the core is also stopped or killed, or the volume's sync switched off,
// while both sides change the tree;
// ORVEL_E2E_BURSTS=1 adds the bursts mode's steps (alone or with the
// offline mode): files written in place piece by piece, folders filled with
// many files at once from either side, folders removed entry by entry;
// ORVEL_E2E_LITTER=1 adds the litter mode's steps (with either or both):
// files that the core leaves out of sync by name (system and lock files,
// swap and backup files, partial downloads, temporaries) made on either
// side, saves through a temporary or with a backup kept, and renames of a
// file to and from such a name;
// ORVEL_E2E_COPIES=1 adds the copies mode's steps (with any of the others):
// files of the same content, on either side: copies of a file, moves made
// as a copy and a delete, empty files, one new content at two paths;
// ORVEL_E2E_POLICY=1 adds the policy mode's steps (with any of the others):
// the server's runtime policy pauses the core, blocks files by size or
// stops the transfers of one direction while both sides change the tree;
// ORVEL_E2E_QUOTA=1 adds the quota mode's steps (with any of the others):
// the volume's storage quota runs out for a few seconds, so that uploads
// fail with 507, while both sides change the tree;
// ORVEL_E2E_RESYNC=1 adds the resync mode's steps (with any of the others):
// at a quiet moment the server asks the core for a full resynchronisation,
// and the next steps change the tree while the volume works off what it
// queued;
// ORVEL_E2E_LOCKS=1 adds the locks mode's steps (with any of the others):
// files and folders of the volume's folder lose every permission for a
// few seconds, so that the core (run without root's power to pass over
// permissions) can neither read nor list them, while both sides change
// the tree and the core is sometimes started again;
// ORVEL_E2E_CRASHES=1 adds the crashes mode's steps (with any of the
// others): the core is killed with a download held in flight (the file
// sometimes written here while it is down) and a moment after changes of
// either side, while it takes them in;
// ORVEL_E2E_DISK=1 adds the disk mode's steps (with any of the others; as
// root, which mounts the core's workspace on a file system of its own):
// the disk of the core's data folder (ledger, logs, the volume's folder)
// fills up for a few seconds, so that downloads, conflict copies, new
// folders and the ledger's writes fail, while both sides change the tree;
// ORVEL_E2E_CREDS=1 adds the credentials mode's steps (with any of the
// others): the storage credentials the backend issues last 75 s, so that
// the core takes a new one every 15 s or so while it works, and the core
// sleeps past its credential's end (with a transfer sometimes held in
// flight) while both sides change the tree;
// ORVEL_E2E_STEPS fixes the number of steps; ORVEL_E2E_KEEP keeps what each
// seed leaves behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "base/io.h"
#include "base/text.h"
#include "platform/fsops/fsops.h"
#include "re2/re2.h"
#include "testing/cloud_emulator/harness.h"

namespace cloud_emulator {
namespace random_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kRandomVolume = 7;
// Bound on the wait for a held transfer to arrive at the store.
constexpr auto kHeldLimit = std::chrono::seconds(45);
// The storage credentials' lifetime in the credentials mode: the core takes
// a new one 60 s before the end of the last, so each is fresh for 15 s.
constexpr auto kCredentialLifetime = std::chrono::seconds(75);

const std::vector<std::string> kDirNames = {"Alpha", "beta", "Gamma", "delta", "inner"};
const std::vector<std::string> kFileNames = {"notes.txt", "Report.md", "data.dat", "photo.jpg",
                                             "a.txt", "Budget.csv", "b.md"};

std::string Fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// a is b, or lies below it (letter case ignored).
bool AtOrBelow(const std::string& a, const std::string& b) {
  const std::string fa = Fold(a), fb = Fold(b);
  return fa == fb || fa.starts_with(fb + "/");
}
bool Related(const std::string& a, const std::string& b) { return AtOrBelow(a, b) || AtOrBelow(b, a); }

std::string Parent(const std::string& p) {
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? "" : p.substr(0, slash);
}
std::string Join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }
std::string Base(const std::string& p) {
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The same name with the letter case of its first letter turned over.
std::string FlipCase(const std::string& path) {
  std::string out = path;
  const size_t start = out.rfind('/') == std::string::npos ? 0 : out.rfind('/') + 1;
  for (size_t i = start; i < out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    if (std::isalpha(c)) {
      out[i] = static_cast<char>(std::isupper(c) ? std::tolower(c) : std::toupper(c));
      break;
    }
  }
  return out;
}

// The names of the litter mode: what operating systems, office programs,
// editors and browsers leave next to a user's files, which the core keeps
// out of sync in both directions (everything in a system folder, a system
// or lock file, a swap or backup file, a partial download, a temporary),
// and, made here only, names that are not valid UTF-8 (an old archive's
// Latin-1 names), with everything in a folder of such a name.
bool IsLitter(const std::string& path) {
  static const RE2 kSystemFolder(R"((?i)(^|/)(\.Trashes|\.TemporaryItems)(/|$))");
  static const RE2 kName(
      R"((^|/)((?i:\.DS_Store|Thumbs\.db|desktop\.ini)|~\$[^/]*|\.~lock\.[^/]*#|[^/]*\.(?i:swp)|[^/]+~|)"
      R"([^/]*\.(?i:crdownload|part|tmp))$)");
  return RE2::PartialMatch(path, kSystemFolder) || RE2::PartialMatch(path, kName) || !base::ValidUTF8(path);
}

// The litter files of a tree, local or remote, that are not in a system
// folder, in path order.
template <class Node>
std::vector<std::string> LitterFilesOf(const std::map<std::string, Node>& tree) {
  static const RE2 kInSystemFolder(R"((?i)(^|/)(\.Trashes|\.TemporaryItems)/)");
  std::vector<std::string> out;
  for (const auto& [path, node] : tree) {
    if (!node.dir && IsLitter(path) && !RE2::PartialMatch(path, kInSystemFolder)) out.push_back(path);
  }
  return out;
}

// What a file's name gets when it is set aside as litter; here also a
// Latin-1 letter, which is no UTF-8.
const std::vector<std::string> kLitterSuffixes = {".part", "~", ".tmp", ".crdownload"};
const std::vector<std::string> kLocalLitterSuffixes = [] {
  std::vector<std::string> suffixes = kLitterSuffixes;
  suffixes.push_back("-caf\xe9");
  return suffixes;
}();

std::vector<uint64_t> ParseSeeds(const std::string& text) {
  std::vector<uint64_t> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(std::stoull(item));
  }
  return out;
}

// One executed change of a side, for the final check.
struct Touch {
  int step = 0;
  int order = 0;  // place among all touches of the run
  char side = 'L';
  bool removes = false;  // a delete, or a move away of the path
  std::vector<std::string> paths;  // a move's are its source and its target
  // For a delete in the store: the files it took, path and content hash,
  // as the store held them just before.
  std::set<std::pair<std::string, std::string>> took;
};

struct WriteRecord {
  int step = 0;
  int order = 0;  // the place of its own touch
  char side = 'L';
  std::string path;
  std::string sha256;
  // For a litter file given a name that syncs again: where its content
  // stood when a side gave it the litter name, and that touch's place.
  std::string set_aside_from;
  int set_aside_order = -1;
  // What the side's file at the path held just before this write (empty
  // when none stood there).
  std::string replaced;
  // For the copy of a move made as a copy and a delete: the path it moved
  // from.
  std::string moved_from;
};

// Where a file given a litter name stood, and the place of that touch.
struct SetAside {
  std::string from;
  int order = 0;
};

// The tree that the steps are planned on: every executed or failed attempt
// changes it as planned, so that planning depends on the seed alone.
class PlanModel {
 public:
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& [p, dir] : nodes_) {
      if (!dir) out.push_back(p);
    }
    return out;
  }
  std::vector<std::string> Dirs() const {
    std::set<std::string> out;
    for (const auto& [p, dir] : nodes_) {
      if (dir) out.insert(p);
      for (std::string up = Parent(p); !up.empty(); up = Parent(up)) out.insert(up);
    }
    return {out.begin(), out.end()};
  }
  // Whether a node other than `except` has the same name in another case,
  // or the path is taken.
  bool Taken(const std::string& path, const std::string& except = "") const {
    for (const auto& [p, dir] : nodes_) {
      if (p != except && (Fold(p) == Fold(path) || AtOrBelow(p, path))) return true;
    }
    for (const std::string& d : Dirs()) {
      if (d != except && Fold(d) == Fold(path)) return true;
    }
    return false;
  }
  void Put(const std::string& path, bool dir) { nodes_[path] = dir; }
  void Remove(const std::string& path) {
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      it = it->first == path || it->first.starts_with(path + "/") ? nodes_.erase(it) : std::next(it);
    }
  }
  void Move(const std::string& from, const std::string& to) {
    std::map<std::string, bool> moved;
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      if (it->first == from || it->first.starts_with(from + "/")) {
        moved[to + it->first.substr(from.size())] = it->second;
        it = nodes_.erase(it);
      } else {
        ++it;
      }
    }
    if (moved.empty()) moved[to] = true;  // an implicit folder
    nodes_.insert(moved.begin(), moved.end());
  }

 private:
  std::map<std::string, bool> nodes_;  // path -> folder
};

// The modes add kinds of steps; each is a mode of its own, so that the
// steps of a seed in the plain mode stay what they were.
struct Mode {
  // The run also stops or kills the core, or switches the volume's sync
  // off, for a while, and both sides change the tree before it starts again.
  bool offline = false;
  // Changes that come many at once or piece by piece (see the bursts).
  bool bursts = false;
  // Files that the core leaves out of sync by name, on either side (see
  // the litter).
  bool litter = false;
  // Files of the same content (see the copies).
  bool copies = false;
  // The bursts mode, with some bursts that make a folder of hundreds of
  // files: more than the scan rate looks at within the pairing window of
  // a move, as a user's folders hold.
  bool big = false;
  // The server's runtime policy pauses the core, blocks files by size or
  // stops the transfers of one direction for a while (see PolicyChange).
  bool policy = false;
  // The storage quota runs out for a while (see QuotaExhausted).
  bool quota = false;
  // The server asks for a full resynchronisation (see FullSync).
  bool resync = false;
  // Files and folders lose their permissions for a while (see Lock).
  bool locks = false;
  // The core is killed in the middle of its work (see KillDuringDownload
  // and KillAmidChanges).
  bool crashes = false;
  // The disk of the core's data folder fills up for a while (see DiskFull).
  bool disk = false;
  // Short-lived storage credentials, and the core asleep past one (see
  // SleepPastCredential).
  bool creds = false;

  std::string Env() const {
    return std::string(offline ? "ORVEL_E2E_OFFLINE=1 " : "") + (bursts ? "ORVEL_E2E_BURSTS=1 " : "") +
           (litter ? "ORVEL_E2E_LITTER=1 " : "") + (copies ? "ORVEL_E2E_COPIES=1 " : "") +
           (big ? "ORVEL_E2E_BIG=1 " : "") + (policy ? "ORVEL_E2E_POLICY=1 " : "") +
           (quota ? "ORVEL_E2E_QUOTA=1 " : "") + (resync ? "ORVEL_E2E_RESYNC=1 " : "") +
           (locks ? "ORVEL_E2E_LOCKS=1 " : "") + (crashes ? "ORVEL_E2E_CRASHES=1 " : "") +
           (disk ? "ORVEL_E2E_DISK=1 " : "") + (creds ? "ORVEL_E2E_CREDS=1 " : "");
  }
  std::string Name() const {
    return std::string(offline ? "offline " : "") + (bursts ? "bursts " : "") + (litter ? "litter " : "") +
           (copies ? "copies " : "") + (big ? "big " : "") + (policy ? "policy " : "") + (quota ? "quota " : "") + (resync ? "resync " : "") +
           (locks ? "locks " : "") + (crashes ? "crashes " : "") + (disk ? "disk " : "") + (creds ? "creds " : "");
  }
};

class RandomRun {
 public:
  RandomRun(uint64_t seed, Harness& h, std::string root, Mode mode = {})
      : seed_(seed), rng_(seed), h_(h), root_(std::move(root)), stage_(h.StageDir()), mode_(mode) {
    fs::create_directories(stage_);
  }

  // Runs the steps; false (with the reason in failure()) when the system
  // did not become quiet where it had to.
  bool Run(int steps) {
    for (step_ = 1; step_ <= steps; ++step_) {
      if (!Step()) return false;
    }
    Log("final wait for quiet");
    if (!h_.WaitForQuiet(kRandomVolume)) return Fail("the system did not become quiet at the end");
    return true;
  }

  // The contents check of a quiet system: failures, one per line.
  std::string Check() {
    std::string out;
    auto local = h_.LocalTree(kRandomVolume);
    if (!local.ok()) return local.error().text();
    std::set<std::string> written;
    for (const WriteRecord& w : writes_) written.insert(w.sha256);
    written.insert(transient_.begin(), transient_.end());
    std::multiset<std::string> copies;
    for (const auto& [path, text] : h_.ConflictCopies(kRandomVolume)) {
      const std::string sum = base::Sha256Hex(text);
      copies.insert(sum);
      if (!written.count(sum)) out += "conflict copy " + path + " holds a content no side wrote\n";
    }
    written.insert(local_litter_.begin(), local_litter_.end());
    written.insert(remote_litter_.begin(), remote_litter_.end());
    for (const auto& [path, node] : *local) {
      if (!node.dir && !written.count(node.sha256)) out += path + " holds a content no side wrote\n";
    }
    if (mode_.litter) out += CheckLitter(*local, copies);
    for (const WriteRecord& w : writes_) {
      if (Superseded(w)) continue;
      // At its path as the product's platform finds it: letter case aside
      // (the other device may rename it so while the write is on its way).
      if (std::any_of(local->begin(), local->end(), [&](const auto& entry) {
            return Fold(entry.first) == Fold(w.path) && !entry.second.dir && entry.second.sha256 == w.sha256;
          })) {
        continue;
      }
      if (copies.count(w.sha256)) continue;
      if ((MovedAlong(w) || CarriedAway(w)) && std::any_of(local->begin(), local->end(), [&](const auto& entry) {
            return !entry.second.dir && entry.second.sha256 == w.sha256;
          })) {
        continue;
      }
      out += "lost: the write of step " + std::to_string(w.step) + " (" + w.side + ") to " + w.path + " (" +
             w.sha256.substr(0, 12) + ") is neither at its path nor in a conflict copy\n";
    }
    return out;
  }

  std::string Report() const {
    std::string out = "seed " + std::to_string(seed_) + "; replay: " + mode_.Env() +
                      "ORVEL_E2E_SEEDS=" + std::to_string(seed_) +
                      " testing_cloud_emulator_test --gtest_filter=RandomSyncSoak.Seeds\n";
    out += "faults matched: " + std::to_string(FaultsMatched()) + "\noperations:\n" + log_;
    return out;
  }
  const std::string& failure() const { return failure_; }

 private:
  struct Kind {
    const char* name;
    int weight;
    bool (RandomRun::*run)();
  };

  bool Step() {
    static const std::vector<Kind> kinds = {
        {"local write", 18, &RandomRun::LocalWrite},
        {"remote write", 14, &RandomRun::RemoteWrite},
        {"local mkdir", 3, &RandomRun::LocalMkdir},
        {"remote mkdir", 3, &RandomRun::RemoteMkdir},
        {"local move file", 6, &RandomRun::LocalMoveFile},
        {"remote move file", 5, &RandomRun::RemoteMoveFile},
        {"local move folder", 3, &RandomRun::LocalMoveFolder},
        {"remote move folder", 3, &RandomRun::RemoteMoveFolder},
        {"local delete", 5, &RandomRun::LocalDelete},
        {"remote delete", 4, &RandomRun::RemoteDelete},
        {"local case rename", 3, &RandomRun::LocalCaseRename},
        {"remote case rename", 3, &RandomRun::RemoteCaseRename},
        {"fault", 6, &RandomRun::Fault},
        {"kill", 4, &RandomRun::Kill},
        {"edit during upload", 3, &RandomRun::EditDuringUpload},
        {"edit during download", 3, &RandomRun::EditDuringDownload},
        {"kill during upload", 2, &RandomRun::KillDuringUpload},
        {"quiet", 4, &RandomRun::Settle},
        {"pause", 6, &RandomRun::Pause},
    };
    static const std::vector<Kind> offline_kinds = [] {
      std::vector<Kind> out = kinds;
      out.push_back({"changes while down", 8, &RandomRun::ChangesWhileDown});
      return out;
    }();
    static const std::vector<Kind> burst_kinds = {
        {"local write in place", 6, &RandomRun::LocalWriteInPlace},
        {"local burst", 3, &RandomRun::LocalBurst},
        {"remote burst", 3, &RandomRun::RemoteBurst},
        {"local remove in place", 2, &RandomRun::LocalRemoveInPlace},
    };
    static const std::vector<Kind> litter_kinds = {
        {"local litter", 5, &RandomRun::LocalLitter},
        {"remote litter", 3, &RandomRun::RemoteLitter},
        {"save through a temporary", 5, &RandomRun::SaveThroughTemporary},
        {"save keeping a backup", 4, &RandomRun::SaveKeepingBackup},
        {"rename to or from litter", 3, &RandomRun::RenameLitter},
        {"remote rename to or from litter", 3, &RandomRun::RemoteRenameLitter},
    };
    static const std::vector<Kind> copy_kinds = {
        {"local copy", 5, &RandomRun::LocalCopy},
        {"remote copy", 4, &RandomRun::RemoteCopy},
        {"local move by copy", 3, &RandomRun::LocalMoveByCopy},
        {"remote move by copy", 2, &RandomRun::RemoteMoveByCopy},
        {"empty file", 4, &RandomRun::EmptyFile},
        {"one content twice", 3, &RandomRun::OneContentTwice},
    };
    static const std::vector<Kind> policy_kinds = {
        {"server policy change", 6, &RandomRun::PolicyChange},
    };
    static const std::vector<Kind> quota_kinds = {
        {"storage quota exhausted", 5, &RandomRun::QuotaExhausted},
    };
    static const std::vector<Kind> resync_kinds = {
        {"server asks for a full sync", 4, &RandomRun::FullSync},
    };
    static const std::vector<Kind> lock_kinds = {
        {"entries locked a while", 6, &RandomRun::Lock},
    };
    static const std::vector<Kind> crash_kinds = {
        {"kill during download", 4, &RandomRun::KillDuringDownload},
        {"kill amid changes", 6, &RandomRun::KillAmidChanges},
    };
    static const std::vector<Kind> disk_kinds = {
        {"disk full a while", 6, &RandomRun::DiskFull},
    };
    static const std::vector<Kind> creds_kinds = {
        {"asleep past the credential", 2, &RandomRun::SleepPastCredential},
    };
    // The kinds in this order, so that the seeds of each mode keep their
    // steps as modes are added.
    static const std::map<int, std::vector<Kind>> by_mode = [] {
      std::map<int, std::vector<Kind>> out;
      for (int m = 0; m < 2048; ++m) {
        std::vector<Kind> all = (m & 1) ? offline_kinds : kinds;
        if (m & 2) all = Joined(all, burst_kinds);
        if (m & 4) all = Joined(all, litter_kinds);
        if (m & 8) all = Joined(all, copy_kinds);
        if (m & 16) all = Joined(all, policy_kinds);
        if (m & 32) all = Joined(all, quota_kinds);
        if (m & 64) all = Joined(all, resync_kinds);
        if (m & 128) all = Joined(all, lock_kinds);
        if (m & 256) all = Joined(all, crash_kinds);
        if (m & 512) all = Joined(all, disk_kinds);
        if (m & 1024) all = Joined(all, creds_kinds);
        out[m] = all;
      }
      return out;
    }();
    return Pick(by_mode.at((mode_.offline ? 1 : 0) | (mode_.bursts ? 2 : 0) | (mode_.litter ? 4 : 0) |
                           (mode_.copies ? 8 : 0) | (mode_.policy ? 16 : 0) | (mode_.quota ? 32 : 0) |
                           (mode_.resync ? 64 : 0) | (mode_.locks ? 128 : 0) | (mode_.crashes ? 256 : 0) |
                           (mode_.disk ? 512 : 0) | (mode_.creds ? 1024 : 0)));
  }
  static std::vector<Kind> Joined(std::vector<Kind> a, const std::vector<Kind>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  bool Pick(const std::vector<Kind>& kinds) {
    int total = 0;
    for (const Kind& k : kinds) total += k.weight;
    int pick = Uniform(0, total - 1);
    for (const Kind& k : kinds) {
      if (pick < k.weight) return (this->*k.run)();
      pick -= k.weight;
    }
    return true;
  }

  // --- planning ---

  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(int percent) { return Uniform(0, 99) < percent; }
  template <class T>
  const T& PickOf(const std::vector<T>& v) {
    return v[static_cast<size_t>(Uniform(0, static_cast<int>(v.size()) - 1))];
  }

  // A unique content: a header naming the seed and step, then bytes from
  // the generator; mostly small, sometimes up to a few MiB.
  std::string Content(size_t min_size = 0) {
    size_t size = Chance(75) ? static_cast<size_t>(Uniform(16, 6000)) : static_cast<size_t>(Uniform(64 << 10, 3 << 20));
    return ContentOf(std::max(size, min_size));
  }
  // The same, mostly small: for the many files of a burst.
  std::string SmallContent() {
    return ContentOf(Chance(90) ? static_cast<size_t>(Uniform(16, 4000)) : static_cast<size_t>(Uniform(16 << 10, 256 << 10)));
  }
  std::string ContentOf(size_t size) {
    std::string out = "seed " + std::to_string(seed_) + " step " + std::to_string(step_) + " write " +
                      std::to_string(writes_.size()) + "\n";
    out.reserve(size);
    while (out.size() < size) {
      uint64_t r = rng_();
      for (int i = 0; i < 8 && out.size() < size; ++i, r >>= 8) out.push_back(static_cast<char>('a' + (r & 0xff) % 26));
    }
    return out;
  }

  std::string NewDirPath() {
    std::vector<std::string> dirs = model_.Dirs();
    dirs.push_back("");
    for (int i = 0; i < 6; ++i) {
      const std::string p = Join(PickOf(dirs), PickOf(kDirNames));
      if (std::count(p.begin(), p.end(), '/') < 3 && !model_.Taken(p)) return p;
    }
    return "dir" + std::to_string(step_);
  }
  std::string NewFilePath() {
    std::vector<std::string> dirs = model_.Dirs();
    dirs.push_back("");
    if (Chance(20)) dirs.push_back(NewDirPath());
    for (int i = 0; i < 6; ++i) {
      const std::string p = Join(PickOf(dirs), PickOf(kFileNames));
      if (!model_.Taken(p)) return p;
    }
    return "file" + std::to_string(step_) + ".txt";
  }
  // An existing file of the plan (most of the time), else a new path.
  std::string WriteTarget() {
    const auto files = model_.Files();
    return !files.empty() && Chance(55) ? PickOf(files) : NewFilePath();
  }
  std::optional<std::string> AnyFile() {
    const auto files = model_.Files();
    if (files.empty()) return std::nullopt;
    return PickOf(files);
  }
  std::optional<std::string> AnyDir() {
    const auto dirs = model_.Dirs();
    if (dirs.empty()) return std::nullopt;
    return PickOf(dirs);
  }
  // A free path for a node moved from `from`, in another folder or the same.
  std::string MoveTarget(const std::string& from, bool dir) {
    std::vector<std::string> dirs;
    for (const std::string& d : model_.Dirs()) {
      if (!AtOrBelow(d, from)) dirs.push_back(d);
    }
    dirs.push_back("");
    const auto& names = dir ? kDirNames : kFileNames;
    for (int i = 0; i < 6; ++i) {
      const std::string p = Join(PickOf(dirs), PickOf(names));
      if (!model_.Taken(p) && std::count(p.begin(), p.end(), '/') < 4) return p;
    }
    return Join(Parent(from), (dir ? "moved" : "moved-") + std::to_string(step_) + (dir ? "" : ".txt"));
  }

  // --- the record ---

  void Log(const std::string& line) { log_ += "  " + std::to_string(step_) + ": " + line + "\n"; }
  bool Fail(const std::string& why) {
    failure_ = why;
    Log("FAILED: " + why);
    return false;
  }
  void Wrote(char side, const std::string& path, const std::string& content) {
    const int order = static_cast<int>(touches_.size());
    writes_.push_back({step_, order, side, path, base::Sha256Hex(content)});
    touches_.push_back({step_, order, side, false, {path}});
    Log(std::string(1, side) + " wrote " + path + " (" + std::to_string(content.size()) + " bytes, " +
        writes_.back().sha256.substr(0, 12) + ")");
  }
  // Marks the last write as the content of the litter file `from` given a
  // name that syncs again, if this side had given that file its litter name.
  void Restored(char side, const std::string& from) {
    auto it = set_aside_at_.find({side, from});
    if (it == set_aside_at_.end()) return;
    writes_.back().set_aside_from = it->second.from;
    writes_.back().set_aside_order = it->second.order;
    set_aside_at_.erase(it);
  }
  void Touched(char side, bool removes, std::vector<std::string> paths, const std::string& what) {
    touches_.push_back({step_, static_cast<int>(touches_.size()), side, removes, std::move(paths)});
    Log(std::string(1, side) + " " + what);
  }
  void Skipped(const std::string& what, const std::string& why) { Log("skipped " + what + ": " + why); }
  // The files of the store at or below a path, with their contents' hashes.
  std::set<std::pair<std::string, std::string>> StoreFilesAtOrBelow(const std::string& path) const {
    std::set<std::pair<std::string, std::string>> out;
    auto tree = h_.emulator().Tree(kRandomVolume);
    if (!tree.ok()) return out;
    for (const auto& [p, node] : *tree) {
      if (!node.dir && (p == path || p.starts_with(path + "/"))) out.insert({p, node.sha256});
    }
    return out;
  }

  // Whether a later step may rightly have replaced the write, or the store
  // may have removed it for the device. Within one step, a later change of
  // the same side does (an edit made while the side's own upload was in
  // flight); the other side's changes of the same step raced it, but for
  // those that may have met the write already synced (below).
  bool Superseded(const WriteRecord& w) const {
    if (RestoresABase(w) || RestoresTheOtherSidesBase(w)) return true;
    // The other side moved the file as a copy and a delete after this
    // write had reached it, and took the write's content along: the copy's
    // own record stands for it from then on.
    for (const WriteRecord& o : writes_) {
      if (o.side != w.side && o.order > w.order && o.sha256 == w.sha256 && !o.moved_from.empty() &&
          Fold(o.moved_from) == Fold(w.path)) {
        return true;
      }
    }
    if (auto target = CarriedAway(w); target && TouchedAfter(w, *target)) return true;
    for (const Touch& t : touches_) {
      if (t.step < w.step || (t.step == w.step && (t.order <= w.order || t.side != w.side))) continue;
      for (const std::string& p : t.paths) {
        if (Related(p, w.path)) return true;
      }
    }
    // A write of the other side later in the write's own step, to the same
    // path, replaced it as an ordinary edit when the write had reached that
    // side first. The store's history then holds the write's content before
    // the later one: an upload of this device goes over the version it
    // knows, another device's write over whatever the store holds.
    for (const WriteRecord& o : writes_) {
      if (o.side != w.side && o.step == w.step && o.order > w.order && Fold(o.path) == Fold(w.path) &&
          (StoreHeldInOrder(o.path, w.sha256, o.sha256) ||
           (w.path != o.path && StoreHeldInOrder(w.path, w.sha256, o.sha256)))) {
        return true;
      }
    }
    // A delete of the other side later in the write's own step that found
    // the write in the store already (its upload had come before) took it
    // as any later delete does.
    for (const Touch& t : touches_) {
      if (t.side == w.side || t.step != w.step || t.order < w.order) continue;
      for (const auto& [path, sha256] : t.took) {
        if (Fold(path) == Fold(w.path) && sha256 == w.sha256) return true;
      }
    }
    if (w.side != 'R') return false;
    // A removal later in the write's own step is as concurrent with it: the
    // write may have come down before this device removed what it had.
    const int window_start = LastQuietAtOrBefore(w.step);
    for (const Touch& t : touches_) {
      const bool before = t.step < w.step && t.step >= window_start;
      const bool after_it = t.step == w.step && t.order > w.order;
      if (t.side != 'L' || !t.removes || !(before || after_it)) continue;
      for (const std::string& p : t.paths) {
        if (AtOrBelow(w.path, p)) return true;
      }
    }
    return false;
  }
  // Whether the store's versions of the path, oldest first, hold the
  // content `first` before the content `then`.
  bool StoreHeldInOrder(const std::string& path, const std::string& first, const std::string& then) const {
    Emulator& e = h_.emulator();
    bool seen_first = false;
    for (const auto& v : e.zorb().Versions(e.bucket(), Emulator::VolumePrefix(kRandomVolume) + path)) {
      const std::string sum = base::Sha256Hex(fake_zorb::Server::Content(*v));
      if (seen_first && sum == then) return true;
      if (sum == first) seen_first = true;
    }
    return false;
  }
  // A content that a side set aside under a litter name and then gave its
  // name back is an old version when the other side had already changed
  // the file after that content was written and before it was set aside:
  // the other side's change was made over it, and may rightly stay in its
  // place without a conflict copy (the store's version is the very content
  // the change was made over).
  bool RestoresABase(const WriteRecord& w) const {
    if (w.set_aside_order < 0) return false;
    const int first = FirstWriteOfContent(w);
    if (first < 0) return false;
    for (const Touch& t : touches_) {
      if (t.side == w.side || t.removes || t.order <= first || t.order >= w.set_aside_order) continue;
      for (const std::string& p : t.paths) {
        if (Related(p, w.set_aside_from)) return true;
      }
    }
    return false;
  }
  // A write of the very content that the other side's write of the path,
  // made since the last quiet moment, replaced there: the file holds the
  // version that change was made over again, no change of its own, and the
  // other side's change may rightly take its place without a conflict copy.
  bool RestoresTheOtherSidesBase(const WriteRecord& w) const {
    const int window_start = LastQuietAtOrBefore(w.step);
    return std::any_of(writes_.begin(), writes_.end(), [&](const WriteRecord& o) {
      return o.side != w.side && o.order < w.order && o.step >= window_start && !o.replaced.empty() &&
             o.replaced == w.sha256 && Fold(o.path) == Fold(w.path);
    });
  }
  // Where the other side moved the path, since the last quiet moment,
  // after writing the very content of the write there, or at all when the
  // write left the file as it was (the same content over itself, which the
  // core cannot tell from no write): the file holds what that side moved,
  // and the move may rightly carry it along to there. A move later in the
  // write's own step is as concurrent with it: the write may have reached
  // the moving side before the move, which then carries it along.
  std::optional<std::string> CarriedAway(const WriteRecord& w) const {
    const int window_start = LastQuietAtOrBefore(w.step);
    for (const Touch& t : touches_) {
      if (t.side == w.side || !t.removes || t.paths.size() != 2 || t.step < window_start ||
          !AtOrBelow(w.path, t.paths[0])) {
        continue;
      }
      const bool wrote_it = w.replaced == w.sha256 ||
                            std::any_of(writes_.begin(), writes_.end(), [&](const WriteRecord& o) {
                              return o.side == t.side && o.order < t.order && o.step >= window_start &&
                                     o.sha256 == w.sha256 && Fold(o.path) == Fold(w.path);
                            });
      const bool after_it = t.step == w.step && t.order > w.order;
      if (wrote_it || after_it) return t.paths[1] + w.path.substr(t.paths[0].size());
    }
    return std::nullopt;
  }
  // Whether a change after the write, of its side or of a later step,
  // touched the path.
  bool TouchedAfter(const WriteRecord& w, const std::string& path) const {
    for (const Touch& u : touches_) {
      if (u.order <= w.order || (u.side != w.side && u.step == w.step)) continue;
      for (const std::string& p : u.paths) {
        if (Related(p, path)) return true;
      }
    }
    return false;
  }
  // A content given its name back that is an earlier version of the file,
  // while the other side moved the file (or a folder above it) after it
  // was set aside: the store's version is the very content, and the move
  // may rightly carry the file given back along to its new place. A move
  // made later in the same step is as concurrent with the giving back as
  // one made before it (the core may see both sides' changes at once).
  bool MovedAlong(const WriteRecord& w) const {
    if (w.set_aside_order < 0 || FirstWriteOfContent(w) < 0) return false;
    for (const Touch& t : touches_) {
      if (t.side == w.side || !t.removes || t.paths.size() != 2 || t.order <= w.set_aside_order ||
          (t.order >= w.order && t.step != w.step)) {
        continue;
      }
      if (Related(t.paths[0], w.set_aside_from)) return true;
    }
    return false;
  }
  // The order of the first earlier write of the same content, or -1.
  int FirstWriteOfContent(const WriteRecord& w) const {
    for (const WriteRecord& o : writes_) {
      if (o.sha256 == w.sha256 && o.order < w.order) return o.order;
    }
    return -1;
  }
  // The step of the last quiet moment before the changes of a step (that
  // step itself included), 0 when none. A step that waits for quiet does so
  // first, so its own changes (the full sync's remote write) come after its
  // quiet moment: records of that step and later ones are "since" it.
  int LastQuietAtOrBefore(int step) const {
    int out = 0;
    for (int q : quiet_steps_) {
      if (q <= step) out = std::max(out, q);
    }
    return out;
  }
  int FaultsMatched() const {
    int n = faults_matched_;
    for (const FaultInfo& f : h_.emulator().Faults()) n += f.matched;
    return n;
  }
  void ClearFaults() {
    for (const FaultInfo& f : h_.emulator().Faults()) faults_matched_ += f.matched;
    h_.emulator().ClearFaults();
  }

  // --- local operations (this device, in the volume's folder) ---

  std::string Local(const std::string& rel) const { return root_ + "/" + rel; }

  // The path as a file system that ignores letter case (the product's own
  // platform) finds it: each segment names the existing entry that differs
  // from it only in letter case, if there is one.
  std::string ResolveLocal(const std::string& rel) const {
    std::string out;
    size_t start = 0;
    while (start <= rel.size()) {
      size_t end = rel.find('/', start);
      if (end == std::string::npos) end = rel.size();
      std::string seg = rel.substr(start, end - start);
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(Local(Join(out, seg)), ec))) {
        for (const auto& e : fs::directory_iterator(out.empty() ? root_ : Local(out), ec)) {
          const std::string name = e.path().filename().string();
          if (Fold(name) == Fold(seg) && !(out.empty() && name == ".orvel-drive")) {
            seg = name;
            break;
          }
        }
      }
      out = Join(out, seg);
      start = end + 1;
    }
    return out;
  }
  // The same against the volume's tree in the store.
  std::string ResolveRemote(const std::string& path) {
    auto tree = h_.emulator().Tree(kRandomVolume);
    if (!tree.ok()) return path;
    std::string out;
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      std::string seg = path.substr(start, end - start);
      if (!tree->count(Join(out, seg))) {
        for (const auto& [p, node] : *tree) {
          if (Parent(p) == out && Fold(Base(p)) == Fold(seg)) {
            seg = Base(p);
            break;
          }
        }
      }
      out = Join(out, seg);
      start = end + 1;
    }
    return out;
  }

  // Puts the content in place in one step, as editors save. The path it
  // wrote, in `written`: resolved once, as the core may rename a folder of
  // it meanwhile.
  base::Error PutLocal(const std::string& planned, const std::string& content, std::string& written) {
    const std::string rel = ResolveLocal(planned);
    written = rel;
    BASE_RETURN_IF_ERROR(platform::fsops::MkdirAll(fs::path(Local(rel)).parent_path().string()));
    const std::string tmp = stage_ + "/w" + std::to_string(staged_++);
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << content;
      out.close();
      if (!out) return base::NewError("stage write failed");
    }
    std::error_code ec;
    if (fs::is_directory(Local(rel), ec)) {
      fs::remove(tmp, ec);
      return base::NewError("a folder stands there");
    }
    if (::rename(tmp.c_str(), Local(rel).c_str()) != 0) {
      const int err = errno;
      fs::remove(tmp, ec);
      return base::ErrnoError("rename", err);
    }
    return nullptr;
  }

  bool LocalWrite() {
    const std::string path = WriteTarget();
    model_.Put(path, false);
    LocalWriteOf(path, Content());
    return true;
  }
  bool LocalWriteOf(const std::string& path, const std::string& content) {
    const std::optional<std::string> before = ReadLocal(ResolveLocal(path));
    std::string written;
    if (base::Error err = PutLocal(path, content, written)) {
      Skipped("local write " + path, err.text());
      return false;
    }
    Wrote('L', written, content);
    if (before) writes_.back().replaced = base::Sha256Hex(*before);
    return true;
  }

  bool LocalMkdir() {
    const std::string path = NewDirPath();
    model_.Put(path, true);
    if (base::Error err = platform::fsops::MkdirAll(Local(ResolveLocal(path)))) {
      Skipped("local mkdir " + path, err.text());
    } else {
      Touched('L', false, {}, "made folder " + path);
    }
    return true;
  }

  void LocalMove(const std::string& planned_from, const std::string& planned_to, const std::string& what,
                 bool case_only = false) {
    model_.Move(planned_from, planned_to);
    const std::string from = ResolveLocal(planned_from);
    const std::string to =
        case_only ? FlipCase(from) : Join(ResolveLocal(Parent(planned_to)), Base(planned_to));
    base::Error err = platform::fsops::MkdirAll(fs::path(Local(to)).parent_path().string());
    if (!err) err = platform::fsops::RenamePathNoReplace(Local(from), Local(to));
    if (err) {
      Skipped(what + " " + from + " -> " + to, err.text());
    } else {
      Touched('L', true, {from, to}, what + " " + from + " -> " + to);
    }
  }

  bool LocalMoveFile() {
    auto from = AnyFile();
    if (!from) return LocalWrite();
    LocalMove(*from, MoveTarget(*from, false), "moved file");
    return true;
  }
  bool LocalMoveFolder() {
    auto from = AnyDir();
    if (!from) return LocalMkdir();
    LocalMove(*from, MoveTarget(*from, true), "moved folder");
    return true;
  }
  bool LocalCaseRename() {
    auto all = model_.Files();
    for (const std::string& d : model_.Dirs()) all.push_back(d);
    if (all.empty()) return LocalWrite();
    const std::string from = PickOf(all);
    LocalMove(from, FlipCase(from), "renamed (letter case)", true);
    return true;
  }

  bool LocalDelete() {
    std::optional<std::string> path = Chance(70) ? AnyFile() : AnyDir();
    if (!path) return LocalWrite();
    model_.Remove(*path);
    const std::string rel = ResolveLocal(*path);
    // A folder leaves the tree in one step (moved out of it), then goes.
    const std::string out = stage_ + "/d" + std::to_string(staged_++);
    if (::rename(Local(rel).c_str(), out.c_str()) != 0) {
      Skipped("local delete " + rel, std::strerror(errno));
      return true;
    }
    std::error_code ec;
    fs::remove_all(out, ec);
    Touched('L', true, {rel}, "deleted " + rel);
    return true;
  }

  // --- bursts ---

  // Writes the content where the file stands, in a few pieces with pauses
  // between them, as programs that stream into their file do: the core may
  // read any prefix of it on the way. A prefix may rightly be kept (in a
  // conflict copy); the whole content must end up at its path or in one.
  bool LocalWriteInPlace() {
    const std::string path = WriteTarget();
    model_.Put(path, false);
    const std::string content = Content();
    std::vector<int> pauses(static_cast<size_t>(Uniform(1, 4)));
    for (int& ms : pauses) ms = Uniform(0, 300);
    const std::string rel = ResolveLocal(path);
    base::Error err = platform::fsops::MkdirAll(fs::path(Local(rel)).parent_path().string());
    std::error_code ec;
    if (!err && fs::is_directory(Local(rel), ec)) err = base::NewError("a folder stands there");
    const int fd = err ? -1 : ::open(Local(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (!err && fd < 0) err = base::ErrnoError("open", errno);
    if (err) {
      Skipped("local write in place " + path, err.text());
      return true;
    }
    transient_.insert(base::Sha256Hex(""));
    const size_t pieces = pauses.size() + 1;
    base::FdWriter out(fd);
    size_t done = 0;
    for (size_t i = 0; i < pieces && !err; ++i) {
      const size_t end = content.size() * (i + 1) / pieces;
      err = out.Write(std::string_view(content).substr(done, end - done));
      done = end;
      transient_.insert(base::Sha256Hex(std::string_view(content).substr(0, done)));
      if (i < pauses.size()) std::this_thread::sleep_for(std::chrono::milliseconds(pauses[i]));
    }
    ::close(fd);
    if (err) {
      // What stands there is neither an earlier write nor this one.
      Touched('L', false, {rel}, "wrote part of " + rel + " in place: " + err.text());
      return true;
    }
    Wrote('L', rel, content);
    Log("  (in " + std::to_string(pieces) + " pieces)");
    return true;
  }

  // The paths a burst writes: a new folder's files (as a copy or an
  // unpacked archive brings them), or most of the time when there are
  // files enough, several of the existing ones.
  std::vector<std::string> BurstTargets() {
    std::vector<std::string> files = model_.Files();
    std::vector<std::string> out;
    if (files.size() < 4 || Chance(60)) {
      const std::string dir = NewDirPath();
      const int n = mode_.big && Chance(35) ? Uniform(150, 700) : Uniform(5, 24);
      for (int i = 0; i < n; ++i) out.push_back(Join(dir, "f" + std::to_string(i) + (i % 3 ? ".txt" : ".md")));
    } else {
      std::shuffle(files.begin(), files.end(), rng_);
      files.resize(std::min<size_t>(files.size(), static_cast<size_t>(Uniform(3, 10))));
      out = files;
    }
    for (const std::string& p : out) model_.Put(p, false);
    return out;
  }
  bool LocalBurst() {
    const std::vector<std::string> paths = BurstTargets();
    Log("local burst of " + std::to_string(paths.size()) + " writes");
    for (const std::string& path : paths) LocalWriteOf(path, SmallContent());
    return true;
  }
  bool RemoteBurst() {
    const std::vector<std::string> paths = BurstTargets();
    Log("remote burst of " + std::to_string(paths.size()) + " writes");
    for (const std::string& path : paths) RemoteWriteOf(path, SmallContent());
    return true;
  }

  // A folder removed entry by entry where it stands (as rm -r does), not
  // taken out of the tree first. Whatever the core puts in it meanwhile
  // may stop the removal halfway.
  bool LocalRemoveInPlace() {
    auto dir = AnyDir();
    if (!dir) return LocalBurst();
    model_.Remove(*dir);
    const std::string rel = ResolveLocal(*dir);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(Local(rel), ec))) {
      Skipped("local remove in place " + rel, "nothing there");
      return true;
    }
    fs::remove_all(Local(rel), ec);
    Touched('L', true, {rel}, "removed in place " + rel + (ec ? " (stopped: " + ec.message() + ")" : ""));
    return true;
  }

  // --- litter ---

  // A name that the core leaves out of sync, next to a file named `base`
  // (here, sometimes one that is not UTF-8).
  std::string LitterName(const std::string& base, bool here = false) {
    switch (Uniform(0, here ? 9 : 8)) {
      case 0: return ".DS_Store";
      case 1: return Chance(50) ? "Thumbs.db" : "desktop.ini";
      case 2: return "~$" + base;
      case 3: return ".~lock." + base + "#";
      case 4: return "." + base + ".swp";
      case 5: return base + "~";
      case 6: return base + ".crdownload";
      case 7: return base + ".part";
      case 8: return base + ".tmp";
      default: return "\xc9t\xe9-" + base;
    }
  }
  // The litter files in the folder now (not in system folders), sorted.
  std::vector<std::string> LocalLitterFiles() {
    auto tree = ReadLocalShape(root_);
    return tree.ok() ? LitterFilesOf(*tree) : std::vector<std::string>{};
  }
  // Where a litter file at `from` goes when it is given a name that syncs:
  // a planned file in its folder, or nullopt (logged) when that is taken.
  std::optional<std::string> PromotionTarget(const std::string& from, const std::string& what) {
    const std::string planned = Join(Parent(from), PickOf(kFileNames));
    if (model_.Taken(planned)) {
      Skipped(what + " " + from, planned + " is taken");
      return std::nullopt;
    }
    model_.Put(planned, false);
    return Join(Parent(from), Base(planned));
  }
  // Writes one file where it stands, in one to three pieces with short
  // pauses (as a program writes its temporary or its new file); the core
  // may read any prefix of it on the way.
  base::Error WriteHere(const std::string& rel, const std::string& content, int flags) {
    const int fd = ::open(Local(rel).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0) return base::ErrnoError("open", errno);
    transient_.insert(base::Sha256Hex(""));
    const size_t pieces = static_cast<size_t>(Uniform(1, 3));
    base::FdWriter out(fd);
    base::Error err;
    size_t done = 0;
    for (size_t i = 0; i < pieces && !err; ++i) {
      const size_t end = content.size() * (i + 1) / pieces;
      err = out.Write(std::string_view(content).substr(done, end - done));
      done = end;
      transient_.insert(base::Sha256Hex(std::string_view(content).substr(0, done)));
      if (i + 1 < pieces) std::this_thread::sleep_for(std::chrono::milliseconds(Uniform(0, 200)));
    }
    ::close(fd);
    return err;
  }

  // This device leaves a litter file in a folder (sometimes in a system
  // folder there), or removes one it left.
  bool LocalLitter() {
    const std::vector<std::string> existing = LocalLitterFiles();
    if (!existing.empty() && Chance(30)) {
      const std::string rel = PickOf(existing);
      std::error_code ec;
      fs::remove(Local(rel), ec);
      Log("L removed litter " + rel + (ec ? " (" + ec.message() + ")" : ""));
      return true;
    }
    std::vector<std::string> dirs = model_.Dirs();
    dirs.push_back("");
    const std::string dir = ResolveLocal(PickOf(dirs));
    std::string rel = Join(dir, LitterName(PickOf(kFileNames), /*here=*/true));
    if (Chance(15)) rel = Join(Join(dir, Chance(50) ? ".Trashes" : ".TemporaryItems"), PickOf(kFileNames));
    const std::string content = SmallContent();
    std::error_code ec;
    if (!dir.empty() && !fs::is_directory(fs::symlink_status(Local(dir), ec))) {
      Skipped("local litter " + rel, "its folder is not there");
      return true;
    }
    base::Error err = platform::fsops::MkdirAll(fs::path(Local(rel)).parent_path().string());
    if (!err) err = WriteHere(rel, content, O_TRUNC);
    if (err) {
      Skipped("local litter " + rel, err.text());
      return true;
    }
    local_litter_.insert(base::Sha256Hex(content));
    Log("L left litter " + rel);
    return true;
  }

  // The other device's litter reaches the store (an upload by a client
  // that does not keep it out).
  bool RemoteLitter() {
    std::vector<std::string> dirs = model_.Dirs();
    dirs.push_back("");
    const std::string path = Join(ResolveRemote(PickOf(dirs)), LitterName(PickOf(kFileNames)));
    const std::string content = SmallContent();
    if (auto clash = RemoteClash(path, false)) {
      Skipped("remote litter " + path, *clash);
      return true;
    }
    if (auto r = h_.emulator().WriteFile(kRandomVolume, path, content); !r.ok()) {
      Skipped("remote litter " + path, r.error().text());
      return true;
    }
    remote_litter_.insert(base::Sha256Hex(content));
    Log("R left litter " + path);
    return true;
  }

  // Saves as office programs and browsers do: the new content goes into a
  // temporary next to the file, which then takes the file's place.
  bool SaveThroughTemporary() {
    const std::string path = WriteTarget();
    model_.Put(path, false);
    const std::string content = Content();
    const std::string rel = ResolveLocal(path);
    const std::string base = Base(rel);
    std::string tmp;
    switch (Uniform(0, 3)) {
      case 0: tmp = base + ".tmp"; break;
      case 1: tmp = "~WRL" + std::to_string(Uniform(1000, 9999)) + ".tmp"; break;
      case 2: tmp = base + ".crdownload"; break;
      default: tmp = base + ".part"; break;
    }
    tmp = Join(Parent(rel), tmp);
    std::error_code ec;
    base::Error err = platform::fsops::MkdirAll(fs::path(Local(rel)).parent_path().string());
    if (!err && fs::is_directory(Local(rel), ec)) err = base::NewError("a folder stands there");
    if (!err) err = WriteHere(tmp, content, O_TRUNC);
    if (!err) std::this_thread::sleep_for(std::chrono::milliseconds(Uniform(0, 300)));
    if (!err && ::rename(Local(tmp).c_str(), Local(rel).c_str()) != 0) err = base::ErrnoError("rename", errno);
    if (err) {
      fs::remove(Local(tmp), ec);
      Skipped("save of " + rel + " through " + tmp, err.text());
      return true;
    }
    Wrote('L', rel, content);
    Log("  (through " + tmp + ")");
    return true;
  }

  // Saves as editors that keep a backup do: the file is renamed to its
  // backup name, the new content is written at the file's name, and the
  // backup stays or goes a little later.
  bool SaveKeepingBackup() {
    auto path = AnyFile();
    if (!path) return SaveThroughTemporary();
    const std::string content = Content();
    const bool drop_backup = Chance(50);
    const int pause = Uniform(0, 1500);
    const std::string rel = ResolveLocal(*path);
    const std::string backup = rel + "~";
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(Local(rel), ec))) {
      Skipped("save of " + rel + " keeping a backup", "no file there");
      return true;
    }
    if (::rename(Local(rel).c_str(), Local(backup).c_str()) != 0) {
      Skipped("save of " + rel + " keeping a backup", std::strerror(errno));
      return true;
    }
    Touched('L', true, {rel}, "renamed " + rel + " to its backup " + backup);
    if (base::Error err = WriteHere(rel, content, O_EXCL)) {
      Touched('L', false, {rel}, "wrote part of " + rel + ": " + err.text());
    } else {
      Wrote('L', rel, content);
    }
    if (drop_backup) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause));
      fs::remove(Local(backup), ec);
      Log("L removed the backup " + backup);
    }
    return true;
  }

  // A file renamed to a name that is left out of sync (as a download
  // restarted, or a file set aside), or a litter file given a name that
  // syncs (as a finished download is).
  bool RenameLitter() {
    const std::vector<std::string> litter = LocalLitterFiles();
    auto file = AnyFile();
    if (!litter.empty() && (!file || Chance(50))) {
      const std::string from = PickOf(litter);
      const auto target = PromotionTarget(from, "rename of litter");
      if (!target) return true;
      const std::string& to = *target;
      std::ifstream in(Local(from), std::ios::binary);
      const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (base::Error err = platform::fsops::RenamePathNoReplace(Local(from), Local(to))) {
        Skipped("rename of litter " + from + " -> " + to, err.text());
        return true;
      }
      promoted_.insert(base::Sha256Hex(content));
      Wrote('L', to, content);
      Restored('L', from);
      Log("  (renamed from the litter " + from + ")");
      return true;
    }
    if (!file) return LocalLitter();
    model_.Remove(*file);
    const std::string rel = ResolveLocal(*file);
    const std::string to = rel + PickOf(kLocalLitterSuffixes);
    if (base::Error err = platform::fsops::RenamePathNoReplace(Local(rel), Local(to))) {
      Skipped("rename to litter " + rel + " -> " + to, err.text());
    } else {
      set_aside_at_[{'L', to}] = {rel, static_cast<int>(touches_.size())};
      Touched('L', true, {rel}, "renamed " + rel + " to the litter " + to);
    }
    return true;
  }

  // The same by another device, in the store.
  bool RemoteRenameLitter() {
    auto tree = h_.emulator().Tree(kRandomVolume);
    const std::vector<std::string> litter = tree.ok() ? LitterFilesOf(*tree) : std::vector<std::string>{};
    auto file = AnyFile();
    if (!litter.empty() && (!file || Chance(50))) {
      const std::string from = PickOf(litter);
      const auto target = PromotionTarget(from, "remote rename of litter");
      if (!target) return true;
      const std::string& to = *target;
      auto content = h_.emulator().ReadFile(kRandomVolume, from);
      if (!content.ok()) {
        Skipped("remote rename of litter " + from, content.error().text());
        return true;
      }
      if (auto clash = RemoteClash(to, false)) {
        Skipped("remote rename of litter " + from + " -> " + to, *clash);
      } else if (base::Error err = h_.emulator().Rename(kRandomVolume, from, to)) {
        Skipped("remote rename of litter " + from + " -> " + to, err.text());
      } else {
        promoted_.insert(base::Sha256Hex(*content));
        Wrote('R', to, *content);
        Restored('R', from);
        Log("  (renamed from the litter " + from + ")");
      }
      return true;
    }
    if (!file) return RemoteLitter();
    model_.Remove(*file);
    const std::string from = ResolveRemote(*file);
    const std::string to = from + PickOf(kLitterSuffixes);
    auto content = h_.emulator().ReadFile(kRandomVolume, from);
    if (!content.ok()) {
      Skipped("remote rename to litter " + from, content.error().text());
    } else if (base::Error err = h_.emulator().Rename(kRandomVolume, from, to)) {
      Skipped("remote rename to litter " + from + " -> " + to, err.text());
    } else {
      set_aside_.insert(base::Sha256Hex(*content));
      set_aside_at_[{'R', to}] = {from, static_cast<int>(touches_.size())};
      Touched('R', true, {from}, "renamed " + from + " to the litter " + to);
    }
    return true;
  }

  // What the litter mode adds to the final check: no litter of either side
  // reached the other, nor a conflict copy.
  std::string CheckLitter(const Tree& local, const std::multiset<std::string>& copies) {
    std::string out;
    for (const auto& [path, node] : local) {
      if (!node.dir && remote_litter_.count(node.sha256) && !promoted_.count(node.sha256)) {
        out += path + " holds litter of the other device\n";
      }
    }
    auto remote = h_.emulator().Tree(kRandomVolume);
    if (!remote.ok()) return out + remote.error().text() + "\n";
    for (const auto& [path, e] : *remote) {
      if (e.dir) continue;
      if (IsLitter(path) && !remote_litter_.count(e.sha256) && !set_aside_.count(e.sha256)) {
        out += "the store holds this device's " + path + "\n";
      }
      if (local_litter_.count(e.sha256) && !promoted_.count(e.sha256)) {
        out += "the store holds this device's litter at " + path + "\n";
      }
    }
    for (const std::string& sum : copies) {
      if (!promoted_.count(sum) && (remote_litter_.count(sum) || local_litter_.count(sum))) {
        out += "a conflict copy holds litter (" + sum.substr(0, 12) + ")\n";
      }
    }
    return out;
  }

  // --- copies ---

  // Programs copy files, and tools move them as a copy and a delete; many
  // files hold the same content, empty ones most of all. The core's move
  // detection and its own-write checks go by content, so the same content
  // at several paths must not make it mistake one file for another.

  // A path for a copy of `from`: mostly a new one, sometimes another file.
  std::string CopyTarget(const std::string& from) {
    const std::string to = Chance(25) ? WriteTarget() : NewFilePath();
    return Fold(to) == Fold(from) ? NewFilePath() : to;
  }
  std::optional<std::string> ReadLocal(const std::string& rel) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(Local(rel), ec))) return std::nullopt;
    std::ifstream in(Local(rel), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    if (!in) return std::nullopt;
    return out.str();
  }
  // What a file of one side holds there now, and the path it stands at;
  // nothing (the step logged as skipped) when there is no file to read.
  std::optional<std::pair<std::string, std::string>> SourceOf(char side, const std::string& planned,
                                                              const std::string& what) {
    const std::string path = side == 'L' ? ResolveLocal(planned) : ResolveRemote(planned);
    if (side == 'L') {
      if (auto content = ReadLocal(path)) return std::make_pair(path, std::move(*content));
      Skipped(what + " " + path, "no file to read");
      return std::nullopt;
    }
    auto content = h_.emulator().ReadFile(kRandomVolume, path);
    if (content.ok()) return std::make_pair(path, std::move(*content));
    Skipped(what + " " + path, content.error().text());
    return std::nullopt;
  }
  bool WriteOf(char side, const std::string& path, std::string content) {
    return side == 'L' ? LocalWriteOf(path, content) : RemoteWriteOf(path, std::move(content));
  }
  // Whether the side's file at the path holds the content already: writing
  // it again changes nothing, so it is no write of its own to look for.
  bool HoldsAlready(char side, const std::string& planned, const std::string& content) {
    std::optional<std::string> now;
    if (side == 'L') {
      now = ReadLocal(ResolveLocal(planned));
    } else if (auto r = h_.emulator().ReadFile(kRandomVolume, ResolveRemote(planned)); r.ok()) {
      now = std::move(*r);
    }
    if (!now || *now != content) return false;
    Skipped("write " + planned, "it holds that content already");
    return true;
  }
  // A side copies one of its files.
  bool CopyOn(char side) {
    auto from = AnyFile();
    if (!from) return side == 'L' ? LocalWrite() : RemoteWrite();
    const std::string to = CopyTarget(*from);
    model_.Put(to, false);
    auto source = SourceOf(side, *from, "copy");
    if (source && !HoldsAlready(side, to, source->second) && WriteOf(side, to, source->second)) {
      Log("  (a copy of " + source->first + ")");
    }
    return true;
  }
  // A side moves one of its files as a copy followed by a delete of the
  // source.
  bool MoveByCopyOn(char side) {
    auto from = AnyFile();
    if (!from) return side == 'L' ? LocalWrite() : RemoteWrite();
    const std::string to = MoveTarget(*from, false);
    model_.Move(*from, to);
    auto source = SourceOf(side, *from, "move by copy");
    if (!source || !WriteOf(side, to, source->second)) return true;
    const std::string& path = source->first;
    base::Error err;
    if (side == 'L') {
      if (::unlink(Local(path).c_str()) != 0) err = base::ErrnoError("unlink", errno);
    } else {
      err = h_.emulator().Delete(kRandomVolume, path);
    }
    if (err) {
      Skipped("delete " + path, err.text());
    } else {
      if (!writes_.empty() && writes_.back().side == side && writes_.back().path == to) writes_.back().moved_from = path;
      Touched(side, true, {path}, "deleted " + path + " (moved by copy)");
    }
    return true;
  }
  bool LocalCopy() { return CopyOn('L'); }
  bool RemoteCopy() { return CopyOn('R'); }
  bool LocalMoveByCopy() { return MoveByCopyOn('L'); }
  bool RemoteMoveByCopy() { return MoveByCopyOn('R'); }
  // Either side writes an empty file.
  bool EmptyFile() {
    const std::string path = WriteTarget();
    model_.Put(path, false);
    const char side = Chance(60) ? 'L' : 'R';
    if (!HoldsAlready(side, path, "")) WriteOf(side, path, "");
    return true;
  }
  // Either side writes one new content at two paths.
  bool OneContentTwice() {
    const char side = Chance(50) ? 'L' : 'R';
    const std::string first = WriteTarget();
    model_.Put(first, false);
    const std::string second = NewFilePath();
    model_.Put(second, false);
    const std::string content = Content();
    for (const std::string& path : {first, second}) WriteOf(side, path, content);
    return true;
  }

  // --- remote operations (another device, through the emulator) ---

  // What keeps a remote node of that kind from being made at the path: a
  // file above it, or a node of the other kind at it.
  std::optional<std::string> RemoteClash(const std::string& path, bool dir) {
    auto tree = h_.emulator().Tree(kRandomVolume);
    if (!tree.ok()) return tree.error().text();
    for (std::string up = Parent(path); !up.empty(); up = Parent(up)) {
      auto it = tree->find(up);
      if (it != tree->end() && !it->second.dir) return "a file stands at " + up;
    }
    auto it = tree->find(path);
    if (it != tree->end() && it->second.dir != dir) return "a node of the other kind stands there";
    return std::nullopt;
  }

  bool RemoteWrite() {
    const std::string path = WriteTarget();
    model_.Put(path, false);
    std::string content = Content();
    RemoteWriteOf(path, std::move(content));
    return true;
  }
  bool RemoteWriteOf(const std::string& planned, std::string content) {
    const std::string path = ResolveRemote(planned);
    if (auto clash = RemoteClash(path, false)) {
      Skipped("remote write " + path, *clash);
      return false;
    }
    const std::string copy = content;
    auto before = h_.emulator().ReadFile(kRandomVolume, path);
    auto r = h_.emulator().WriteFile(kRandomVolume, path, std::move(content));
    if (!r.ok()) {
      Skipped("remote write " + path, r.error().text());
      return false;
    }
    Wrote('R', path, copy);
    if (before.ok()) writes_.back().replaced = base::Sha256Hex(*before);
    return true;
  }

  bool RemoteMkdir() {
    const std::string planned = NewDirPath();
    model_.Put(planned, true);
    const std::string path = ResolveRemote(planned);
    if (auto clash = RemoteClash(path, true)) {
      Skipped("remote mkdir " + path, *clash);
    } else if (base::Error err = h_.emulator().MakeFolder(kRandomVolume, path)) {
      Skipped("remote mkdir " + path, err.text());
    } else {
      Touched('R', false, {}, "made folder " + path);
    }
    return true;
  }

  void RemoteMove(const std::string& planned_from, const std::string& planned_to, const std::string& what,
                  bool case_only = false) {
    model_.Move(planned_from, planned_to);
    const std::string from = ResolveRemote(planned_from);
    const std::string to =
        case_only ? FlipCase(from) : Join(ResolveRemote(Parent(planned_to)), Base(planned_to));
    auto tree = h_.emulator().Tree(kRandomVolume);
    const bool dir = tree.ok() && tree->count(from) && tree->at(from).dir;
    if (auto clash = RemoteClash(to, dir)) {
      Skipped(what + " " + from + " -> " + to, *clash);
    } else if (base::Error err = h_.emulator().Rename(kRandomVolume, from, to)) {
      Skipped(what + " " + from + " -> " + to, err.text());
    } else {
      Touched('R', true, {from, to}, what + " " + from + " -> " + to);
    }
  }
  bool RemoteMoveFile() {
    auto from = AnyFile();
    if (!from) return RemoteWrite();
    RemoteMove(*from, MoveTarget(*from, false), "moved file");
    return true;
  }
  bool RemoteMoveFolder() {
    auto from = AnyDir();
    if (!from) return RemoteMkdir();
    RemoteMove(*from, MoveTarget(*from, true), "moved folder");
    return true;
  }
  bool RemoteCaseRename() {
    auto all = model_.Files();
    for (const std::string& d : model_.Dirs()) all.push_back(d);
    if (all.empty()) return RemoteWrite();
    const std::string from = PickOf(all);
    RemoteMove(from, FlipCase(from), "renamed (letter case)", true);
    return true;
  }
  bool RemoteDelete() {
    std::optional<std::string> path = Chance(70) ? AnyFile() : AnyDir();
    if (!path) return RemoteWrite();
    model_.Remove(*path);
    const std::string target = ResolveRemote(*path);
    const auto took = StoreFilesAtOrBelow(target);
    if (base::Error err = h_.emulator().Delete(kRandomVolume, target)) {
      Skipped("remote delete " + target, err.text());
    } else {
      Touched('R', true, {target}, "deleted " + target);
      touches_.back().took = took;
    }
    return true;
  }

  // --- faults, the core's life, waits ---

  bool Fault() {
    fakehttp::Rule r;
    r.from = Uniform(1, 3);
    r.times = Uniform(1, 3);
    std::string service = "zorb", what;
    switch (Uniform(0, 6)) {
      case 0:
        r.method = Chance(50) ? "PUT" : "GET";
        r.status = Chance(50) ? 500 : 503;
        what = r.method + " answered " + std::to_string(*r.status);
        break;
      case 1:
        r.method = Chance(50) ? "PUT" : "GET";
        r.reset_at_once = true;
        what = r.method + " reset";
        break;
      case 2:
        r.method = "GET";
        r.reset_after = static_cast<uint64_t>(Uniform(0, 4096));
        what = "GET body cut after " + std::to_string(*r.reset_after) + " bytes";
        break;
      case 3:
        r.after_body = fakehttp::Delay::For(std::chrono::milliseconds(Uniform(100, 1500)));
        what = "answers delayed";
        break;
      case 4:
        r.method = "GET";
        r.slow_chunk = static_cast<size_t>(Uniform(512, 16384));
        r.slow_interval = std::chrono::milliseconds(Uniform(1, 20));
        what = "slow GET bodies";
        break;
      case 5:
        service = "backend";
        r.pattern = "/v1/drive/sync/changes/.*";
        r.status = 503;
        what = "change feed answered 503";
        break;
      default:
        service = "backend";
        r.reset_at_once = true;
        what = "backend requests reset";
        break;
    }
    auto f = h_.emulator().AddFault(service, std::move(r));
    Log("fault on " + service + ": " + what + (f.ok() ? "" : " (refused: " + f.error().text() + ")"));
    return true;
  }

  bool Restart(bool kill) {
    if (base::Error err = h_.RestartCore(kill)) return Fail("restart of the core: " + err.text());
    Log(kill ? "core killed and started again" : "core stopped and started again");
    return true;
  }
  bool Kill() { return Restart(true); }

  // The changes of either side that a compound step makes while the core
  // cannot take them in as they come (down, switched off, held by the
  // server's policy): the mode's tree changes, no faults or restarts.
  std::vector<Kind> Changes() const {
    static const std::vector<Kind> plain_changes = {
        {"local write", 6, &RandomRun::LocalWrite},
        {"remote write", 5, &RandomRun::RemoteWrite},
        {"local mkdir", 1, &RandomRun::LocalMkdir},
        {"remote mkdir", 1, &RandomRun::RemoteMkdir},
        {"local move file", 3, &RandomRun::LocalMoveFile},
        {"remote move file", 2, &RandomRun::RemoteMoveFile},
        {"local move folder", 2, &RandomRun::LocalMoveFolder},
        {"remote move folder", 2, &RandomRun::RemoteMoveFolder},
        {"local delete", 2, &RandomRun::LocalDelete},
        {"remote delete", 2, &RandomRun::RemoteDelete},
        {"local case rename", 1, &RandomRun::LocalCaseRename},
        {"remote case rename", 1, &RandomRun::RemoteCaseRename},
    };
    static const std::vector<Kind> burst_changes = {{"local write in place", 2, &RandomRun::LocalWriteInPlace},
                                                    {"local burst", 1, &RandomRun::LocalBurst},
                                                    {"remote burst", 1, &RandomRun::RemoteBurst},
                                                    {"local remove in place", 1, &RandomRun::LocalRemoveInPlace}};
    static const std::vector<Kind> litter_changes = {{"local litter", 2, &RandomRun::LocalLitter},
                                                     {"remote litter", 1, &RandomRun::RemoteLitter},
                                                     {"save through a temporary", 2, &RandomRun::SaveThroughTemporary},
                                                     {"save keeping a backup", 2, &RandomRun::SaveKeepingBackup},
                                                     {"rename to or from litter", 1, &RandomRun::RenameLitter},
                                                     {"remote rename to or from litter", 1,
                                                      &RandomRun::RemoteRenameLitter}};
    static const std::vector<Kind> copy_changes = {{"local copy", 2, &RandomRun::LocalCopy},
                                                   {"remote copy", 1, &RandomRun::RemoteCopy},
                                                   {"local move by copy", 1, &RandomRun::LocalMoveByCopy},
                                                   {"remote move by copy", 1, &RandomRun::RemoteMoveByCopy},
                                                   {"empty file", 1, &RandomRun::EmptyFile},
                                                   {"one content twice", 1, &RandomRun::OneContentTwice}};
    std::vector<Kind> changes = plain_changes;
    if (mode_.bursts) changes = Joined(changes, burst_changes);
    if (mode_.litter) changes = Joined(changes, litter_changes);
    if (mode_.copies) changes = Joined(changes, copy_changes);
    return changes;
  }

  // The core goes away (stopped or killed), or sync of the volume is
  // switched off while the core runs on; both sides change the tree, and
  // the core starts again (or sync is switched on): what it finds comes
  // from its look at the folder and the change feed after the start, not
  // from events.
  bool ChangesWhileDown() {
    const std::vector<Kind>& changes = Changes();
    enum How { kKill, kStop, kSwitchOff };
    const How how = static_cast<How>(Uniform(0, 2));
    if (how == kKill) {
      h_.core().Kill();
      Log("core killed");
    } else if (how == kStop) {
      h_.core().Stop();
      Log("core stopped");
    } else {
      if (base::Error err = h_.SwitchVolumeSync(kRandomVolume, false)) return Fail(err.text());
      Log("sync of the volume switched off");
    }
    for (int n = Uniform(1, 5); n > 0; --n) {
      if (!Pick(changes)) return false;
    }
    if (how == kSwitchOff) {
      if (base::Error err = h_.SwitchVolumeSync(kRandomVolume, true)) return Fail(err.text());
      Log("sync of the volume switched on again");
    } else {
      if (base::Error err = h_.StartCore()) return Fail("start of the core: " + err.text());
      Log("core started again");
    }
    return true;
  }

  // The server's policy turns against the core for a while, and each
  // change waits until the core says it took it: all work paused, a size
  // limit that blocks some files, or the transfers of one direction
  // stopped. Both sides change the tree meanwhile; then the standard
  // policy comes back, and what waited goes on.
  bool PolicyChange() {
    base::json patch;
    const int how = Uniform(0, 2);
    switch (how) {
      case 0:
        patch = {{"client_enabled", false}};
        break;
      case 1:
        patch = {{"max_upload_file_size_bytes", Uniform(100, 3000)}};
        break;
      default: {
        const bool uploads = Chance(50);
        patch = {{uploads ? "max_upload_concurrency" : "max_download_concurrency", 0}};
      }
    }
    if (!ApplyPolicy(patch)) return false;
    // A size limit meets at least one write of this side (most writes of
    // the test are larger).
    if (how == 1 && !LocalWrite()) return false;
    const std::vector<Kind>& changes = Changes();
    for (int n = Uniform(1, 5); n > 0; --n) {
      if (!Pick(changes)) return false;
    }
    return ApplyPolicy({{"client_enabled", true},
                        {"max_upload_file_size_bytes", int64_t{1} << 30},
                        {"max_upload_concurrency", 3},
                        {"max_download_concurrency", 3}});
  }
  // Up to three planned files or folders of this side lose every
  // permission: the core can neither read nor list them, nor watch a
  // folder it had not watched yet (the test, as root, still reaches them).
  // Both sides change the tree meanwhile, and sometimes the core starts
  // again and meets them so at its start. A few seconds later everything
  // gets its permissions back, whatever the changes made of it.
  bool Lock() {
    std::vector<std::string> planned = model_.Files();
    for (std::string& d : model_.Dirs()) planned.push_back(std::move(d));
    if (planned.empty()) return LocalWrite();
    for (int n = Uniform(1, 3); n > 0; --n) {
      const std::string rel = ResolveLocal(PickOf(planned));
      const bool done = ::chmod(Local(rel).c_str(), 0) == 0;
      Log("locked " + rel + (done ? "" : " (missing)"));
    }
    if (Chance(30) && !Restart(Chance(50))) return false;
    const std::vector<Kind>& changes = Changes();
    for (int n = Uniform(1, 4); n > 0; --n) {
      if (!Pick(changes)) return false;
    }
    const int ms = Uniform(200, 5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    Log("unlocked " + std::to_string(UnlockAll()) + " entries after " + std::to_string(ms) + " ms more");
    return true;
  }
  // Gives every entry of the volume's folder without any permission the
  // usual ones back; how many.
  int UnlockAll() {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      struct stat st;
      if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode) || (st.st_mode & 07777) != 0) continue;
      if (::chmod(it->path().c_str(), S_ISDIR(st.st_mode) ? 0755 : 0644) == 0) ++n;
    }
    return n;
  }

  // The volume's storage quota runs out: the core's uploads fail with 507
  // and wait for their next try. Both sides change the tree meanwhile, at
  // least one write of this side among them; a few seconds later the quota
  // is lifted, well within the uploads' eight tries, and what waited goes
  // up.
  bool QuotaExhausted() {
    h_.emulator().SetUploadAllowed(kRandomVolume, false);
    Log("storage quota exhausted");
    if (!LocalWrite()) return false;
    const std::vector<Kind>& changes = Changes();
    for (int n = Uniform(1, 5); n > 0; --n) {
      if (!Pick(changes)) return false;
    }
    const int ms = Uniform(500, 6000);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    h_.emulator().SetUploadAllowed(kRandomVolume, true);
    Log("storage quota lifted after " + std::to_string(ms) + " ms more");
    return true;
  }
  // The server asks for a full resynchronisation once the system is quiet,
  // so that the feed holds nothing this device has not taken (a delete or
  // a move lost with the feed stays undone here, as the resynchronisation
  // is meant to be: it only brings the remote tree). Fault rules left over
  // go first, so that the new listing is not refused. A remote write makes
  // the core pull; the step ends once the volume has started over and
  // listed the tree, and the next steps meet the work it queued. A second
  // request within a minute waits out the worker recovery's delays, so the
  // wait is long.
  bool FullSync() {
    if (!Settle()) return false;
    ClearFaults();
    // The volume's next bootstrap logs its end after what the log holds now.
    const size_t from = h_.core().Log().size();
    const std::string line = "[bootstrap] done volume=" + std::to_string(kRandomVolume) + " ";
    auto resynced = [&] { return h_.core().Log().find(line, from) != std::string::npos; };
    h_.emulator().RequireFullSync(kRandomVolume);
    Log("the server asks for a full sync");
    if (!RemoteWrite()) return false;
    bool done = false;
    for (int wait = 0; wait < 4 && !done; ++wait) done = h_.WaitFor(resynced);
    if (!done) return Fail("the volume did not resynchronise");
    Log("the volume resynchronised");
    return true;
  }
  bool ApplyPolicy(base::json patch) {
    const std::string what = patch.dump();
    if (base::Error err = h_.ChangePolicy(std::move(patch))) return Fail(err.text());
    Log("policy " + what + " in force");
    return true;
  }

  bool Settle() {
    Log("wait for quiet");
    if (!h_.WaitForQuiet(kRandomVolume)) return Fail("the system did not become quiet");
    quiet_steps_.push_back(step_);
    return true;
  }

  bool Pause() {
    const int ms = Uniform(50, 800);
    Log("pause " + std::to_string(ms) + " ms");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
  }

  // Holds the store's next transfer of the path: an upload after its body,
  // a download after its first bytes.
  void Hold(const std::string& path, bool upload) {
    fakehttp::Rule r;
    r.method = upload ? "PUT" : "GET";
    const std::string key = Emulator::VolumePrefix(kRandomVolume) + (upload ? ResolveLocal(path) : ResolveRemote(path));
    r.pattern = RE2::QuoteMeta(re2::StringPiece(key.data(), key.size()));
    if (upload) {
      r.after_body = fakehttp::Delay::Hold();
    } else {
      r.stall_after = 4096;
      r.stall = fakehttp::Delay::Hold();
    }
    (void)h_.emulator().AddFault("zorb", std::move(r));
  }
  bool WaitHeld(const std::string& what) {
    const bool held = h_.emulator().zorb().http().WaitForHeld(1, kHeldLimit);
    Log(held ? what + " is held in flight" : what + " did not arrive in time; going on");
    return held;
  }
  // Writes content here at path with the store holding its upload after
  // the body: whether the upload arrived and is held (the hold stays set
  // either way, for the caller's Release), or nothing when the write
  // failed (skipped, the hold already released).
  std::optional<bool> WriteHeldUpload(const std::string& path, const std::string& content) {
    Hold(path, true);
    std::string written;
    if (base::Error err = PutLocal(path, content, written)) {
      Skipped("local write " + path, err.text());
      Release();
      return std::nullopt;
    }
    Wrote('L', written, content);
    return WaitHeld("the upload of " + path);
  }
  void Release() {
    h_.emulator().zorb().http().ReleaseHeld();
    ClearFaults();
  }

  bool EditDuringUpload() {
    const std::string path = WriteTarget();
    model_.Put(path, false);
    const std::string first = Content(256 << 10);
    const std::string second = Content();
    const std::optional<bool> held = WriteHeldUpload(path, first);
    if (!held) return true;
    if (*held) {
      std::string written;
      if (base::Error err = PutLocal(path, second, written)) {
        Skipped("local edit " + path, err.text());
      } else {
        Wrote('L', written, second);
      }
    }
    Release();
    return true;
  }

  bool EditDuringDownload() {
    const std::string path = WriteTarget();
    model_.Put(path, false);
    const std::string remote = Content(256 << 10);
    const std::string local = Content();
    Hold(path, false);
    if (!RemoteWriteOf(path, remote)) {
      Release();
      return true;
    }
    if (WaitHeld("the download of " + path)) {
      std::string written;
      if (base::Error err = PutLocal(path, local, written)) {
        Skipped("local edit " + path, err.text());
      } else {
        Wrote('L', written, local);
      }
    }
    Release();
    return true;
  }

  bool KillDuringUpload() {
    const std::string path = WriteTarget();
    model_.Put(path, false);
    const std::optional<bool> written = WriteHeldUpload(path, Content(256 << 10));
    if (!written) return true;
    const bool held = *written;
    if (held) {
      h_.core().Kill();
      Log("core killed with the upload in flight");
    }
    Release();
    if (held) {
      if (base::Error err = h_.core().Start()) return Fail("start of the core: " + err.text());
      Log("core started again");
    }
    return true;
  }

  // The core killed with the download of a file held in flight: part of
  // the file lies in the downloads folder, the ledger has the change queued.
  // Sometimes the file is written here while the core is down.
  bool KillDuringDownload() {
    const std::string path = WriteTarget();
    model_.Put(path, false);
    const std::string remote = Content(256 << 10);
    Hold(path, false);
    if (!RemoteWriteOf(path, remote)) {
      Release();
      return true;
    }
    const bool held = WaitHeld("the download of " + path);
    if (held) {
      h_.core().Kill();
      Log("core killed with the download in flight");
    }
    Release();
    if (!held) return true;
    if (Chance(40)) {
      const std::string local = Content();
      std::string written;
      if (base::Error err = PutLocal(path, local, written)) {
        Skipped("local edit " + path, err.text());
      } else {
        Wrote('L', written, local);
      }
    }
    if (base::Error err = h_.core().Start()) return Fail("start of the core: " + err.text());
    Log("core started again");
    return true;
  }

  // Changes of either side, then the core killed a moment later, while it
  // detects, queues, transfers or applies them, and started again.
  bool KillAmidChanges() {
    const std::vector<Kind>& changes = Changes();
    for (int n = Uniform(1, 3); n > 0; --n) {
      if (!Pick(changes)) return false;
    }
    const int ms = Uniform(0, 600);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (base::Error err = h_.RestartCore(true)) return Fail("restart of the core: " + err.text());
    Log("core killed " + std::to_string(ms) + " ms after the changes and started again");
    return true;
  }

  // The core asleep (SIGSTOP) past the end of its storage credential,
  // sometimes with a transfer of its own held in flight, while both sides
  // change the tree; then it wakes, and the held transfer is let go.
  bool SleepPastCredential() {
    bool held = false;
    if (Chance(50)) {
      const std::string path = WriteTarget();
      model_.Put(path, false);
      const std::optional<bool> written = WriteHeldUpload(path, Content(Uniform(1, 256) << 10));
      held = written.value_or(false);
      if (written && !held) Release();
    }
    const auto asleep = std::chrono::steady_clock::now();
    if (base::Error err = h_.core().Pause()) return Fail("pause of the core: " + err.text());
    Log("core asleep");
    const std::vector<Kind>& changes = Changes();
    for (int n = Uniform(1, 4); n > 0; --n) {
      if (!Pick(changes)) return false;
    }
    std::this_thread::sleep_until(asleep + kCredentialLifetime + std::chrono::seconds(2));
    if (held) Release();
    if (base::Error err = h_.core().Resume()) return Fail("wake of the core: " + err.text());
    Log(std::string("core awake past its credential's end") + (held ? ", the held upload let go" : ""));
    return true;
  }

  // The disk of the core's data folder (its ledger, its logs, the volume's
  // folder) fills up: what it holds now and at most 256 KiB more (none at
  // all three times in ten), so that downloads, conflict copies, folders
  // made there and the ledger's writes fail, as this side's own writes may,
  // while one to four changes of either side happen; 0.5 to 5 s later the
  // space comes back.
  bool DiskFull() {
    static const std::vector<Kind> changes = {
        {"remote write", 6, &RandomRun::RemoteWrite},
        {"remote move file", 2, &RandomRun::RemoteMoveFile},
        {"remote move folder", 2, &RandomRun::RemoteMoveFolder},
        {"remote delete", 2, &RandomRun::RemoteDelete},
        {"remote case rename", 1, &RandomRun::RemoteCaseRename},
        {"local write", 3, &RandomRun::LocalWrite},
        {"local move folder", 1, &RandomRun::LocalMoveFolder},
        {"local delete", 1, &RandomRun::LocalDelete},
        {"edit during download", 2, &RandomRun::EditDuringDownload},
        {"kill", 1, &RandomRun::Kill},
    };
    const uint64_t room = Chance(30) ? 0 : uint64_t(Uniform(1, 256)) << 10;
    if (base::Error err = h_.LimitDataDisk(room)) {
      Log("disk limit refused: " + err.text());
      return true;
    }
    Log("disk of the core's data full but for " + std::to_string(room) + " bytes");
    for (int n = Uniform(1, 4); n > 0; --n) {
      if (!Pick(changes)) return false;
    }
    const int ms = Uniform(500, 5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (base::Error err = h_.LimitDataDisk(std::nullopt)) return Fail(err.text());
    Log("disk space back after " + std::to_string(ms) + " ms more");
    // A core started while the disk was full ends at its start when it
    // cannot open its ledger; the desktop host would start it again.
    if (!h_.core().Alive()) {
      if (base::Error err = h_.core().Start()) return Fail("start of the core: " + err.text());
      Log("the core had ended while the disk was full; started again");
    }
    return true;
  }

  const uint64_t seed_;
  std::mt19937_64 rng_;
  Harness& h_;
  const std::string root_;
  const std::string stage_;
  const Mode mode_;
  int step_ = 0;
  int staged_ = 0;
  PlanModel model_;
  std::vector<WriteRecord> writes_;
  // Contents a file held on the way to a write (the prefixes of a write in
  // place): no write of their own, but no fault where they show up.
  std::set<std::string> transient_;
  // The contents of the litter of each side, of litter files that a side
  // gave a name that syncs, and of files that the other device gave a
  // litter name.
  std::set<std::string> local_litter_;
  std::set<std::string> remote_litter_;
  std::set<std::string> promoted_;
  std::set<std::string> set_aside_;
  std::map<std::pair<char, std::string>, SetAside> set_aside_at_;
  std::vector<Touch> touches_;
  std::vector<int> quiet_steps_;
  int faults_matched_ = 0;
  std::string log_;
  std::string failure_;
};

int StepsFor(uint64_t seed) {
  if (const char* env = std::getenv("ORVEL_E2E_STEPS"); env && *env) return std::atoi(env);
  return 20 + static_cast<int>(std::mt19937_64(seed ^ 0x5eed)() % 21);
}

// One seed on a fresh emulator and core.
void RunSeed(uint64_t seed, Mode mode) {
  SCOPED_TRACE(mode.Name() + "seed " + std::to_string(seed));
  // ORVEL_E2E_KEEP=DIR keeps each seed's emulator state and core data
  // (with the core's whole log) in DIR/seed-<n> for a look afterwards.
  HarnessOptions options{.core_binary = ORVELDRIVE_CORE_BIN};
  options.dir = KeptDir("seed-" + std::to_string(seed));
  // The core looks for a new policy every 10 s (the shortest interval).
  if (mode.policy) options.emulator.policy = {{"heartbeat_interval_seconds", 10}};
  options.core_obeys_permissions = mode.locks;
  if (mode.disk) {
    if (::geteuid() != 0) GTEST_SKIP() << "the disk mode mounts a file system: it needs root";
    options.data_disk_bytes = uint64_t{512} << 20;
    // A scan that the reconcile could not queue on the full disk waits for
    // its next run: every minute (the shortest interval), not every 15.
    options.emulator.policy["local_reconcile_interval_seconds"] = 60;
  }
  if (mode.creds) options.emulator.credential_lifetime = kCredentialLifetime;
  auto h = Harness::Start(std::move(options));
  ASSERT_TRUE(h.ok()) << h.error().text();
  if (mode.litter) (*h)->LeaveOut(IsLitter);
  auto root = (*h)->EnableVolume(kRandomVolume);
  ASSERT_TRUE(root.ok()) << root.error().text() << "\n" << (*h)->core().Log();
  RandomRun run(seed, **h, *root, mode);
  if (!run.Run(StepsFor(seed))) {
    ADD_FAILURE() << run.failure() << "\n" << run.Report() << (*h)->Explain(kRandomVolume);
    return;
  }
  const std::string problems = run.Check();
  EXPECT_EQ(problems, "") << run.Report() << (*h)->Explain(kRandomVolume);
}

std::string SeedsName(const ::testing::TestParamInfo<std::vector<uint64_t>>& info) {
  std::string name = "seeds";
  for (uint64_t seed : info.param) name += "_" + std::to_string(seed);
  return name;
}

class RandomSyncE2E : public ::testing::TestWithParam<std::vector<uint64_t>> {};

TEST_P(RandomSyncE2E, TreesAgreeAndNoWriteIsLost) {
  for (uint64_t seed : GetParam()) RunSeed(seed, {});
}

// The seeds CI runs, one per test so that they run side by side. Each
// passed every soak run here (under AddressSanitizer too); a seed that
// starts to fail points at a fault of the core, not of the seed.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomSyncE2E,
                         ::testing::Values(std::vector<uint64_t>{2}, std::vector<uint64_t>{4},
                                           std::vector<uint64_t>{8}, std::vector<uint64_t>{13},
                                           std::vector<uint64_t>{14}, std::vector<uint64_t>{18}),
                         SeedsName);

// The same in the offline mode.
class RandomOfflineSyncE2E : public ::testing::TestWithParam<std::vector<uint64_t>> {};

TEST_P(RandomOfflineSyncE2E, TreesAgreeAndNoWriteIsLost) {
  for (uint64_t seed : GetParam()) RunSeed(seed, {.offline = true});
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomOfflineSyncE2E,
                         ::testing::Values(std::vector<uint64_t>{1}, std::vector<uint64_t>{3},
                                           std::vector<uint64_t>{5}),
                         SeedsName);

// The same in the bursts mode.
class RandomBurstsSyncE2E : public ::testing::TestWithParam<std::vector<uint64_t>> {};

TEST_P(RandomBurstsSyncE2E, TreesAgreeAndNoWriteIsLost) {
  for (uint64_t seed : GetParam()) RunSeed(seed, {.bursts = true});
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomBurstsSyncE2E,
                         ::testing::Values(std::vector<uint64_t>{1}, std::vector<uint64_t>{2}),
                         SeedsName);

// The same in the litter mode.
class RandomLitterSyncE2E : public ::testing::TestWithParam<std::vector<uint64_t>> {};

TEST_P(RandomLitterSyncE2E, TreesAgreeAndNoWriteIsLost) {
  for (uint64_t seed : GetParam()) RunSeed(seed, {.litter = true});
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomLitterSyncE2E,
                         ::testing::Values(std::vector<uint64_t>{1}, std::vector<uint64_t>{2}),
                         SeedsName);

// The same in the copies mode.
class RandomCopiesSyncE2E : public ::testing::TestWithParam<std::vector<uint64_t>> {};

TEST_P(RandomCopiesSyncE2E, TreesAgreeAndNoWriteIsLost) {
  for (uint64_t seed : GetParam()) RunSeed(seed, {.copies = true});
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomCopiesSyncE2E,
                         ::testing::Values(std::vector<uint64_t>{1}, std::vector<uint64_t>{2}),
                         SeedsName);

// The same with big bursts: each of these seeds makes folders of hundreds
// of files.
class RandomBigSyncE2E : public ::testing::TestWithParam<std::vector<uint64_t>> {};

TEST_P(RandomBigSyncE2E, TreesAgreeAndNoWriteIsLost) {
  for (uint64_t seed : GetParam()) RunSeed(seed, {.bursts = true, .big = true});
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomBigSyncE2E,
                         ::testing::Values(std::vector<uint64_t>{24}, std::vector<uint64_t>{25}), SeedsName);

// The same in the policy mode: seed 2 blocks a file by size, pauses the
// core and stops the downloads; seed 8 blocks files by size (it failed
// while a raised limit did not let a blocked file go).
class RandomPolicySyncE2E : public ::testing::TestWithParam<std::vector<uint64_t>> {};

TEST_P(RandomPolicySyncE2E, TreesAgreeAndNoWriteIsLost) {
  for (uint64_t seed : GetParam()) RunSeed(seed, {.policy = true});
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomPolicySyncE2E,
                         ::testing::Values(std::vector<uint64_t>{2}, std::vector<uint64_t>{8}), SeedsName);

// The same in the locks mode: both seeds lock folders that the core can
// neither watch nor walk until they are unlocked.
class RandomLocksSyncE2E : public ::testing::TestWithParam<std::vector<uint64_t>> {};

TEST_P(RandomLocksSyncE2E, TreesAgreeAndNoWriteIsLost) {
  for (uint64_t seed : GetParam()) RunSeed(seed, {.locks = true});
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomLocksSyncE2E,
                         ::testing::Values(std::vector<uint64_t>{16}, std::vector<uint64_t>{31}), SeedsName);

// The same in the crashes mode: seed 7 kills the core four times, once
// with a download in flight, whose part it clears away at its next start.
class RandomCrashesSyncE2E : public ::testing::TestWithParam<std::vector<uint64_t>> {};

TEST_P(RandomCrashesSyncE2E, TreesAgreeAndNoWriteIsLost) {
  for (uint64_t seed : GetParam()) RunSeed(seed, {.crashes = true});
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomCrashesSyncE2E, ::testing::Values(std::vector<uint64_t>{7}), SeedsName);

// The same in the disk mode (as root): seed 3 fills the disk while two
// files come down, and the ledger's history flush meets it too.
class RandomDiskSyncE2E : public ::testing::TestWithParam<std::vector<uint64_t>> {};

TEST_P(RandomDiskSyncE2E, TreesAgreeAndNoWriteIsLost) {
  for (uint64_t seed : GetParam()) RunSeed(seed, {.disk = true});
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomDiskSyncE2E, ::testing::Values(std::vector<uint64_t>{3}), SeedsName);

// The same in the credentials mode: seed 1 puts the core to sleep once
// past its credential's end (in an optimised build with a download in
// flight, which the store then refuses for its expired credential).
class RandomCredsSyncE2E : public ::testing::TestWithParam<std::vector<uint64_t>> {};

TEST_P(RandomCredsSyncE2E, TreesAgreeAndNoWriteIsLost) {
  for (uint64_t seed : GetParam()) RunSeed(seed, {.creds = true});
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomCredsSyncE2E, ::testing::Values(std::vector<uint64_t>{1}), SeedsName);

// The seeds of ORVEL_E2E_SEEDS (scripts/soak), in the offline mode with
// ORVEL_E2E_OFFLINE=1, the bursts mode with ORVEL_E2E_BURSTS=1, the
// litter mode with ORVEL_E2E_LITTER=1, the copies mode with
// ORVEL_E2E_COPIES=1, big bursts with ORVEL_E2E_BIG=1 (beside
// ORVEL_E2E_BURSTS=1), the policy mode with ORVEL_E2E_POLICY=1, the
// quota mode with ORVEL_E2E_QUOTA=1, the resync mode with
// ORVEL_E2E_RESYNC=1, the locks mode with ORVEL_E2E_LOCKS=1, the
// crashes mode with ORVEL_E2E_CRASHES=1, the disk mode with
// ORVEL_E2E_DISK=1 and the credentials mode with ORVEL_E2E_CREDS=1;
// skipped without seeds.
TEST(RandomSyncSoak, Seeds) {
  const char* env = std::getenv("ORVEL_E2E_SEEDS");
  if (env == nullptr || *env == '\0') GTEST_SKIP() << "ORVEL_E2E_SEEDS names no seeds";
  auto on = [](const char* name) { return EnvFlag(name); };
  const Mode mode{.offline = on("ORVEL_E2E_OFFLINE"),
                  .bursts = on("ORVEL_E2E_BURSTS"),
                  .litter = on("ORVEL_E2E_LITTER"),
                  .copies = on("ORVEL_E2E_COPIES"),
                  .big = on("ORVEL_E2E_BIG"),
                  .policy = on("ORVEL_E2E_POLICY"),
                  .quota = on("ORVEL_E2E_QUOTA"),
                  .resync = on("ORVEL_E2E_RESYNC"),
                  .locks = on("ORVEL_E2E_LOCKS"),
                  .crashes = on("ORVEL_E2E_CRASHES"),
                  .disk = on("ORVEL_E2E_DISK"),
                  .creds = on("ORVEL_E2E_CREDS")};
  if (mode.big && !mode.bursts) {
    ADD_FAILURE() << "ORVEL_E2E_BIG=1 makes some bursts big: it needs ORVEL_E2E_BURSTS=1";
    return;
  }
  for (uint64_t seed : ParseSeeds(env)) RunSeed(seed, mode);
}

}  // namespace
}  // namespace random_e2e
}  // namespace cloud_emulator
