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

#include <filesystem>
#include <fstream>
#include <set>

#include "base/crypto.h"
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
std::string KeptDir() {
  const char* keep = std::getenv("ORVEL_E2E_KEEP");
  if (keep == nullptr || *keep == '\0') return "";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name) c = c == '/' ? '.' : c;
  const std::string dir = std::string(keep) + "/" + name;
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
      StoreHolds("shared.txt", ea);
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
      StoreHolds("shared.txt", ea);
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
      StoreHolds("papers/g.txt", "g");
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
      ChangeStored();
      Write(Root(1) + "/docs/inner/f.txt", eb);
      ASSERT_FALSE(B().Resume());
      break;
    case Order::kChangeWhileASleeps:
      ASSERT_FALSE(A().Pause());
      Write(Root(1) + "/docs/inner/f.txt", eb);
      StoreHolds("docs/inner/f.txt", eb);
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

}  // namespace
}  // namespace two_device
}  // namespace cloud_emulator
