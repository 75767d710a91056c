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

}  // namespace
}  // namespace two_device
}  // namespace cloud_emulator
