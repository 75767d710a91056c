// Two real orveldrive-core processes, two devices of one user, each with
// its own data folder, sync root and device id, keeping the same volume of
// one cloud emulator in step: what one device changes reaches the other
// through the store and the change feed, each device leaves its own
// changes alone when the feed brings them back, and edits that meet
// (the same file on both, a file in a folder that the other renamed, a
// file that the other deleted, a device down while the other works) are
// all kept, at their paths or as conflict copies.
//
// Device::Pause (SIGSTOP) orders the two devices where a case needs one
// side's change in the store before the other side makes its own: the
// paused device is a device asleep, whose change events wait in the kernel
// until it wakes.
//
// ORVEL_E2E_KEEP=DIR keeps each test's emulator state and both devices'
// data (with the cores' whole logs) in DIR/<test name>.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "base/text.h"
#include "testing/cloud_emulator/harness.h"

namespace cloud_emulator {
namespace two_device {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kVolume = 7;

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string H(const std::string& text) { return base::Sha256Hex(text).substr(0, 8); }

// The paths of a tree with their kind and contents' hash prefix.
std::vector<std::string> Listing(const Tree& t) {
  std::vector<std::string> out;
  for (const auto& [p, n] : t) out.push_back(n.dir ? p + "/" : p + " " + n.sha256.substr(0, 8));
  return out;
}

// The harness folder of a test: kept in ORVEL_E2E_KEEP when set.
// Seeds of one soak run side by side in processes of their own under one
// ORVEL_E2E_KEEP: each clears only its own folder (sub), never the test's.
std::string KeptDir(const std::string& sub = "") {
  const char* keep = std::getenv("ORVEL_E2E_KEEP");
  if (keep == nullptr || *keep == '\0') return "";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name) c = c == '/' ? '.' : c;
  const std::string dir = std::string(keep) + "/" + name + (sub.empty() ? "" : "/" + sub);
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  return dir;
}

class TwoDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = Harness::Start({.core_binary = ORVELDRIVE_CORE_BIN, .dir = KeptDir(), .device_id = "device-a"});
    ASSERT_TRUE(h.ok()) << h.error().text();
    h_ = std::move(*h);
    auto b = h_->AddDevice({.name = "device-b"});
    ASSERT_TRUE(b.ok()) << b.error().text();
    for (size_t i = 0; i < 2; ++i) {
      auto root = h_->device(i).EnableVolume(kVolume);
      ASSERT_TRUE(root.ok()) << root.error().text() << "\n" << h_->ExplainAll(kVolume);
      roots_[i] = *root;
    }
  }

  Device& A() { return h_->device(0); }
  Device& B() { return h_->device(1); }
  Device& Dev(size_t i) { return h_->device(i); }
  // The volume's folder on a device.
  const std::string& Root(size_t i) const { return roots_[i]; }
  void AllQuiet() { ASSERT_TRUE(h_->WaitForAllQuiet(kVolume)) << h_->ExplainAll(kVolume); }
  void Quiet(size_t i) { ASSERT_TRUE(Dev(i).WaitForQuiet(kVolume)) << Dev(i).Explain(kVolume); }

  std::vector<std::string> Local(size_t i) {
    auto t = Dev(i).LocalTree(kVolume);
    return t.ok() ? Listing(*t) : std::vector<std::string>{t.error().text()};
  }
  std::vector<std::string> Remote() {
    auto t = h_->RemoteTree(kVolume);
    return t.ok() ? Listing(*t) : std::vector<std::string>{t.error().text()};
  }
  // The contents at a path of the store ("" when there is no file).
  std::string Stored(const std::string& path) {
    auto text = h_->emulator().ReadFile(kVolume, path);
    return text.ok() ? *text : "";
  }
  size_t Versions(const std::string& path) {
    return h_->emulator().zorb().Versions(h_->emulator().bucket(), Emulator::VolumePrefix(kVolume) + path).size();
  }
  // Every content that the store holds, at any path, and every conflict
  // copy of either device.
  std::multiset<std::string> Kept() {
    std::multiset<std::string> out;
    if (auto t = h_->RemoteTree(kVolume); t.ok()) {
      for (const auto& [path, node] : *t) {
        if (!node.dir) out.insert(Stored(path));
      }
    }
    for (const std::string& c : Copies()) out.insert(c);
    return out;
  }
  // The contents of the conflict copies of both devices.
  std::multiset<std::string> Copies() {
    std::multiset<std::string> out;
    for (size_t i = 0; i < h_->device_count(); ++i) {
      for (const auto& [path, text] : Dev(i).ConflictCopies(kVolume)) out.insert(text);
    }
    return out;
  }
  // Waits until the store holds text at path.
  void StoreHolds(const std::string& path, const std::string& text) {
    ASSERT_TRUE(h_->WaitFor([&] { return Stored(path) == text; }))
        << path << " never held " << text << "\n" << h_->ExplainAll(kVolume);
  }
  void StoreLacks(const std::string& path) {
    ASSERT_TRUE(h_->WaitFor([&] {
      auto t = h_->RemoteShape(kVolume);
      return t.ok() && !t->count(path);
    })) << path << " stayed in the store\n" << h_->ExplainAll(kVolume);
  }

  std::unique_ptr<Harness> h_;
  std::string roots_[2];
};

// ---------------------------------------------------------------------------
// What one device changes arrives on the other, and comes back to nobody.

struct Direction {
  const char* name;
  size_t from;
  size_t to;
};

void PrintTo(const Direction& d, std::ostream* os) { *os << d.name; }

class ChangesTravel : public TwoDevices, public ::testing::WithParamInterface<Direction> {};

TEST_P(ChangesTravel, EveryKindOfChangeArrivesOnTheOtherDevice) {
  const size_t from = GetParam().from, to = GetParam().to;
  const std::string& f = Root(from);
  Write(f + "/hello.txt", "hello");
  Write(f + "/tree/a/one.txt", "one");
  Write(f + "/tree/a/b/two.txt", "two");
  fs::create_directories(f + "/tree/empty");
  Write(f + "/old-name.txt", "renamed");
  Write(f + "/doomed.txt", "doomed");
  AllQuiet();
  const std::vector<std::string> first = {"doomed.txt " + H("doomed"), "hello.txt " + H("hello"),
                                          "old-name.txt " + H("renamed"), "tree/", "tree/a/", "tree/a/b/",
                                          "tree/a/b/two.txt " + H("two"), "tree/a/one.txt " + H("one"),
                                          "tree/empty/"};
  EXPECT_EQ(Local(to), first);
  EXPECT_EQ(Remote(), first);

  fs::rename(f + "/old-name.txt", f + "/new-name.txt");
  fs::rename(f + "/tree/a", f + "/moved");  // a folder to another parent
  fs::remove(f + "/doomed.txt");
  Write(f + "/hello.txt", "hello again");
  AllQuiet();
  const std::vector<std::string> second = {"hello.txt " + H("hello again"), "moved/", "moved/b/",
                                           "moved/b/two.txt " + H("two"), "moved/one.txt " + H("one"),
                                           "new-name.txt " + H("renamed"), "tree/", "tree/empty/"};
  EXPECT_EQ(Local(to), second);
  EXPECT_EQ(Local(from), second);
  EXPECT_EQ(Read(Root(to) + "/hello.txt"), "hello again");

  // The receiving device took everything in without sending any of it
  // back: one version per write, none for what it applied.
  EXPECT_EQ(Versions("hello.txt"), 2u);
  EXPECT_EQ(Versions("new-name.txt"), 1u);
  EXPECT_EQ(Versions("moved/one.txt"), 1u);
  EXPECT_EQ(Versions("moved/b/two.txt"), 1u);
  EXPECT_EQ(Copies(), std::multiset<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(TwoDeviceE2E, ChangesTravel,
                         ::testing::Values(Direction{"AToB", 0, 1}, Direction{"BToA", 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A device that joins later learns the volume from the store's listing.
// An empty folder there exists only through its marker, and deleting it on
// that device takes it from the store as it does on the device that made it.
TEST_F(TwoDevices, AnEmptyFolderFoundByADeviceThatJoinedLaterGoesWhenItDeletesIt) {
  fs::create_directories(Root(0) + "/empty");
  Write(Root(0) + "/kept.txt", "kept");
  AllQuiet();
  auto c = h_->AddDevice({.name = "device-c"});
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto root = (*c)->EnableVolume(kVolume);
  ASSERT_TRUE(root.ok()) << root.error().text() << "\n" << h_->ExplainAll(kVolume);
  ASSERT_TRUE(h_->WaitFor([&] { return fs::is_directory(*root + "/empty"); })) << h_->ExplainAll(kVolume);
  AllQuiet();
  fs::remove(*root + "/empty");
  StoreLacks("empty");
  AllQuiet();
  EXPECT_FALSE(fs::exists(Root(0) + "/empty"));
  EXPECT_EQ(Stored("kept.txt"), "kept");
}

// Both devices move one file at the same moment: B's rename has copied it
// to its new name when A's move takes the old name away, so B's delete of
// the old name finds nothing. Both new names reach both devices.
TEST_F(TwoDevices, AFileMovedOnBothDevicesAtOnceEndsAtBothNewNames) {
  Write(Root(0) + "/f.txt", "moved twice");
  AllQuiet();
  fakehttp::Rule hold;  // B's delete of the old name waits in the store
  hold.method = "DELETE";
  hold.pattern = "p7/f\\.txt";
  hold.before_headers = fakehttp::Delay::Hold();
  ASSERT_TRUE(h_->emulator().AddFault("zorb", hold).ok());
  fs::rename(Root(1) + "/f.txt", Root(1) + "/g.txt");
  ASSERT_TRUE(h_->emulator().zorb().http().WaitForHeld(1, std::chrono::minutes(2))) << h_->ExplainAll(kVolume);
  ASSERT_NO_FATAL_FAILURE(StoreHolds("g.txt", "moved twice"));
  fs::rename(Root(0) + "/f.txt", Root(0) + "/h.txt");
  ASSERT_NO_FATAL_FAILURE(StoreHolds("h.txt", "moved twice"));
  ASSERT_NO_FATAL_FAILURE(StoreLacks("f.txt"));
  h_->emulator().zorb().http().ReleaseHeld();
  AllQuiet();
  const std::vector<std::string> remote = Remote();
  ASSERT_EQ(remote.size(), 2u) << ::testing::PrintToString(remote);
  EXPECT_TRUE(remote[0].starts_with("g.txt ") && remote[1].starts_with("h.txt ")) << ::testing::PrintToString(remote);
  EXPECT_EQ(Local(0), remote);
  EXPECT_EQ(Local(1), remote);
}

// ---------------------------------------------------------------------------
// The same file edited on both devices: both edits are kept.

// How the two edits meet.
enum class Meeting {
  kAtOnce,          // both devices write, one right after the other
  kWhileBSleeps,    // A's edit is in the store before B (asleep) writes and wakes
  kRaceInTheStore,  // B's upload is held in the store until A's edit is stored
};

struct EditCase {
  const char* name;
  Meeting meeting;
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class BothEdit : public TwoDevices, public ::testing::WithParamInterface<EditCase> {};

TEST_P(BothEdit, NeitherEditIsLost) {
  const std::string ea = "edit made on device A", eb = "edit made on device B";
  Write(Root(0) + "/shared.txt", "base");
  AllQuiet();
  switch (GetParam().meeting) {
    case Meeting::kAtOnce:
      Write(Root(0) + "/shared.txt", ea);
      Write(Root(1) + "/shared.txt", eb);
      break;
    case Meeting::kWhileBSleeps:
      ASSERT_FALSE(B().Pause());
      Write(Root(0) + "/shared.txt", ea);
      ASSERT_NO_FATAL_FAILURE(StoreHolds("shared.txt", ea));
      Write(Root(1) + "/shared.txt", eb);
      ASSERT_FALSE(B().Resume());
      break;
    case Meeting::kRaceInTheStore: {
      fakehttp::Rule hold;  // the first write of the file waits in the store
      hold.method = "PUT";
      hold.pattern = "p7/shared\\.txt";
      hold.after_body = fakehttp::Delay::Hold();
      ASSERT_TRUE(h_->emulator().AddFault("zorb", hold).ok());
      Write(Root(1) + "/shared.txt", eb);
      ASSERT_TRUE(h_->emulator().zorb().http().WaitForHeld(1, std::chrono::minutes(2))) << h_->ExplainAll(kVolume);
      Write(Root(0) + "/shared.txt", ea);
      ASSERT_NO_FATAL_FAILURE(StoreHolds("shared.txt", ea));
      h_->emulator().zorb().http().ReleaseHeld();
      break;
    }
  }
  AllQuiet();
  // One edit holds the path everywhere; the other is a conflict copy; no
  // copy holds anything but an edit.
  const std::string kept = Stored("shared.txt");
  EXPECT_TRUE(kept == ea || kept == eb) << kept << "\n" << h_->ExplainAll(kVolume);
  const std::multiset<std::string> copies = Copies();
  for (const std::string& c : copies) EXPECT_TRUE(c == ea || c == eb) << c;
  EXPECT_TRUE(kept == ea || copies.count(ea)) << "A's edit is lost\n" << h_->ExplainAll(kVolume);
  EXPECT_TRUE(kept == eb || copies.count(eb)) << "B's edit is lost\n" << h_->ExplainAll(kVolume);
}

INSTANTIATE_TEST_SUITE_P(TwoDeviceE2E, BothEdit,
                         ::testing::Values(EditCase{"AtOnce", Meeting::kAtOnce},
                                           EditCase{"WhileBSleeps", Meeting::kWhileBSleeps},
                                           EditCase{"RaceInTheStore", Meeting::kRaceInTheStore}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A change of the tree on A meets an edit inside it on B.

enum class TreeChange {
  kFolderRenamed,  // A renames docs to papers; B edits docs/inner/f.txt
  kFileDeleted,    // A deletes docs/inner/f.txt; B edits it
};

enum class Order {
  kAtOnce,              // both, one right after the other
  kEditWhileBSleeps,    // A's change is in the store before B (asleep) edits and wakes
  kChangeWhileASleeps,  // B's edit is in the store before A (asleep) changes the tree and wakes
};

struct TreeCase {
  const char* name;
  TreeChange change;
  Order order;
};

void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

class EditMeetsTreeChange : public TwoDevices, public ::testing::WithParamInterface<TreeCase> {
 protected:
  // The change of A, on A's folder.
  void ChangeOnA() {
    if (GetParam().change == TreeChange::kFolderRenamed) {
      fs::rename(Root(0) + "/docs", Root(0) + "/papers");
    } else {
      fs::remove(Root(0) + "/docs/inner/f.txt");
    }
  }
  // Waits until A's change is in the store.
  void ChangeStored() {
    if (GetParam().change == TreeChange::kFolderRenamed) {
      ASSERT_NO_FATAL_FAILURE(StoreHolds("papers/g.txt", "g"));
      StoreLacks("docs");
    } else {
      StoreLacks("docs/inner/f.txt");
    }
  }
  // The feed's seqs of A's deletes and B's writes of a key.
  std::pair<std::vector<int64_t>, std::vector<int64_t>> FeedOf(const std::string& key) {
    std::vector<int64_t> deletes, writes;
    const base::json feeds = h_->emulator().backend().changefeed().Export()["feeds"];
    for (const auto& c : feeds.value(std::to_string(kVolume), base::json::array())) {
      if (c.value("objectKey", "") != key) continue;
      const std::string device = c.value("sourceDeviceId", "");
      const int64_t seq = c.value("updatedSeq", int64_t{0});
      if (device == A().device_id() && c.value("isDeleted", false)) deletes.push_back(seq);
      if (device == B().device_id() && !c.value("isDeleted", false)) writes.push_back(seq);
    }
    return {deletes, writes};
  }
};

TEST_P(EditMeetsTreeChange, TheEditIsKept) {
  const std::string eb = "edit made on device B";
  Write(Root(0) + "/docs/inner/f.txt", "base");
  Write(Root(0) + "/docs/g.txt", "g");
  AllQuiet();
  switch (GetParam().order) {
    case Order::kAtOnce:
      ChangeOnA();
      Write(Root(1) + "/docs/inner/f.txt", eb);
      break;
    case Order::kEditWhileBSleeps:
      ASSERT_FALSE(B().Pause());
      ChangeOnA();
      ASSERT_NO_FATAL_FAILURE(ChangeStored());
      Write(Root(1) + "/docs/inner/f.txt", eb);
      ASSERT_FALSE(B().Resume());
      break;
    case Order::kChangeWhileASleeps:
      ASSERT_FALSE(A().Pause());
      Write(Root(1) + "/docs/inner/f.txt", eb);
      ASSERT_NO_FATAL_FAILURE(StoreHolds("docs/inner/f.txt", eb));
      ChangeOnA();
      ASSERT_FALSE(A().Resume());
      break;
  }
  AllQuiet();
  const std::multiset<std::string> kept = Kept();
  for (const std::string& c : Copies()) EXPECT_TRUE(c == eb || c == "base") << c;
  if (GetParam().change == TreeChange::kFolderRenamed) {
    // The rename holds, and the edit is in the store (in the renamed
    // folder or the old one) or a conflict copy.
    EXPECT_EQ(Stored("papers/g.txt"), "g") << h_->ExplainAll(kVolume);
    EXPECT_EQ(Stored("docs/g.txt"), "") << h_->ExplainAll(kVolume);
    EXPECT_TRUE(kept.count(eb)) << "B's edit is lost\n" << h_->ExplainAll(kVolume);
    return;
  }
  // A delete names no version: once it reaches the store after the edit,
  // it removes what is there (a server of the product keeps that in its
  // trash, which the emulator does not model). An edit that reached the
  // store after the delete, or that the deleting device knew of, is kept.
  const auto [deletes, writes] = FeedOf(Emulator::VolumePrefix(kVolume) + "docs/inner/f.txt");
  const bool delete_came_last = !deletes.empty() && !writes.empty() && deletes.back() > writes.back();
  if (GetParam().order == Order::kEditWhileBSleeps || !delete_came_last) {
    EXPECT_TRUE(kept.count(eb)) << "B's edit is lost\n" << h_->ExplainAll(kVolume);
  }
  if (!kept.count(eb)) {
    EXPECT_TRUE(delete_came_last) << h_->ExplainAll(kVolume);
    EXPECT_EQ(Stored("docs/inner/f.txt"), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    TwoDeviceE2E, EditMeetsTreeChange,
    ::testing::Values(TreeCase{"FolderRenamedAtOnce", TreeChange::kFolderRenamed, Order::kAtOnce},
                      TreeCase{"FolderRenamedThenEdited", TreeChange::kFolderRenamed, Order::kEditWhileBSleeps},
                      TreeCase{"EditedThenFolderRenamed", TreeChange::kFolderRenamed, Order::kChangeWhileASleeps},
                      TreeCase{"FileDeletedAtOnce", TreeChange::kFileDeleted, Order::kAtOnce},
                      TreeCase{"FileDeletedThenEdited", TreeChange::kFileDeleted, Order::kEditWhileBSleeps},
                      TreeCase{"EditedThenFileDeleted", TreeChange::kFileDeleted, Order::kChangeWhileASleeps}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A device down while the other changes the tree.

struct DownCase {
  const char* name;
  size_t down;  // the device that goes down
  bool kill;    // SIGKILL in the middle of a download, else SIGTERM
};

void PrintTo(const DownCase& c, std::ostream* os) { *os << c.name; }

class DeviceDown : public TwoDevices, public ::testing::WithParamInterface<DownCase> {};

TEST_P(DeviceDown, EverythingConvergesAfterTheRestart) {
  const size_t down = GetParam().down, up = 1 - down;
  const std::string& u = Root(up);
  const std::string& d = Root(down);
  Write(u + "/keep/k.txt", "k");
  Write(u + "/edit-me.txt", "v1");
  Write(u + "/rename-me.txt", "r");
  Write(u + "/move/m.txt", "m");
  Write(u + "/gone.txt", "gone");
  Write(u + "/down-gone.txt", "down-gone");
  Write(u + "/shared.txt", "s0");
  AllQuiet();

  const std::string big(1 << 20, 'B');
  if (GetParam().kill) {
    // The down device is killed while it takes in the other's new file.
    fakehttp::Rule hold;
    hold.method = "GET";
    hold.pattern = "p7/new/big\\.bin";
    hold.after_body = fakehttp::Delay::Hold();
    ASSERT_TRUE(h_->emulator().AddFault("zorb", hold).ok());
    Write(u + "/new/big.bin", big);
    ASSERT_TRUE(h_->emulator().zorb().http().WaitForHeld(1, std::chrono::minutes(2))) << h_->ExplainAll(kVolume);
    Dev(down).Kill();
    h_->emulator().zorb().http().ReleaseHeld();
  } else {
    ASSERT_EQ(Dev(down).Stop(), 0) << Dev(down).core().Log();
    Write(u + "/new/big.bin", big);
  }
  // The device that runs changes every kind of thing ...
  Write(u + "/edit-me.txt", "v2");
  fs::rename(u + "/rename-me.txt", u + "/renamed.txt");
  fs::rename(u + "/move", u + "/moved");
  fs::remove(u + "/gone.txt");
  Write(u + "/new/deep/n.txt", "n");
  Write(u + "/shared.txt", "shared, from the device that ran");
  // ... and the one that is down changes other things, and one the same.
  Write(d + "/offline/o.txt", "o");
  Write(d + "/keep/k2.txt", "k2");
  fs::remove(d + "/down-gone.txt");
  Write(d + "/shared.txt", "shared, from the device that was down");
  Quiet(up);
  ASSERT_FALSE(Dev(down).Start());
  AllQuiet();

  auto remote = h_->RemoteTree(kVolume);
  ASSERT_TRUE(remote.ok()) << remote.error().text();
  Tree others = *remote;
  others.erase("shared.txt");
  EXPECT_EQ(Listing(others),
            (std::vector<std::string>{"edit-me.txt " + H("v2"), "keep/", "keep/k.txt " + H("k"),
                                      "keep/k2.txt " + H("k2"), "moved/", "moved/m.txt " + H("m"), "new/",
                                      "new/big.bin " + H(big), "new/deep/", "new/deep/n.txt " + H("n"), "offline/",
                                      "offline/o.txt " + H("o"), "renamed.txt " + H("r")}))
      << h_->ExplainAll(kVolume);
  // Both versions of shared.txt are kept: one at its path, the other a
  // conflict copy.
  std::multiset<std::string> shared = Copies();
  shared.insert(Stored("shared.txt"));
  EXPECT_EQ(shared, (std::multiset<std::string>{"shared, from the device that ran",
                                                "shared, from the device that was down"}))
      << h_->ExplainAll(kVolume);
}

INSTANTIATE_TEST_SUITE_P(TwoDeviceE2E, DeviceDown,
                         ::testing::Values(DownCase{"BStoppedWhileAChanges", 1, false},
                                           DownCase{"AKilledWhileBChanges", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Randomized runs: one std::mt19937_64 per seed picks local changes on both
// devices (create, edit, rename and move of files and folders, delete, a
// device asleep for a few steps, short pauses, waits until all is quiet).
// The steps come from a model of the tree that the seed decides and that
// takes the store's tree at every quiet point, so a seed replays the same
// attempts as long as the quiet points find the same trees; what each
// attempt meets on its device's disk depends on timing and is logged.
//
// At the end, once all is quiet, both folders hold the store's tree
// (WaitForAllQuiet), nothing holds a content that no device wrote, and
// every write that no later step touched (its path, or a folder above or
// below it, on either device) is at its path or in a conflict copy of some
// device. Since the last quiet point before it, the other device may have
// changed the write's place without knowing of it:
//   - deleted it or a folder above it: the write is left out (a delete names
//     no version, so the store removes what is there once it arrives);
//   - moved it or a folder above it, or made something at or below it:
//     the write is looked for anywhere, at any path or in a conflict copy.
//
// ORVEL_E2E_TWO_DEVICE_SEEDS=a,b,c runs the given seeds in
// TwoDeviceRandomSoak.Seeds; ORVEL_E2E_STEPS fixes the number of steps.

// a is b, or lies below it (letter case ignored).
bool AtOrBelow(const std::string& a, const std::string& b) {
  auto fold = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string fa = fold(a), fb = fold(b);
  return fa == fb || fa.starts_with(fb + "/");
}
bool Related(const std::string& a, const std::string& b) { return AtOrBelow(a, b) || AtOrBelow(b, a); }
std::string Join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }
size_t Depth(const std::string& p) { return p.empty() ? 0 : 1 + std::count(p.begin(), p.end(), '/'); }

std::vector<uint64_t> ParseSeeds(const std::string& text) {
  std::vector<uint64_t> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(std::stoull(item));
  }
  return out;
}

const std::vector<std::string> kDirNames = {"alpha", "beta", "gamma", "delta"};
const std::vector<std::string> kFileNames = {"notes.txt", "report.md", "data.dat", "a.txt", "b.md"};

class RandomRun {
 public:
  RandomRun(uint64_t seed, Harness& h, const std::string (&roots)[2])
      : seed_(seed), rng_(seed), h_(h), roots_{roots[0], roots[1]} {}

  // Device B switches the volume on only once device A's base is in the
  // store, and learns it from the store's listing; join switches it on and
  // answers its folder.
  void JoinLate(std::function<base::Result<std::string>()> join) { join_ = std::move(join); }

  // Runs the steps; false (with failure()) when a quiet point is never
  // reached.
  bool Run(int steps) {
    // A base that device A makes and both take in.
    for (const char* path : {"alpha/notes.txt", "alpha/beta/a.txt", "gamma/report.md", "data.dat"}) {
      DoWrite(0, path, "create");
    }
    if (join_) {
      // An empty folder, which the store knows only by its marker.
      std::error_code ec;
      fs::create_directories(Disk(0, "delta"), ec);
      Touched(0, "delta", Touch::kMakeFolder);
      Note(0, std::string("make folder delta") + (ec ? ": missed" : ""));
      if (!h_.device(0).WaitForQuiet(kVolume)) {
        failure_ = "no quiet on device A before device B joined";
        return false;
      }
      auto root = join_();
      if (!root.ok()) {
        failure_ = "device B could not switch the volume on: " + root.error().text();
        return false;
      }
      roots_[1] = *root;
      Note(1, "switched the volume on");
    }
    if (!QuietPoint("the base")) return false;
    for (step_ = 1; step_ <= steps; ++step_) {
      if (!Step()) return false;
      for (size_t d = 0; d < 2; ++d) {
        if (asleep_[d] > 0 && --asleep_[d] == 0) Wake(d);
      }
    }
    return QuietPoint("the end");
  }

  // What the end state breaks of the rules above ("" when nothing).
  std::string Check() {
    std::string out;
    auto remote = h_.RemoteTree(kVolume);
    if (!remote.ok()) return remote.error().text();
    std::map<std::string, std::string> stored;  // path -> contents
    std::multiset<std::string> anywhere;
    for (const auto& [path, node] : *remote) {
      if (node.dir) continue;
      auto text = h_.emulator().ReadFile(kVolume, path);
      stored[path] = text.ok() ? *text : "";
      anywhere.insert(stored[path]);
    }
    std::multiset<std::string> copies;
    for (size_t d = 0; d < 2; ++d) {
      for (const auto& [path, text] : h_.device(d).ConflictCopies(kVolume)) copies.insert(text);
    }
    anywhere.insert(copies.begin(), copies.end());
    std::set<std::string> written;
    for (const Write& w : writes_) written.insert(w.text);
    for (const std::string& text : anywhere) {
      if (!written.count(text)) out += "a content that no device wrote: " + base::Quote(text) + "\n";
    }
    for (const Write& w : writes_) {
      bool later = false, left_out = false, moved = false;
      for (const Touch& t : touches_) {
        if (!Related(t.path, w.path)) continue;
        if (t.step > w.step) later = true;
        if (t.device == w.device || t.step >= w.step || t.step <= QuietBefore(w.step)) continue;
        // The other device, since the last quiet point, unaware of the write.
        if (t.kind == Touch::kDelete && AtOrBelow(w.path, t.path)) {
          left_out = true;
        } else if (t.kind != Touch::kWrite && t.kind != Touch::kMakeFolder) {
          moved = true;
        } else if (t.path != w.path) {
          moved = true;  // a file or folder at or below the write's place
        }
      }
      if (later || left_out) continue;
      ++checked_;
      const std::string what = "step " + std::to_string(w.step) + " on " + Label(w.device) + " wrote " + w.path + " " + base::Quote(w.text);
      if (moved) {
        if (!anywhere.count(w.text)) out += "lost (looked for anywhere): " + what + "\n";
      } else if (!(stored.count(w.path) && stored[w.path] == w.text) && !copies.count(w.text)) {
        out += "lost: " + what + " (the path holds " +
               (stored.count(w.path) ? base::Quote(stored[w.path]) : std::string("nothing")) + ")\n";
      }
    }
    return out;
  }

  // A line on what the run did and checked.
  std::string Summary() const {
    int missed = 0;
    for (size_t at = log_.find(": missed"); at != std::string::npos; at = log_.find(": missed", at + 1)) ++missed;
    return std::to_string(std::max(0, step_ - 1)) + " steps, " + std::to_string(writes_.size()) + " writes (" +
           std::to_string(checked_) + " checked), " + std::to_string(touches_.size()) + " changes (" +
           std::to_string(missed) + " missed), " + std::to_string(quiet_steps_.size()) + " quiet points";
  }
  const std::string& log() const { return log_; }
  const std::string& failure() const { return failure_; }

 private:
  struct Write {
    int step;
    size_t device;
    std::string path;
    std::string text;
  };
  struct Touch {
    enum Kind { kWrite, kMakeFolder, kDelete, kMoveFrom, kMoveTo };
    int step;
    size_t device;
    std::string path;
    Kind kind;
  };

  uint64_t Pick(uint64_t n) { return rng_() % n; }
  template <typename T>
  const T& PickOf(const std::vector<T>& v) {
    return v[Pick(v.size())];
  }
  std::vector<std::string> Nodes(bool dirs) const {
    std::vector<std::string> out;
    for (const auto& [path, dir] : model_) {
      if (dir == dirs) out.push_back(path);
    }
    return out;
  }
  // The levels of the subtree at path (1 for a file or an empty folder).
  size_t Height(const std::string& path) const {
    size_t h = 1;
    for (const auto& [p, dir] : model_) {
      if (AtOrBelow(p, path)) h = std::max(h, Depth(p) - Depth(path) + 1);
    }
    return h;
  }
  // A folder of the model (or the top) to put something in.
  std::string SomeFolder() {
    std::vector<std::string> dirs = {""};
    for (const std::string& d : Nodes(true)) {
      if (Depth(d) < 3) dirs.push_back(d);
    }
    return PickOf(dirs);
  }
  // A path in the folder that the model does not hold, "" when none is left.
  std::string FreeName(const std::string& dir, const std::vector<std::string>& names) {
    std::vector<std::string> free;
    for (const std::string& n : names) {
      bool taken = false;
      for (const auto& [path, is_dir] : model_) taken = taken || AtOrBelow(path, Join(dir, n));
      if (!taken) free.push_back(Join(dir, n));
    }
    return free.empty() ? "" : PickOf(free);
  }
  std::string Label(size_t d) const { return h_.device(d).device_id(); }
  void Note(size_t d, const std::string& what) {
    log_ += "step " + std::to_string(step_) + " " + Label(d) + ": " + what + "\n";
  }
  void Touched(size_t d, const std::string& path, Touch::Kind kind) {
    touches_.push_back({step_, d, path, kind});
  }
  std::string Disk(size_t d, const std::string& path) const { return roots_[d] + "/" + path; }
  int QuietBefore(int step) const {
    int q = 0;
    for (int s : quiet_steps_) {
      if (s < step) q = s;
    }
    return q;
  }
  void ModelRemove(const std::string& path) {
    for (auto it = model_.begin(); it != model_.end();) {
      it = AtOrBelow(it->first, path) ? model_.erase(it) : std::next(it);
    }
  }
  void ModelMove(const std::string& from, const std::string& to) {
    std::map<std::string, bool> moved;
    for (auto it = model_.begin(); it != model_.end();) {
      if (AtOrBelow(it->first, from)) {
        moved[to + it->first.substr(from.size())] = it->second;
        it = model_.erase(it);
      } else {
        ++it;
      }
    }
    model_.insert(moved.begin(), moved.end());
  }
  void ModelAdd(const std::string& path, bool dir) {
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      model_[path.substr(0, slash)] = true;
    }
    model_[path] = dir;
  }

  void Wake(size_t d) {
    asleep_[d] = 0;
    if (base::Error err = h_.device(d).Resume()) Note(d, "wake failed: " + err.text());
    Note(d, "wakes");
  }

  bool QuietPoint(const std::string& why) {
    for (size_t d = 0; d < 2; ++d) {
      if (asleep_[d] > 0) Wake(d);
    }
    log_ += "step " + std::to_string(step_) + ": wait for quiet (" + why + ")\n";
    if (!h_.WaitForAllQuiet(kVolume)) {
      failure_ = "no quiet at step " + std::to_string(step_) + " (" + why + ")";
      return false;
    }
    quiet_steps_.push_back(step_);
    auto shape = h_.RemoteShape(kVolume);
    if (shape.ok()) {
      model_.clear();
      for (const auto& [path, node] : *shape) model_[path] = node.dir;
    }
    return true;
  }

  void DoWrite(size_t d, const std::string& path, const char* what) {
    const std::string text = "seed " + std::to_string(seed_) + " step " + std::to_string(step_) + " " + Label(d) +
                             " " + what + " " + path;
    std::error_code ec;
    fs::create_directories(fs::path(Disk(d, path)).parent_path(), ec);
    std::ofstream out(Disk(d, path), std::ios::trunc | std::ios::binary);
    out << text;
    out.close();
    Touched(d, path, Touch::kWrite);
    if (ec || !out) {
      Note(d, std::string(what) + " " + path + ": missed" + (ec ? " (" + ec.message() + ")" : ""));
      return;
    }
    writes_.push_back({step_, d, path, text});
    ModelAdd(path, false);
    Note(d, std::string(what) + " " + path);
  }

  void DoMove(size_t d, const std::string& from, const std::string& to) {
    Touched(d, from, Touch::kMoveFrom);
    Touched(d, to, Touch::kMoveTo);
    ModelMove(from, to);
    std::error_code ec;
    if (!fs::exists(Disk(d, from), ec) || fs::exists(Disk(d, to), ec)) {
      Note(d, "move " + from + " -> " + to + ": missed (not there, or the target is)");
      return;
    }
    fs::create_directories(fs::path(Disk(d, to)).parent_path(), ec);
    fs::rename(Disk(d, from), Disk(d, to), ec);
    Note(d, "move " + from + " -> " + to + (ec ? ": missed (" + ec.message() + ")" : ""));
  }

  void DoDelete(size_t d, const std::string& path) {
    Touched(d, path, Touch::kDelete);
    ModelRemove(path);
    std::error_code ec;
    const auto n = fs::remove_all(Disk(d, path), ec);
    Note(d, "delete " + path + (ec || n == 0 ? ": missed" : ""));
  }

  bool Step() {
    const size_t d = Pick(2);
    const uint64_t roll = Pick(100);
    const std::vector<std::string> files = Nodes(false), dirs = Nodes(true);
    if (roll < 22 || (files.empty() && roll < 60)) {
      const std::string path = FreeName(SomeFolder(), kFileNames);
      if (!path.empty()) DoWrite(d, path, "create");
    } else if (roll < 42) {
      if (!files.empty()) DoWrite(d, PickOf(files), "edit");
    } else if (roll < 50) {
      const std::string path = FreeName(SomeFolder(), kDirNames);
      if (path.empty()) return true;
      Touched(d, path, Touch::kMakeFolder);
      ModelAdd(path, true);
      std::error_code ec;
      fs::create_directories(Disk(d, path), ec);
      Note(d, "make folder " + path + (ec ? ": missed" : ""));
    } else if (roll < 62) {
      if (files.empty()) return true;
      const std::string from = PickOf(files);
      // Another name in its folder, or the same name in another folder.
      const size_t slash = from.rfind('/');
      const std::string dir = Pick(2) ? from.substr(0, slash == std::string::npos ? 0 : slash) : SomeFolder();
      const std::string to = FreeName(dir, kFileNames);
      if (!to.empty()) DoMove(d, from, to);
    } else if (roll < 70) {
      if (dirs.empty()) return true;
      const std::string from = PickOf(dirs);
      // Anywhere but below itself, no deeper than three folders.
      std::vector<std::string> targets = {""};
      for (const std::string& t : dirs) {
        if (!AtOrBelow(t, from) && Depth(t) + Height(from) <= 3) targets.push_back(t);
      }
      const std::string to = FreeName(PickOf(targets), kDirNames);
      if (!to.empty()) DoMove(d, from, to);
    } else if (roll < 78) {
      if (!files.empty()) DoDelete(d, PickOf(files));
    } else if (roll < 82) {
      if (!dirs.empty()) DoDelete(d, PickOf(dirs));
    } else if (roll < 87) {
      if (asleep_[0] == 0 && asleep_[1] == 0) {
        asleep_[d] = 1 + static_cast<int>(Pick(3));
        if (base::Error err = h_.device(d).Pause()) {
          asleep_[d] = 0;
          Note(d, "sleep failed: " + err.text());
        } else {
          Note(d, "sleeps for " + std::to_string(asleep_[d]) + " steps");
        }
      }
    } else if (roll < 94) {
      const int ms = 50 + static_cast<int>(Pick(500));
      log_ += "step " + std::to_string(step_) + ": pause " + std::to_string(ms) + " ms\n";
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else {
      return QuietPoint("a step");
    }
    return true;
  }

  const uint64_t seed_;
  std::mt19937_64 rng_;
  Harness& h_;
  std::string roots_[2];
  std::function<base::Result<std::string>()> join_;
  int step_ = 0;
  int asleep_[2] = {0, 0};  // steps left until the device wakes
  std::map<std::string, bool> model_;  // path -> folder
  std::vector<Write> writes_;
  std::vector<Touch> touches_;
  std::vector<int> quiet_steps_;
  int checked_ = 0;
  std::string log_;
  std::string failure_;
};

int StepsFor(uint64_t seed) {
  if (const char* env = std::getenv("ORVEL_E2E_STEPS"); env && *env) return std::atoi(env);
  return 20 + static_cast<int>(std::mt19937_64(seed ^ 0x5eed)() % 13);
}

// One seed on a fresh emulator and two devices.
void RunSeed(uint64_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed) + " (ORVEL_E2E_TWO_DEVICE_SEEDS=" + std::to_string(seed) +
               " --gtest_filter=TwoDeviceRandomSoak.Seeds)");
  const std::string dir = KeptDir("seed-" + std::to_string(seed));
  HarnessOptions options{.core_binary = ORVELDRIVE_CORE_BIN, .dir = dir, .device_id = "device-a"};
  // ORVEL_E2E_CREDS=1: storage credentials of 75 s, so that each device
  // takes a new one about every 15 s while both transfer.
  if (EnvFlag("ORVEL_E2E_CREDS")) options.emulator.credential_lifetime = std::chrono::seconds(75);
  auto h = Harness::Start(std::move(options));
  ASSERT_TRUE(h.ok()) << h.error().text();
  auto b = (*h)->AddDevice({.name = "device-b"});
  ASSERT_TRUE(b.ok()) << b.error().text();
  // ORVEL_E2E_LATE_JOIN=1: device B switches the volume on only after
  // device A made the base.
  const bool late_join = EnvFlag("ORVEL_E2E_LATE_JOIN");
  std::string roots[2];
  for (size_t i = 0; i < (late_join ? 1 : 2); ++i) {
    auto root = (*h)->device(i).EnableVolume(kVolume);
    ASSERT_TRUE(root.ok()) << root.error().text() << "\n" << (*h)->ExplainAll(kVolume);
    roots[i] = *root;
  }
  RandomRun run(seed, **h, roots);
  if (late_join) run.JoinLate([&h] { return (*h)->device(1).EnableVolume(kVolume); });
  if (!run.Run(StepsFor(seed))) {
    ADD_FAILURE() << run.failure() << "\n" << run.log() << (*h)->ExplainAll(kVolume);
    return;
  }
  const int64_t last = (*h)->emulator().backend().changefeed().LastSeq(kVolume);
  EXPECT_EQ(run.Check(), "") << run.log() << (*h)->ExplainAll(kVolume);
  // Quiet still, and nobody sent anything meanwhile (no device answers the
  // other's changes, or its own, with more of them).
  EXPECT_TRUE((*h)->WaitForAllQuiet(kVolume)) << (*h)->ExplainAll(kVolume);
  EXPECT_EQ((*h)->emulator().backend().changefeed().LastSeq(kVolume), last) << run.log() << (*h)->ExplainAll(kVolume);
  std::printf("seed %llu: %s\n", static_cast<unsigned long long>(seed), run.Summary().c_str());
  if (std::getenv("ORVEL_E2E_KEEP")) std::printf("%s", run.log().c_str());
}

class TwoDeviceRandom : public ::testing::TestWithParam<uint64_t> {};

TEST_P(TwoDeviceRandom, TreesAgreeAndNoWriteIsLost) { RunSeed(GetParam()); }

INSTANTIATE_TEST_SUITE_P(TwoDeviceE2E, TwoDeviceRandom, ::testing::Values(1, 2, 3),
                         [](const auto& info) { return "seed_" + std::to_string(info.param); });

// The seeds of ORVEL_E2E_TWO_DEVICE_SEEDS; skipped without seeds.
TEST(TwoDeviceRandomSoak, Seeds) {
  const char* env = std::getenv("ORVEL_E2E_TWO_DEVICE_SEEDS");
  if (env == nullptr || *env == '\0') GTEST_SKIP() << "ORVEL_E2E_TWO_DEVICE_SEEDS names no seeds";
  for (uint64_t seed : ParseSeeds(env)) RunSeed(seed);
}

}  // namespace
}  // namespace two_device
}  // namespace cloud_emulator
