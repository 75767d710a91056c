// The emulator on its own: its changes as another device reach the store
// and the feed the core pulls, the core's reports and device deletes are
// joined up with them, faults are counted, and the program keeps its state
// and its ports across a restart.
#include "testing/cloud_emulator/emulator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "orvel-drive/client/internal/store/test_util.h"
#include "platform/process/process.h"
#include "testing/cloud_emulator/harness.h"
#include "testing/fakehttp/client.h"

namespace cloud_emulator {
namespace {

using namespace std::chrono_literals;
using orveldrive::store::testutil::TempDir;

uint16_t PortOf(const std::string& url) { return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))); }

// One JSON exchange with a loopback server.
base::json Exchange(const std::string& url, const std::string& method, const std::string& target,
                    const base::json& body = nullptr) {
  fakehttp::ClientRequest req;
  req.method = method;
  req.target = target;
  // Only a null body is left out of the request; an empty object or array is still sent as JSON,
  // which the tests use to have an array refused as a policy patch.
  if (!body.is_null()) {
    req.headers = {{"Content-Type", "application/json"}};
    req.body = base::MarshalJSON(body);
  }
  auto res = fakehttp::RoundTrip(PortOf(url), req);
  // A failed round trip comes back as an object without "http_status", so the caller's own
  // expectation fails and can print the transport error.
  if (!res.ok()) return {{"transport_error", res.error().text()}};
  auto parsed = base::ParseJSON(res->body);
  // Replies that are not JSON are kept under "raw" so that the status can still be checked. The
  // status is then added as a key, so a JSON reply has to be an object for this to work.
  base::json out = parsed.ok() ? *parsed : base::json{{"raw", res->body}};
  out["http_status"] = res->status;
  return out;
}

// The volume's feed as the core pulls it: "eventType objectKey sourceDeviceId".
std::vector<std::string> Feed(Emulator& e, int64_t volume) {
  // The pull gives no "afterSeq" and reads a single page. The page is not const, so a reply
  // without "states" yields null there, and the loop turns that into an empty feed.
  base::json page = Exchange(e.BackendURL(), "POST", "/v1/drive/sync/changes/pull_one",
                             {{"deviceId", "core"}, {"volumeId", volume}});
  std::vector<std::string> out;
  for (const auto& s : page["states"]) {
    // The origin key is added only where the change carries one, as in "8 p7/a-moved.txt
    // emulator-device from p7/notes/a.txt". A missing source device leaves an empty name, while a
    // missing event type or object key throws.
    out.push_back(std::to_string(s["eventType"].get<int>()) + " " + s["objectKey"].get<std::string>() + " " +
                  s.value("sourceDeviceId", "") + (s.contains("originKey") ? " from " + s["originKey"].get<std::string>() : ""));
  }
  return out;
}

// Renders folders as "empty/" and files with their size, as in "a-moved.txt=5". The tree is a
// sorted map, so the result has a fixed order and can be compared with a literal list.
std::vector<std::string> Paths(const RemoteTree& t) {
  std::vector<std::string> out;
  for (const auto& [p, e] : t) out.push_back(p + (e.dir ? "/" : "=" + std::to_string(e.size)));
  return out;
}

// Runs a chain of changes in which each step builds on the one before, then checks the same
// history twice: as the tree that is left and as the feed entries it produced.
TEST(EmulatorTest, ChangesAsAnotherDeviceReachTheStoreAndTheFeed) {
  TempDir dir;
  auto emu = Emulator::Start({.state_dir = dir.File("state"), .control = false});
  ASSERT_TRUE(emu.ok()) << emu.error().text();
  Emulator& e = **emu;

  auto written = e.WriteFile(7, "notes/a.txt", "hello");
  ASSERT_TRUE(written.ok()) << written.error().text();
  EXPECT_EQ(written->sha256, base::Sha256Hex("hello"));
  ASSERT_FALSE(e.MakeFolder(7, "empty"));
  ASSERT_TRUE(e.WriteFile(7, "notes/deep/b.txt", "bb").ok());
  // Moving this file out first leaves only "deep/b.txt" below "notes", so the folder rename that
  // follows has one object to move and adds one entry to the feed.
  ASSERT_FALSE(e.Rename(7, "notes/a.txt", "a-moved.txt"));
  ASSERT_FALSE(e.Rename(7, "notes", "papers"));
  auto tree = e.Tree(7);
  ASSERT_TRUE(tree.ok());
  // "papers/" and "papers/deep/" were never made with MakeFolder; they are listed because a key
  // lies below them. "empty/" has no children and is there through its own marker.
  EXPECT_EQ(Paths(*tree), (std::vector<std::string>{"a-moved.txt=5", "empty/", "papers/", "papers/deep/",
                                                    "papers/deep/b.txt=2"}));
  EXPECT_EQ(*e.ReadFile(7, "a-moved.txt"), "hello");
  // The shape is the same tree without the hashes.
  auto shape = e.Shape(7);
  ASSERT_TRUE(shape.ok());
  // Clearing the hashes is the only adjustment before the comparison, so sizes, etags, version ids
  // and marker flags must also agree between the two listings.
  for (auto& [path, entry] : *tree) entry.sha256.clear();
  EXPECT_EQ(*shape, *tree);
  ASSERT_FALSE(e.Delete(7, "papers"));
  EXPECT_EQ(Paths(*e.Tree(7)), (std::vector<std::string>{"a-moved.txt=5", "empty/"}));

  // Feed entries follow objects, not calls: the folder rename and the folder delete each give one
  // entry, for "deep/b.txt", and none for "papers" or "deep", which have no object of their own.
  // The tree reads in between add nothing.
  EXPECT_EQ(Feed(e, 7), (std::vector<std::string>{
                            "1 p7/notes/a.txt emulator-device",
                            "1 p7/empty/ emulator-device",
                            "1 p7/notes/deep/b.txt emulator-device",
                            "8 p7/a-moved.txt emulator-device from p7/notes/a.txt",
                            "8 p7/papers/deep/b.txt emulator-device from p7/notes/deep/b.txt",
                            "6 p7/papers/deep/b.txt emulator-device",
                        }));

  // Refusals.
  struct Case {
    const char* what;
    base::Error err;
  } cases[] = {
      {"unknown volume", e.MakeFolder(99, "x")},
      {"dot segment", e.MakeFolder(7, "a/../b")},
      {"empty path", e.Delete(7, "/")},
      {"nothing there", e.Delete(7, "missing")},
      {"rename onto itself", e.Rename(7, "empty", "empty")},
      {"rename into itself", e.Rename(7, "empty", "empty/inner")},
      {"rename onto a file", e.Rename(7, "empty", "a-moved.txt")},
  };
  // The calls already ran, in order, while the array was being filled; this loop only looks at
  // their results. The tree check after it therefore shows that no refused call left a change
  // behind.
  for (const Case& c : cases) EXPECT_TRUE(c.err) << c.what;
  EXPECT_EQ(Paths(*e.Tree(7)), (std::vector<std::string>{"a-moved.txt=5", "empty/"}));
}

// Compares whole trees, so an entry too many fails as surely as a missing one. Every object that
// must be skipped really exists on disk before the tree is read.
TEST(EmulatorTest, LocalTreesLeaveOutTheReservedFolderAndLinks) {
  TempDir dir;
  const std::string root = dir.File("root");
  std::filesystem::create_directories(root + "/a/empty");
  std::filesystem::create_directories(root + "/.orvel-drive/state");
  std::ofstream(root + "/a/one.txt") << "one";
  std::ofstream(root + "/.orvel-drive/state/x") << "x";
  // The target is relative to the link's own folder and names an existing file, so the link is not
  // left out merely because it dangles.
  std::filesystem::create_symlink("a/one.txt", root + "/link");
  const Tree want = {{"a", {.dir = true}},
                     {"a/empty", {.dir = true}},
                     {"a/one.txt", {false, 3, base::Sha256Hex("one")}}};
  auto tree = ReadLocalTree(root);
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  EXPECT_EQ(*tree, want);
  // The shape is the same without the hashes.
  auto shape = ReadLocalShape(root);
  ASSERT_TRUE(shape.ok()) << shape.error().text();
  Tree want_shape = want;
  // The file is the only entry with a hash; folders have an empty one in both listings.
  want_shape["a/one.txt"].sha256.clear();
  EXPECT_EQ(*shape, want_shape);
  // A root that does not exist must be an error, not an empty tree, or a comparison could mistake
  // a missing folder for one with nothing in it.
  EXPECT_FALSE(ReadLocalShape(dir.File("missing")).ok());
}

// Speaks to the backend over HTTP as a device named "core-1" and checks that the resulting entries
// carry that name instead of the emulator's own device id.
TEST(EmulatorTest, ReportsAndDeviceDeletesOfTheCoreJoinTheFeed) {
  TempDir dir;
  auto emu = Emulator::Start({.state_dir = dir.File("state"), .control = false});
  ASSERT_TRUE(emu.ok()) << emu.error().text();
  Emulator& e = **emu;
  ASSERT_TRUE(e.WriteFile(7, "d/one.txt", "1").ok());
  ASSERT_TRUE(e.WriteFile(7, "d/two.txt", "2").ok());
  ASSERT_TRUE(e.WriteFile(7, "solo.txt", "s").ok());
  // The three writes above have put entries in the feed already; their number is kept so that they
  // can be cut off the front later.
  const size_t before = Feed(e, 7).size();

  base::json report = Exchange(e.BackendURL(), "POST", "/v1/drive/sync/changes/report",
                               {{"events", {{{"objectKey", "p7/solo.txt"},
                                             {"eventType", 1},
                                             {"eventTimeMs", 5},
                                             {"etag", "\"e\""},
                                             {"versionId", "v"},
                                             {"size", 1},
                                             {"volumeId", 7},
                                             {"sourceDeviceId", "core-1"}}}}});
  EXPECT_EQ(report.value("code", -1), 0);
  // The file's delete names its exact key with node type 1. The folder's delete below uses node
  // type 2 and a key ending in "/", and takes both files under it.
  base::json del_file = Exchange(e.BackendURL(), "POST", "/v1/drive/volumes/device/delete",
                                 {{"device_id", "core-1"}, {"volume_id", 7}, {"object_key", "p7/solo.txt"}, {"node_type", 1}});
  EXPECT_EQ(del_file.value("code", -1), 0) << del_file;
  base::json del_dir = Exchange(e.BackendURL(), "POST", "/v1/drive/volumes/device/delete",
                                {{"device_id", "core-1"}, {"volume_id", 7}, {"object_key", "p7/d/"}, {"node_type", 2}});
  EXPECT_EQ(del_dir.value("code", -1), 0) << del_dir;
  // Repeats the folder delete once its objects are gone. It must be answered with a code other
  // than 0, and the feed comparison below shows that it adds no entry.
  base::json missing = Exchange(e.BackendURL(), "POST", "/v1/drive/volumes/device/delete",
                                {{"device_id", "core-1"}, {"volume_id", 7}, {"object_key", "p7/d/"}, {"node_type", 2}});
  EXPECT_EQ(missing.value("code", -1), 40440) << missing;

  std::vector<std::string> feed = Feed(e, 7);
  // Iterator offsets are signed, hence the cast. What remains is one report and three deletes,
  // with the folder's delete spread over its two files.
  feed.erase(feed.begin(), feed.begin() + static_cast<long>(before));
  EXPECT_EQ(feed, (std::vector<std::string>{"1 p7/solo.txt core-1", "6 p7/solo.txt core-1", "6 p7/d/one.txt core-1",
                                            "6 p7/d/two.txt core-1"}));
  EXPECT_TRUE(e.Tree(7)->empty());
}

// Runs the same steps for both ways of setting the lifetime, each with a state folder and an
// emulator of its own, so no credential carries over from one round to the next.
TEST(EmulatorTest, IssuedCredentialsRunOutAtTheirExpiry) {
  // The lifetime given at the start (before any core asks) or set later.
  for (const bool at_start : {true, false}) {
    SCOPED_TRACE(at_start ? "lifetime given at the start" : "lifetime set later");
    TempDir dir;
    Options o{.state_dir = dir.File("state"), .control = false};
    if (at_start) o.credential_lifetime = 1s;
    auto emu = Emulator::Start(std::move(o));
    ASSERT_TRUE(emu.ok()) << emu.error().text();
    Emulator& e = **emu;
    ASSERT_TRUE(e.WriteFile(7, "a.txt", "1").ok());
    if (!at_start) e.SetCredentialLifetime(1s);
    // Taken before the request, so the expiry can be at most one second past the moment of issue.
    // The bound of two seconds below leaves a second for the exchange and still catches the
    // default of an hour.
    const auto asked = std::chrono::system_clock::now();
    base::json issued = Exchange(e.BackendURL(), "POST", "/v1/drive/volumes/credentials/issue_user",
                                 {{"scene", 1}, {"author", "device-x"}});
    // Ties the issued key to the first credential the store holds, so that the expiry read from
    // the reply is the one the store's answers are measured against.
    ASSERT_EQ(issued["credential"]["access_key_id"], e.zorb().credentials().front().access_key) << issued;
    const auto expiry = base::Time(std::chrono::milliseconds(issued["credential"]["expire_at_ms"].get<int64_t>()));
    ASSERT_LT(expiry.time_since_epoch(), (asked + 2s).time_since_epoch()) << "issued for an hour";
    // Signs a new URL on every call, so the second request does not simply reuse an aged one. A
    // transport failure gives -1, which matches neither expected status.
    auto get = [&] {
      const std::string url = e.zorb().Presign("GET", e.bucket(), "p7/a.txt");
      fakehttp::ClientRequest req{.method = "GET", .target = url.substr(url.find('/', std::string("http://").size()))};
      auto res = fakehttp::RoundTrip(e.zorb().port(), req);
      return res.ok() ? res->status : -1;
    };
    EXPECT_EQ(get(), 200);
    // Waits for the expiry the backend reported plus 50 ms, not for a fixed time, so a slow
    // exchange beforehand does not matter. The cast brings the sum to the system clock's own tick.
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(expiry.time_since_epoch() + 50ms)));
    EXPECT_EQ(get(), 400);
  }
}

// The program, driven through its control interface with plain HTTP.
// The core's data folder on a disk of its own fills up and gets its space
// back; a kept harness folder keeps what the disk held once unmounted.
TEST(HarnessTest, ADataDiskOfItsOwnFillsUpAndComesBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  TempDir dir;
  const std::string data = dir.path() + "/core";
  // The stream is closed before its state is read: data may sit in its buffer until then, and a
  // full disk could show up only when the buffer is flushed.
  auto write = [&](const std::string& name, size_t size) {
    std::ofstream out(data + "/" + name, std::ios::binary | std::ios::trunc);
    out << std::string(size, 'x');
    out.close();
    return bool(out);
  };
  {
    // The disk holds 8 MiB. The inner scope matters, as the harness has to be destroyed, and the
    // disk unmounted, before the checks after it.
    auto h = Harness::Start({.core_binary = ORVELDRIVE_CORE_BIN, .dir = dir.path(), .start_core = false,
                             .data_disk_bytes = 8 << 20});
    ASSERT_TRUE(h.ok()) << h.error().text();
    EXPECT_EQ((*h)->StageDir(), data + "/.stage");
    ASSERT_TRUE(write("before", 1 << 20));
    // Leaves 64 KiB of room: the 16 KiB file fits, the 256 KiB one does not. Passing nullopt later
    // lifts the limit, and 2 MiB can be written again.
    ASSERT_FALSE((*h)->LimitDataDisk(64 << 10));
    EXPECT_TRUE(write("small", 16 << 10));
    EXPECT_FALSE(write("too-big", 256 << 10)) << "a write past the room left";
    ASSERT_FALSE((*h)->LimitDataDisk(std::nullopt));
    EXPECT_TRUE(write("after", 2 << 20));
  }
  // Read after the harness is gone, so these sizes come from the plain folder at the same path and
  // show that the files were carried over from the disk.
  EXPECT_EQ(std::filesystem::file_size(data + "/after"), size_t{2} << 20);
  EXPECT_EQ(std::filesystem::file_size(data + "/before"), size_t{1} << 20);
  std::ifstream mounts("/proc/self/mounts");
  std::stringstream all;
  all << mounts.rdbuf();
  // The spaces on both sides make the path match a whole field of the mount table, not the
  // beginning of a longer path.
  EXPECT_EQ(all.str().find(" " + data + " "), std::string::npos) << "still mounted";
}

// Runs the emulator as a child process. The state folder belongs to the fixture, not to a run, so
// a test can call Start, Stop and Start again and find the same state.
class EmulatorProgramTest : public ::testing::Test {
 protected:
  // Ends a program that a failed assertion left running; after a Stop in the test itself this does
  // nothing.
  void TearDown() override { Stop(); }
  // Starts the program (its standard input a pipe held open here) and reads
  // the three URL lines it prints.
  void Start() {
    // Each run writes to a file of its own, so the wait below cannot pick up the URLs of the run
    // before.
    const std::string out = dir_.File("out-" + std::to_string(++runs_));
    int fds[2];
    // Close-on-exec keeps the child from inheriting the write end. If it held that end itself,
    // closing ours would never bring it the end of its input, and Stop would wait forever.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    stdin_ = fds[1];
    auto log = platform::process::OpenFile(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(log.ok());
    platform::process::SpawnRequest req;
    req.argv = {CLOUD_EMULATOR_BIN, "--state-dir", dir_.File("state"), "--volume", "3:work"};
    req.stdio = {fds[0], (*log)->fd(), 2};
    auto pid = platform::process::Spawn(req);
    ::close(fds[0]);
    ASSERT_TRUE(pid.ok()) << pid.error().text();
    pid_ = *pid;
    urls_.clear();
    // Every round reads the file again from its start and rebuilds the map, until three different
    // names are there. 2400 rounds of 50 ms bound the wait at about two minutes.
    for (int i = 0; i < 2400 && urls_.size() < 3; ++i) {
      urls_.clear();
      std::ifstream in(out);
      std::string name, url;
      while (in >> name >> url) urls_[name] = url;
      if (urls_.size() < 3) std::this_thread::sleep_for(50ms);  // polling the child's output
    }
    ASSERT_EQ(urls_.size(), 3u);
  }
  // Closing its standard input ends the program in order.
  int Stop() {
    // Without a running child there is nothing to close or reap, which makes a second call
    // harmless.
    if (pid_ <= 0) return -1;
    ::close(stdin_);
    // Reaping waits for the child to end, so the pipe has to be closed first. Only a normal exit
    // gives its exit code; a death by signal gives -1.
    auto status = platform::process::Reap(pid_);
    pid_ = -1;
    return status.ok() && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  TempDir dir_;
  std::map<std::string, std::string> urls_;
  int runs_ = 0;
  int stdin_ = -1;
  // -1 while no child is running; Stop relies on this to close the pipe and reap the child only
  // once per run.
  pid_t pid_ = -1;
};

// One long scenario: the first run builds up state that the second run must serve again, so later
// checks depend on the writes, the acknowledged cursor and the device grant made early on.
TEST_F(EmulatorProgramTest, ControlInterfaceAndStateAcrossARestart) {
  Start();
  const std::string control = urls_["control"], backend = urls_["backend"];
  base::json w = Exchange(control, "POST", "/control/write", {{"volume_id", 3}, {"path", "x/y.txt"}, {"content", "abc"}});
  EXPECT_EQ(w.value("ok", false), true) << w;
  EXPECT_EQ(w.value("sha256", ""), base::Sha256Hex("abc"));
  // The length is given explicitly because the content starts with a zero byte, at which a plain C
  // string would end.
  base::json b64 = Exchange(control, "POST", "/control/write",
                            {{"volume_id", 3}, {"path", "bin"}, {"content_base64", base::Base64Encode(std::string("\0\1", 2))}});
  EXPECT_EQ(b64.value("size", 0), 2) << b64;
  base::json bad = Exchange(control, "POST", "/control/write", {{"volume_id", 3}, {"path", "../up"}, {"content", "x"}});
  EXPECT_EQ(bad["http_status"], 400) << bad;
  EXPECT_NE(bad.value("error", "").find("invalid path"), std::string::npos) << bad;
  EXPECT_EQ(Exchange(control, "GET", "/control/nothing")["http_status"], 404);

  // A fault, counted.
  base::json f = Exchange(control, "POST", "/control/faults",
                          {{"service", "backend"}, {"pattern", "/v1/drive/volumes/list"}, {"status", 503}, {"times", 1}});
  // The rule answers one request with 503 and lets the next one through, yet its count is 2
  // afterwards: requests that match are counted even when the rule's "times" is used up.
  ASSERT_EQ(f.value("ok", false), true) << f;
  EXPECT_EQ(Exchange(backend, "POST", "/v1/drive/volumes/list", base::json::object())["http_status"], 503);
  base::json listed = Exchange(backend, "POST", "/v1/drive/volumes/list", base::json::object());
  EXPECT_EQ(listed["owned_volumes"][0]["name"], "work") << listed;
  base::json faults = Exchange(control, "GET", "/control/faults");
  EXPECT_EQ(faults["faults"][0]["matched"], 2) << faults;
  // Acknowledges sequence 1 for volume 3; the last check of this test looks for it in state.json.
  EXPECT_EQ(Exchange(backend, "POST", "/v1/drive/sync/cursor/ack", {{"volumeId", 3}, {"ackedSeq", 1}}).value("code", -1), 0);
  base::json granted = Exchange(backend, "POST", "/v1/drive/sync/device_subscription/upsert",
                                {{"device_id", "dev-1"}, {"enabled", true}});
  EXPECT_EQ(granted["subscription"]["enabled"], true) << granted;
  // The owner withdraws sync from a device the emulator has seen.
  EXPECT_EQ(Exchange(control, "POST", "/control/device", {{"device_id", "dev-1"}, {"enabled", false}}).value("ok", false),
            true);
  base::json withdrawn =
      Exchange(backend, "POST", "/v1/drive/sync/device_subscription/get", {{"device_id", "dev-1"}});
  EXPECT_EQ(withdrawn["subscription"]["enabled"], false) << withdrawn;
  EXPECT_EQ(Exchange(control, "POST", "/control/device", {{"device_id", "dev-2"}, {"enabled", true}})["http_status"], 400);
  // Grants sync again, so that the second run has an enabled record to bring back.
  Exchange(control, "POST", "/control/device", {{"device_id", "dev-1"}, {"enabled", true}});
  // Kept for comparison with the entries the second run lists, hashes and version ids included as
  // far as the reply carries them.
  const base::json tree = Exchange(control, "GET", "/control/tree?volume_id=3");
  ASSERT_EQ(tree["entries"].size(), 3u) << tree;  // bin, x, x/y.txt
  // Volumes of the account come and get new names.
  EXPECT_EQ(Exchange(control, "POST", "/control/volume", {{"volume_id", 4}, {"name", "play"}}).value("ok", false), true);
  EXPECT_EQ(Exchange(control, "POST", "/control/volume", {{"volume_id", 4}, {"name", ""}})["http_status"], 400);
  EXPECT_EQ(Exchange(control, "POST", "/control/volume/remove", {{"volume_id", 5}})["http_status"], 400);
  auto names = [&](const std::string& url) {
    std::vector<std::string> out;
    const base::json listing = Exchange(url, "POST", "/v1/drive/volumes/list", base::json::object());
    for (const auto& v : listing["owned_volumes"]) out.push_back(v.value("name", ""));
    return out;
  };
  EXPECT_EQ(names(backend), (std::vector<std::string>{"work", "play"}));
  // The runtime policy changes by a merge patch.
  EXPECT_EQ(Exchange(control, "POST", "/control/policy", base::json::array())["http_status"], 400);
  EXPECT_EQ(Exchange(control, "POST", "/control/policy", {{"client_enabled", false}}).value("ok", false), true);
  base::json beat = Exchange(backend, "POST", "/v1/drive/volumes/client/heartbeat", base::json::object());
  EXPECT_EQ(beat["policy"]["client_enabled"], false) << beat;
  // A field the patch did not name keeps its value, so the patch is merged and does not replace
  // the policy.
  EXPECT_EQ(beat["policy"]["max_upload_concurrency"], 3) << beat;
  // Node attributes are listed as added.
  Exchange(control, "POST", "/control/attribute", {{"volume_id", 3}, {"path", "x"}, {"key", "readonly"}, {"value", "true"}});
  base::json attrs =
      Exchange(backend, "POST", "/v1/drive/metadata/node_attributes/snapshots/list", {{"volume_id", 3}});
  ASSERT_EQ(attrs["attributes"].size(), 1u) << attrs;
  EXPECT_EQ(attrs["attributes"][0]["attr_key"], "readonly") << attrs;
  // The quota refuses uploads of one volume until it is lifted.
  auto allowed = [&](int64_t volume) {
    return Exchange(backend, "POST", "/v1/drive/usage/check", {{"volume_id", std::to_string(volume)}})["upload_allowed"];
  };
  // A request without "upload_allowed" is refused, not read as either value. The checks below also
  // ask about volume 4, to show that the switch concerns one volume only.
  EXPECT_EQ(Exchange(control, "POST", "/control/quota", {{"volume_id", 3}})["http_status"], 400);
  Exchange(control, "POST", "/control/quota", {{"volume_id", 3}, {"upload_allowed", false}});
  EXPECT_EQ(allowed(3), false);
  EXPECT_EQ(allowed(4), true);
  Exchange(control, "POST", "/control/quota", {{"volume_id", 3}, {"upload_allowed", true}});
  EXPECT_EQ(allowed(3), true);
  // The next feed page asks for a full resynchronisation, the one after
  // it no longer.
  auto full = [&] {
    return Exchange(backend, "POST", "/v1/drive/sync/changes/pull_one", {{"volumeId", 3}})["needFullSync"];
  };
  Exchange(control, "POST", "/control/full-sync", {{"volume_id", 3}});
  // Each call pulls a page and so uses up the request for a full resynchronisation; the two
  // expectations cannot change places.
  EXPECT_EQ(full(), true);
  EXPECT_EQ(full(), false);
  // Credentials issued from now on last as long as asked.
  EXPECT_EQ(Exchange(control, "POST", "/control/credentials", {{"ttl_seconds", "90"}})["http_status"], 400);
  EXPECT_EQ(Exchange(control, "POST", "/control/credentials", {{"ttl_seconds", 90}}).value("ok", false), true);
  // Read before the request, so the difference is 90,000 ms plus the time until the issue. The
  // limits allow a second either way. The "90" sent as a string above was refused and set nothing.
  const int64_t asked = base::UnixMillis(base::SystemClock().Now());
  base::json issued = Exchange(backend, "POST", "/v1/drive/volumes/credentials/issue_user", {{"scene", 1}, {"author", "a"}});
  const int64_t lasts = issued["credential"].value("expire_at_ms", int64_t{0}) - asked;
  EXPECT_GE(lasts, 89'000) << issued;
  EXPECT_LE(lasts, 91'000) << issued;
  // The program must have ended in order before the next start, because the state is written one
  // last time when it stops, and its ports must be free again.
  EXPECT_EQ(Stop(), 0);

  // The next run serves the same objects, feed, device records and volumes
  // where the last did.
  auto before = urls_;
  Start();
  // Compares all three URLs, ports included, although no port was asked for on the command line.
  EXPECT_EQ(urls_, before);
  base::json again = Exchange(urls_["control"], "GET", "/control/tree?volume_id=3");
  EXPECT_EQ(again["entries"], tree["entries"]);
  EXPECT_EQ(names(urls_["backend"]), (std::vector<std::string>{"work", "play"}));
  // Volume 3 is known already, so setting it again renames it; together with the removal of volume
  // 4, a single name is left.
  Exchange(urls_["control"], "POST", "/control/volume", {{"volume_id", 3}, {"name", "job"}});
  Exchange(urls_["control"], "POST", "/control/volume/remove", {{"volume_id", 4}});
  EXPECT_EQ(names(urls_["backend"]), (std::vector<std::string>{"job"}));
  fakehttp::ClientRequest get{.method = "GET", .target = "/control/file?volume_id=3&path=x/y.txt"};
  auto file = fakehttp::RoundTrip(PortOf(urls_["control"]), get);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->body, "abc");
  // The first run wrote "x/y.txt" and then "bin", as sequences 1 and 2. Asking for what follows 1
  // must give "bin" alone, which shows that the numbering survived too.
  base::json page = Exchange(urls_["backend"], "POST", "/v1/drive/sync/changes/pull_one", {{"volumeId", 3}, {"afterSeq", 1}});
  ASSERT_EQ(page["states"].size(), 1u) << page;
  EXPECT_EQ(page["states"][0]["objectKey"], "p3/bin");
  base::json device =
      Exchange(urls_["backend"], "POST", "/v1/drive/sync/device_subscription/get", {{"device_id", "dev-1"}});
  EXPECT_EQ(device["subscription"]["enabled"], true) << device;
  // An equal creation time shows that the record was loaded, not made anew by the request.
  EXPECT_EQ(device["subscription"]["created_at_ms"], granted["subscription"]["created_at_ms"]) << device;
  std::ifstream state(dir_.File("state") + "/state.json");
  std::stringstream text;
  text << state.rdbuf();
  auto parsed = base::ParseJSON(text.str());
  ASSERT_TRUE(parsed.ok());
  // The second run acknowledged nothing, so this value was carried over from the first run's
  // state.
  EXPECT_EQ((*parsed)["feed"]["acked"]["3"], base::json::array({1}));
}

}  // namespace
}  // namespace cloud_emulator
