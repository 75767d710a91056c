// The drive bridge against a scripted /rpc endpoint: runtime-file failures,
// the call sequence of a volume switch, the environment choice, the drive
// core's refusals and malformed answers, stalls, and the parameter checks;
// and one exchange with the real drive core program.
#include "orvel-daemon/cmd/orvel-daemon/internal/drivesync/drivesync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/drivesync/internal.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/jsonrpc/jsonrpc.h"
#include "testing/daemon_logs/daemon_logs.h"
#include "testing/fakehttp/server.h"

namespace orveldaemon::drivesync {
namespace {

using base::json;
using namespace std::chrono_literals;

// Passed as call_timeout where the bound itself is not under test.
constexpr base::Duration kGenerous = std::chrono::seconds(60);

// A fresh home directory, removed at the end.
class Home {
 public:
  // Creates the directory but neither runtime file, so a test that writes nothing sees a missing
  // file.
  Home() {
    std::string tmpl = ::testing::TempDir() + "drivesync-test-XXXXXX";
    // mkdtemp replaces the six X characters in place, which is why it is given a mutable string
    // and not a literal.
    path_ = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(path_ + "/.orvel/desktop");
  }
  ~Home() {
    // The error_code overload reports a failed removal instead of throwing, and an exception
    // leaving a destructor would end the process.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Spells out the paths instead of calling PathsForHome, so the service tests do not depend on
  // that function, which has its own test below.
  Paths paths() const { return Paths{path_ + "/.orvel/desktop/runtime.json", path_ + "/.orvel/desktop/runtime.beta.json"}; }
  // Opening the stream truncates the file, so earlier content is replaced. The temporary stream
  // closes at the end of the statement, so the content is written out before a service reads it.
  void Write(const std::string& file, const std::string& content) const { std::ofstream(file) << content; }
  // The port is not checked, which lets tests write values such as 0 and 65536.
  void PointAt(const std::string& file, int port) const { Write(file, R"({"drive":{"port":)" + std::to_string(port) + "}}"); }

 private:
  std::string path_;
};

// The drive core's /rpc as a script: each method gets a fixed answer
// (status and body); the request bodies are kept in arrival order.
class RpcStub {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };
  // The handler captures this, so a stub must stay where it was built; the mutex member already
  // rules out copying and moving.
  RpcStub() {
    auto s = fakehttp::Server::Start({}, [this](fakehttp::Request& r) { return Handle(r); });
    EXPECT_TRUE(s.ok());
    server_ = std::move(*s);
  }
  // Answers method with {"jsonrpc":"2.0","id":1,"result":<result>}.
  void Result(const std::string& method, const std::string& result) {
    Raw(method, R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}");
  }
  // dump() adds the quotes and escapes the text, so a message with quotes in it still gives valid
  // JSON.
  void Error(const std::string& method, int code, const std::string& message) {
    Raw(method, R"({"jsonrpc":"2.0","id":1,"error":{"code":)" + std::to_string(code) + R"(,"message":)" +
                    json(message).dump() + "}}");
  }
  // Replaces the method's earlier answer, so a test can change the script between calls while the
  // server is running.
  void Raw(const std::string& method, std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    answers_[method] = Answer{status, std::move(body)};
  }
  // Returns a copy made under the lock, so the caller can inspect it while further requests
  // arrive.
  std::vector<std::string> Bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::vector<std::string> Methods() const {
    std::vector<std::string> out;
    // Bodies() takes the lock itself, so this method must not hold it: std::mutex is not
    // recursive. The parse throws on a body that is not JSON.
    for (const std::string& b : Bodies()) out.push_back(json::parse(b).value("method", ""));
    return out;
  }
  int port() const { return server_->port(); }
  fakehttp::Server& server() { return *server_; }

 private:
  fakehttp::Response Handle(fakehttp::Request& r) {
    fakehttp::Response out;
    std::lock_guard lock(mu_);
    // Recorded ahead of the checks below, so a request with the wrong path or header still counts
    // where a test asserts that nothing was sent.
    bodies_.push_back(r.body);
    // A request that is not a JSON POST to /rpc gets a bare 400 in place of the scripted answer,
    // so tests that expect ok also check how the client forms its requests.
    if (r.method != "POST" || r.path() != "/rpc" || r.Header("Content-Type").value_or("") != "application/json") {
      out.status = 400;
      return out;
    }
    const std::string method = json::parse(r.body, nullptr, false).value("method", "");
    auto it = answers_.find(method);
    if (it == answers_.end()) {
      // An unscripted method is answered as JSON-RPC's "method not found", which one test uses as
      // a refusal by leaving the status method out of the script.
      out.SetBody(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: )" + method + "\"}}");
    } else {
      out.status = it->second.status;
      out.SetBody(it->second.body);
    }
    out.SetHeader("Content-Type", "application/json");
    return out;
  }

  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> bodies_;
  // Declared last and so destroyed first, before the map, list and mutex that its handler uses.
  std::unique_ptr<fakehttp::Server> server_;
};

// The id is 7 while the bodies sent to the drive core carry id 1, so the two exchanges cannot be
// confused. A discarded json value leaves params out altogether, which is a different request from
// one with params null.
dispatch::Message Request(const std::string& method, const json& params) {
  json m{{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}};
  if (!params.is_discarded()) m["params"] = params;
  auto decoded = jsonrpc::DecodeMessage(m.dump());
  EXPECT_TRUE(decoded.ok());
  return *decoded;
}

constexpr const char* kStatus = "drive/getvolumesyncstatus";
constexpr const char* kSet = "drive/setvolumesync";

// The handler's result as JSON; a JSON-RPC error as {"rpcError": code, "message": text}.
json Call(const Service& svc, const std::string& method, const json& params) {
  // The handler is called directly, with no dispatcher and so no device validator in between; the
  // target device id just has to be non-empty.
  const dispatch::Message msg = Request(method, params);
  base::Result<dispatch::Value> r = method == kStatus ? svc.VolumeSyncStatus(base::Context::Background(), msg)
                                                      : svc.SetVolumeSync(base::Context::Background(), msg);
  if (!r.ok()) {
    const auto* e = base::As<dispatch::ExtensionError>(r.error());
    // An error of another type gets its own key, so it cannot match an expected rpcError, and its
    // text shows in the failed comparison.
    if (!e) return json{{"internalError", r.error().text()}};
    return json{{"rpcError", e->code()}, {"message", e->message()}, {"hasData", e->data().has_value()}};
  }
  return json::parse(jsonrpc::Encode(*r));
}

json StatusParams(const std::string& volume, const std::string& env = "") {
  json p{{"volumeId", volume}, {"targetDeviceId", "dev-1"}};
  // Without a name the whole _meta member is absent, so most requests in these tests exercise the
  // path with no metadata.
  if (!env.empty()) p["_meta"] = {{"orvelEnv", env}};
  return p;
}
json SetParams(const std::string& volume, bool enabled) {
  return json{{"volumeId", volume}, {"enabled", enabled}, {"targetDeviceId", "dev-1"}};
}

class DriveSyncTest : public ::testing::Test {
 protected:
  // The beta runtime file is not written here, so a request that wrongly chose the beta client
  // would find no port.
  void SetUp() override { home_.PointAt(home_.paths().runtime_file, stub_.port()); }
  // A loaded machine may take longer than the real second for a loopback
  // call; the tests of the bound itself use the real one.
  std::shared_ptr<Service> NewSvc() { return NewService(home_.paths(), nullptr, kGenerous); }

  daemon_logs::Capture logs_;  // before the service, which takes the default logger
  Home home_;
  RpcStub stub_;
};

// The volume id has to equal the one the tests ask for, because an answer about another volume is
// rejected as invalid.
const char* kVolume12 = R"({"volumeId":"12","localPath":"/Users/u/Drive","enabled":true,"status":"syncing"})";

TEST_F(DriveSyncTest, RuntimeFileFailuresAreRetriableWithTheirStage) {
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> make;
    const char* reason;
  };
  // The oversized file is valid JSON of 20 bytes plus 4,077 spaces, 4,097 in all and one over the
  // limit, so size is its only defect. A port of the wrong type counts as malformed, while a null
  // or absent one counts as missing. Ports 0 and 65536 are the nearest values outside the valid
  // range.
  const Case cases[] = {
      {"missing", [](const std::string& f) { std::filesystem::remove(f); }, "file missing"},
      {"oversized", [&](const std::string& f) { home_.Write(f, R"({"drive":{"port":1}})" + std::string(4077, ' ')); },
       "file oversized"},
      {"directory", [](const std::string& f) { std::filesystem::remove(f), std::filesystem::create_directory(f); },
       "file is not regular"},
      {"malformed", [&](const std::string& f) { home_.Write(f, R"({"drive":)"); }, "file malformed"},
      {"port is text", [&](const std::string& f) { home_.Write(f, R"({"drive":{"port":"80"}})"); }, "file malformed"},
      {"no drive", [&](const std::string& f) { home_.Write(f, R"({"other":1})"); }, "port missing"},
      {"null port", [&](const std::string& f) { home_.Write(f, R"({"drive":{"port":null}})"); }, "port missing"},
      {"port 0", [&](const std::string& f) { home_.PointAt(f, 0); }, "port out of range"},
      {"port 65536", [&](const std::string& f) { home_.PointAt(f, 65536); }, "port out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = home_.path() + "/.orvel/desktop/runtime.json";
    std::error_code ec;
    // remove_all also clears the directory that one case leaves at this path, which could not be
    // opened for writing as a file.
    std::filesystem::remove_all(file, ec);
    // Each case starts from a file that works, so its failure comes from the one change that make
    // applies.
    home_.PointAt(file, stub_.port());
    c.make(file);
    // The reason is checked on the function itself, because the service's answers below carry the
    // general message without it.
    auto port = ReadRuntimePort(base::Context::Background(), file);
    ASSERT_FALSE(port.ok());
    EXPECT_EQ(port.error().text(), std::string("orvel drive core unavailable: runtime ") + c.reason);

    auto svc = NewSvc();
    const json unavailable{{"code", "DRIVE_UNAVAILABLE"}, {"message", "Orvel Drive Core unavailable"}, {"retriable", true}};
    EXPECT_EQ(Call(*svc, kStatus, StatusParams("12")), (json{{"ok", false}, {"error", unavailable}}));
    // Enabling asks for the device status first and fails there, while disabling goes straight to
    // the volume call, so the same broken file gives two different stages.
    json staged = unavailable;
    staged["failureStage"] = "device_status_query";
    EXPECT_EQ(Call(*svc, kSet, SetParams("12", true)), (json{{"ok", false}, {"error", staged}}));
    staged["failureStage"] = "volume_sync_set";
    EXPECT_EQ(Call(*svc, kSet, SetParams("12", false)), (json{{"ok", false}, {"error", staged}}));
  }
  // With no usable port nothing can have reached the stub, and an unavailable drive core is not
  // logged as a warning by either handler.
  EXPECT_TRUE(stub_.Bodies().empty());
  EXPECT_TRUE(logs_.With("Drive volume sync status failed").empty());
  EXPECT_TRUE(logs_.With("Drive set volume sync failed").empty());

  // A file of exactly 4,096 bytes is still read.
  const std::string small = R"({"drive":{"port":)" + std::to_string(stub_.port()) + "}}";
  // Trailing spaces are legal after a JSON value, so the padding changes the size and not the
  // meaning.
  home_.Write(home_.paths().runtime_file, small + std::string(4096 - small.size(), ' '));
  EXPECT_EQ(*ReadRuntimePort(base::Context::Background(), home_.paths().runtime_file), stub_.port());
  // A link to the file is followed.
  const std::string link = home_.path() + "/link.json";
  std::filesystem::create_symlink(home_.paths().runtime_file, link);
  EXPECT_EQ(*ReadRuntimePort(base::Context::Background(), link), stub_.port());
  // A context that has ended reads nothing.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The same link gave a valid port just above, so the ended context is the one possible cause of
  // this error.
  EXPECT_EQ(ReadRuntimePort(ended, link).error().text(), "orvel drive core unavailable: runtime discovery canceled");
}

TEST_F(DriveSyncTest, VolumeSwitchCallsInOrder) {
  struct Case {
    const char* name;
    bool enabled;
    const char* device_enabled;
    std::vector<std::string> methods;
  };
  // The device is switched on only when a volume is being enabled and the device reports itself
  // off. Disabling skips the device calls even though the scripted device is off.
  const Case cases[] = {
      {"enable, device off", true, "false", {"drive.getDeviceSyncStatus", "drive.setDeviceSync", "drive.setVolumeSync"}},
      {"enable, device on", true, "true", {"drive.getDeviceSyncStatus", "drive.setVolumeSync"}},
      {"disable", false, "false", {"drive.setVolumeSync"}},
  };
  // One service serves all cases although each case moves the runtime file to another port, which
  // works because the file is read again for each request.
  auto svc = NewSvc();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stub per case starts with an empty list of bodies, so the method list compared below
    // belongs to this case alone.
    RpcStub stub;
    home_.PointAt(home_.paths().runtime_file, stub.port());
    stub.Result("drive.getDeviceSyncStatus", std::string(R"({"enabled":)") + c.device_enabled + R"(,"status":"on"})");
    stub.Result("drive.setDeviceSync", R"({"enabled":true})");
    // The drive core's answer is reported, not the request.
    stub.Result("drive.setVolumeSync", std::string(R"({"volumeId":"12","enabled":)") + (c.enabled ? "false" : "true") + "}");
    json params = SetParams("12", c.enabled);
    params["initialSyncPriority"] = 5;
    // The scripted answer is the opposite of the request, so for the enabling cases the expected
    // value is false; echoing the request would fail here.
    EXPECT_EQ(Call(*svc, kSet, params), (json{{"ok", true}, {"volumeId", "12"}, {"enabled", !c.enabled}}));
    EXPECT_EQ(stub.Methods(), c.methods);
    std::vector<std::string> bodies = stub.Bodies();
    ASSERT_FALSE(bodies.empty());
    // The comparison is on exact text, so it also fixes the key order, which is alphabetical, and
    // the id of 1. It shows the priority going out with a disable as well.
    EXPECT_EQ(bodies.back(), std::string(R"({"id":1,"jsonrpc":"2.0","method":"drive.setVolumeSync","params":{"enabled":)") +
                                 (c.enabled ? "true" : "false") + R"(,"initialSyncPriority":5,"volumeId":"12"}})");
    // Just the first case makes three calls. Neither device call carries the volume id or the
    // priority.
    if (bodies.size() == 3) {
      EXPECT_EQ(bodies[0], R"({"id":1,"jsonrpc":"2.0","method":"drive.getDeviceSyncStatus","params":{}})");
      EXPECT_EQ(bodies[1], R"({"id":1,"jsonrpc":"2.0","method":"drive.setDeviceSync","params":{"enabled":true}})");
    }
  }
}

// The drive core reports a volume in error, yet ok is true, since ok tells whether the question
// was answered. The unknown "extra" member is dropped, and localPath, absent from the answer, is
// absent from the result.
TEST_F(DriveSyncTest, StatusIsCopiedFromTheDriveCore) {
  stub_.Result("drive.getVolumeSyncStatus",
               R"({"volumeId":"12","enabled":false,"status":"error","rootStatus":"missing","errorCode":"ROOT_GONE",)"
               R"("errorMessage":"gone","extra":1})");
  auto svc = NewSvc();
  EXPECT_EQ(Call(*svc, kStatus, StatusParams("12")),
            (json{{"ok", true}, {"volumeId", "12"}, {"enabled", false}, {"status", "error"}, {"rootStatus", "missing"},
                  {"errorCode", "ROOT_GONE"}, {"errorMessage", "gone"}}));
  EXPECT_EQ(stub_.Bodies(), std::vector<std::string>{
                                R"({"id":1,"jsonrpc":"2.0","method":"drive.getVolumeSyncStatus","params":{"volumeId":"12"}})"});
}

TEST_F(DriveSyncTest, PPEEnvironmentSelectsTheBetaRuntimeFile) {
  RpcStub beta;
  home_.PointAt(home_.paths().beta_runtime_file, beta.port());
  stub_.Result("drive.getVolumeSyncStatus", kVolume12);
  beta.Result("drive.getVolumeSyncStatus", kVolume12);
  struct Case {
    const char* env;
    bool beta;
  };
  // The first name matches once its spaces are trimmed. "ppe_" has nothing after the prefix and
  // "ppe_a.b" contains a dot, which the pattern does not accept, so both go to the ordinary file.
  const Case cases[] = {{" ppe_x ", true}, {"ppe_A-b_9", true}, {"ppe_", false}, {"ppe_a.b", false},
                        {"prod", false},   {"", false}};
  auto svc = NewSvc();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    // Both stubs keep their bodies across the loop, so each case compares the growth of the lists
    // and not their sizes.
    const size_t normal_before = stub_.Bodies().size(), beta_before = beta.Bodies().size();
    json params = StatusParams("12");
    // Tests the first character, so the empty name sends no _meta at all.
    if (*c.env) params["_meta"] = {{"orvelEnv", c.env}};
    EXPECT_EQ(Call(*svc, kStatus, params).value("ok", false), true);
    EXPECT_EQ(beta.Bodies().size() - beta_before, c.beta ? 1u : 0u);
    EXPECT_EQ(stub_.Bodies().size() - normal_before, c.beta ? 0u : 1u);
  }
  auto selected = logs_.With("Drive environment selected");
  // One line per request, including those that name no environment.
  ASSERT_EQ(selected.size(), std::size(cases));
  // The logged name is the trimmed one, the same text that was matched against the pattern.
  EXPECT_EQ(selected[0].fields["orvelEnv"], "ppe_x");
  EXPECT_EQ(selected[0].level, "info");
}

TEST_F(DriveSyncTest, RefusalsCarryTheRemoteFields) {
  const std::string prefix = "coordinator: device subscription service unavailable: UpsertDeviceSubscription code=";
  struct Case {
    const char* name;
    std::string message;
    json want;  // the error block's remote fields
  };
  // The business code, inner message and log id are split out only if the whole pattern fits. In
  // the first case "4001", "quota exceeded" and "20261216" become separate fields; with the log id
  // missing, a code of "x1" or a space in the log id, the full text stays in remoteMessage and the
  // other two fields are left out.
  const Case cases[] = {
      {"with log id", prefix + "4001 msg=quota exceeded logid=20261216",
       {{"remoteCode", -32000}, {"remoteBusinessCode", 4001}, {"remoteMessage", "quota exceeded"},
        {"remoteLogId", "20261216"}}},
      {"without log id", prefix + "4001 msg=quota exceeded",
       {{"remoteCode", -32000}, {"remoteMessage", prefix + "4001 msg=quota exceeded"}}},
      {"bad business code", prefix + "x1 msg=quota exceeded logid=1",
       {{"remoteCode", -32000}, {"remoteMessage", prefix + "x1 msg=quota exceeded logid=1"}}},
      {"log id with a space", prefix + "4001 msg=quota exceeded logid=1 2",
       {{"remoteCode", -32000}, {"remoteMessage", prefix + "4001 msg=quota exceeded logid=1 2"}}},
      {"other failure", "synccontrol: coordinator not bound",
       {{"remoteCode", -32000}, {"remoteMessage", "synccontrol: coordinator not bound"}}},
  };
  // The device must report itself off, or enabling would skip drive.setDeviceSync, the call that
  // each case makes fail.
  stub_.Result("drive.getDeviceSyncStatus", R"({"enabled":false,"status":"off"})");
  auto svc = NewSvc();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's warning, so that exactly one is expected below.
    logs_.Clear();
    stub_.Error("drive.setDeviceSync", -32000, c.message);
    json block{{"code", "DRIVE_REQUEST_FAILED"}, {"message", "Orvel Drive Core rejected the request"},
               {"retriable", false}, {"failureStage", "device_sync_enable"}};
    block.update(c.want);
    EXPECT_EQ(Call(*svc, kSet, SetParams("12", true)), (json{{"ok", false}, {"error", block}}));
    auto warn = logs_.With("Drive set volume sync failed");
    ASSERT_EQ(warn.size(), 1u);
    // The log entry has the remote fields at its top level beside code, volumeId and failureStage,
    // and leaves out the general message and the retriable flag.
    json fields = c.want;
    fields.update(json{{"code", "DRIVE_REQUEST_FAILED"}, {"volumeId", "12"}, {"failureStage", "device_sync_enable"}});
    EXPECT_EQ(warn[0].fields, fields);
    EXPECT_EQ(warn[0].level, "warn");
  }

  // A method the drive core does not serve.
  logs_.Clear();
  // The status method has no scripted answer in this test, so the stub refuses it. The block has
  // no failureStage, as a status request is a single call.
  EXPECT_EQ(Call(*svc, kStatus, StatusParams("12")),
            (json{{"ok", false},
                  {"error",
                   {{"code", "DRIVE_REQUEST_FAILED"}, {"message", "Orvel Drive Core rejected the request"},
                    {"retriable", false}, {"remoteCode", -32601},
                    {"remoteMessage", "method not found: drive.getVolumeSyncStatus"}}}}));
  auto warn = logs_.With("Drive volume sync status failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].fields, (json{{"code", "DRIVE_REQUEST_FAILED"}, {"volumeId", "12"}, {"remoteCode", -32601},
                                  {"remoteMessage", "method not found: drive.getVolumeSyncStatus"}}));
}

TEST_F(DriveSyncTest, MalformedAnswersAreInvalidResponses) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* code;
  };
  // The request carries the number 1 as its id, so 2 and the string "1" are both mismatches. The
  // oversized body is a valid answer followed by 65,536 spaces, which puts it over the limit by
  // the answer's own length. Statuses 404 and 302 count as invalid answers, while 429 and 503
  // count as temporary and therefore retriable.
  const Case cases[] = {
      {"id 2", R"({"jsonrpc":"2.0","id":2,"result":{"volumeId":"12","enabled":true,"status":"ok"}})", 200,
       "DRIVE_INVALID_RESPONSE"},
      {"id \"1\"", R"({"jsonrpc":"2.0","id":"1","result":{"volumeId":"12","enabled":true,"status":"ok"}})", 200,
       "DRIVE_INVALID_RESPONSE"},
      {"jsonrpc 1.0", R"({"jsonrpc":"1.0","id":1,"result":{"volumeId":"12","enabled":true,"status":"ok"}})", 200,
       "DRIVE_INVALID_RESPONSE"},
      {"null result", R"({"jsonrpc":"2.0","id":1,"result":null})", 200, "DRIVE_INVALID_RESPONSE"},
      {"not json", "<html>", 200, "DRIVE_INVALID_RESPONSE"},
      {"error without message", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000}})", 200, "DRIVE_INVALID_RESPONSE"},
      {"another volume", R"({"jsonrpc":"2.0","id":1,"result":{"volumeId":"13","enabled":true,"status":"ok"}})", 200,
       "DRIVE_INVALID_RESPONSE"},
      {"no enabled", R"({"jsonrpc":"2.0","id":1,"result":{"volumeId":"12","status":"ok"}})", 200,
       "DRIVE_INVALID_RESPONSE"},
      {"empty status", R"({"jsonrpc":"2.0","id":1,"result":{"volumeId":"12","enabled":true,"status":""}})", 200,
       "DRIVE_INVALID_RESPONSE"},
      {"over 64 KiB", R"({"jsonrpc":"2.0","id":1,"result":{"volumeId":"12","enabled":true,"status":"ok"}})" +
                          std::string(65536, ' '),
       200, "DRIVE_INVALID_RESPONSE"},
      {"404", "", 404, "DRIVE_INVALID_RESPONSE"},
      {"302", "", 302, "DRIVE_INVALID_RESPONSE"},
      {"429", "", 429, "DRIVE_UNAVAILABLE"},
      {"503", "", 503, "DRIVE_UNAVAILABLE"},
  };
  auto svc = NewSvc();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same service runs through all cases, so this also shows that a bad answer leaves nothing
    // behind that affects the next request.
    stub_.Raw("drive.getVolumeSyncStatus", c.body, c.status);
    json got = Call(*svc, kStatus, StatusParams("12"));
    EXPECT_EQ(got["ok"], false);
    EXPECT_EQ(got["error"]["code"], c.code);
    EXPECT_EQ(got["error"]["retriable"], std::string(c.code) == "DRIVE_UNAVAILABLE");
  }
  // An answer of exactly 64 KiB is read.
  const std::string ok = R"({"jsonrpc":"2.0","id":1,"result":{"volumeId":"12","enabled":true,"status":"ok"}})";
  // The padding brings the body to exactly 65,536 bytes, the largest size accepted, so the limit
  // is inclusive.
  stub_.Raw("drive.getVolumeSyncStatus", ok + std::string(65536 - ok.size(), ' '));
  EXPECT_EQ(Call(*svc, kStatus, StatusParams("12"))["ok"], true);
}

TEST_F(DriveSyncTest, RedirectsAreNotFollowed) {
  stub_.Result("drive.getVolumeSyncStatus", kVolume12);
  fakehttp::Rule moved;
  moved.status = 307;
  // The target is the stub itself, which has a valid answer ready. A client that followed the
  // redirect would therefore succeed and leave a second request behind, and the checks below would
  // catch both.
  moved.headers = {{"Location", "http://127.0.0.1:" + std::to_string(stub_.port()) + "/rpc"}};
  stub_.server().faults().Add(moved);
  auto svc = NewSvc();
  EXPECT_EQ(Call(*svc, kStatus, StatusParams("12"))["error"]["code"], "DRIVE_INVALID_RESPONSE");
  EXPECT_EQ(stub_.server().Requests().size(), 1u);
  // The rule has been used up by the first request, so this one reaches the scripted answer.
  EXPECT_EQ(Call(*svc, kStatus, StatusParams("12"))["ok"], true);
}

TEST_F(DriveSyncTest, AStalledDriveCoreIsUnavailable) {
  fakehttp::Rule stall;
  // Keeps the rule in force for both calls below, unlike the single-use redirect rule in the
  // previous test.
  stall.times = -1;
  // Longer than the default bound of one second, so the client gives up before any headers arrive.
  stall.before_headers = fakehttp::Delay::For(1500ms);
  stub_.server().faults().Add(stall);
  // Built without kGenerous, since a bound of 60 seconds would outlast the delay and no timeout
  // would occur.
  auto svc = NewService(home_.paths(), nullptr);
  EXPECT_EQ(Call(*svc, kStatus, StatusParams("12")),
            (json{{"ok", false},
                  {"error", {{"code", "DRIVE_UNAVAILABLE"}, {"message", "Orvel Drive Core unavailable"}, {"retriable", true}}}}));
  // Enabling: each call has its own second.
  json got = Call(*svc, kSet, SetParams("12", true));
  EXPECT_EQ(got["error"]["code"], "DRIVE_UNAVAILABLE");
  // The device status query is the first call of an enable, so a stall there ends the request
  // before anything has been switched.
  EXPECT_EQ(got["error"]["failureStage"], "device_status_query");
  EXPECT_TRUE(logs_.With("Drive volume sync status failed").empty());
}

TEST_F(DriveSyncTest, InvalidVolumeIDsAreRefusedBeforeTheRuntimeFile) {
  // No runtime path at all: reading it would answer INTERNAL.
  auto svc = NewService(Paths{}, nullptr);
  // Neither method reports a failureStage here, because the id is refused before the first step
  // begins, even for an enable, whose first call does not send the volume id.
  const json refused{{"ok", false},
                     {"error",
                      {{"code", "INVALID_REQUEST"},
                       {"message", "volumeId must be a positive decimal string of at most 19 digits"},
                       {"retriable", false}}}};
  // In order: not positive, leading zero, empty, 20 digits, a letter, a sign.
  for (const char* id : {"0", "012", "", "12345678901234567890", "12a", "-1"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Call(*svc, kStatus, StatusParams(id)), refused);
    EXPECT_EQ(Call(*svc, kSet, SetParams(id, true)), refused);
  }
  EXPECT_TRUE(logs_.With("Drive volume sync status failed").empty());
  EXPECT_TRUE(logs_.With("Drive set volume sync failed").empty());

  // 19 digits pass the rule even beyond the signed 64-bit range.
  EXPECT_EQ(Call(*svc, kStatus, StatusParams("9999999999999999999"))["error"]["code"], "INTERNAL");
}

TEST_F(DriveSyncTest, WithoutARuntimePathEveryRequestIsInternal) {
  // Empty paths are also what a caller passes on when PathsForHome fails, so the service has to
  // start and answer in this state.
  auto svc = NewService(Paths{}, nullptr);
  // Unlike a missing file, which is retriable, an absent path cannot appear while the process
  // runs, so retriable is false.
  const json block{{"code", "INTERNAL"}, {"message", "Orvel Drive Core runtime path unavailable"}, {"retriable", false}};
  EXPECT_EQ(Call(*svc, kStatus, StatusParams("12")), (json{{"ok", false}, {"error", block}}));
  json staged = block;
  // A switch still names the step it stopped at, while the status answer above has no stage.
  staged["failureStage"] = "volume_sync_set";
  EXPECT_EQ(Call(*svc, kSet, SetParams("12", false)), (json{{"ok", false}, {"error", staged}}));
}

TEST_F(DriveSyncTest, MalformedParamsAreJSONRPCErrors) {
  struct Case {
    const char* method;
    json params;
    const char* message;
  };
  // A discarded value means no params member, a separate case from null. A volume id sent as a
  // number and an enabled sent as text fail in decoding and get the general message. A missing
  // enabled and a null one are both read as unset and get the specific one.
  const Case cases[] = {
      {kStatus, json(json::value_t::discarded), "Drive volume sync status params are invalid"},
      {kStatus, nullptr, "Drive volume sync status params are invalid"},
      {kStatus, {{"volumeId", 12}, {"targetDeviceId", "d"}}, "Drive volume sync status params are invalid"},
      {kStatus, {{"volumeId", "12"}}, "targetDeviceId is required"},
      {kSet, json(json::value_t::discarded), "Drive set volume sync params are invalid"},
      {kSet, {{"volumeId", "12"}, {"enabled", "yes"}, {"targetDeviceId", "d"}}, "Drive set volume sync params are invalid"},
      {kSet, {{"volumeId", "12"}, {"enabled", true}}, "targetDeviceId is required"},
      {kSet, {{"volumeId", "12"}, {"targetDeviceId", "d"}}, "enabled is required"},
      {kSet, {{"volumeId", "12"}, {"enabled", nullptr}, {"targetDeviceId", "d"}}, "enabled is required"},
      {kSet, {{"volumeId", "12"}, {"enabled", true}, {"initialSyncPriority", -1}, {"targetDeviceId", "d"}},
       "initialSyncPriority must be non-negative"},
  };
  auto svc = NewSvc();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.is_discarded() ? "no params" : c.params.dump());
    EXPECT_EQ(Call(*svc, c.method, c.params), (json{{"rpcError", -32602}, {"message", c.message}, {"hasData", false}}));
  }
  // The runtime file does point at a working stub, so the empty list shows that these requests
  // were refused before any call.
  EXPECT_TRUE(stub_.Bodies().empty());
}

TEST_F(DriveSyncTest, RegisteredMethodsAnswerThroughTheDispatcher) {
  // Collects the replies as text. The lock and condition variable let the test wait for replies
  // that arrive from another thread.
  struct Sent : dispatch::Sender {
    base::Error Send(const base::Context&, const dispatch::Message& msg) override {
      std::lock_guard lock(mu);
      out.push_back(jsonrpc::Encode(msg));
      cv.notify_all();
      return {};
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> out;
  };
  dispatch::Dispatcher d;
  // The id matches the one that SetParams puts in, so the first request below passes the
  // validator.
  d.SetTargetDeviceValidator(std::make_shared<dispatch::TargetDeviceValidator>("dev-1"));
  EXPECT_EQ(Register(NewSvc(), nullptr).text(), "drivesync: nil dispatcher");
  // The temporary pointer from NewSvc is gone after this line; the registered handlers keep the
  // service alive.
  ASSERT_TRUE(Register(NewSvc(), &d).ok());
  auto sent = std::make_shared<Sent>();
  d.SetSender(sent);
  stub_.Result("drive.setVolumeSync", R"({"volumeId":"12","enabled":false})");
  d.HandleFrame(base::Context::Background(), Request(kSet, SetParams("12", false)));
  d.HandleFrame(base::Context::Background(), Request(kStatus, json{{"volumeId", "12"}}));
  std::unique_lock lock(sent->mu);
  // Waits until both replies are in. The lock is held again once this returns, so the list can be
  // read directly below.
  ASSERT_TRUE(sent->cv.wait_for(lock, 60s, [&] { return sent->out.size() == 2; }));
  // The replies may arrive in either order and share the id 7, so they are sorted as text: the one
  // starting with "error" comes before the one starting with "id".
  std::sort(sent->out.begin(), sent->out.end());
  EXPECT_EQ(sent->out[0], R"({"error":{"code":-32602,"message":"targetDeviceId is required"},"id":7,"jsonrpc":"2.0"})");
  EXPECT_EQ(sent->out[1], R"({"id":7,"jsonrpc":"2.0","result":{"enabled":false,"ok":true,"volumeId":"12"}})");
}

TEST_F(DriveSyncTest, ConcurrentRequestsShareTheService) {
  stub_.Result("drive.getVolumeSyncStatus", kVolume12);
  stub_.Result("drive.setVolumeSync", R"({"volumeId":"12","enabled":false})");
  auto svc = NewSvc();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        // Odd threads ask for the status and even ones disable. Both take exactly one call to the
        // drive core, where an enable would take two or three and upset the connection count
        // below.
        json got = i % 2 ? Call(*svc, kStatus, StatusParams("12")) : Call(*svc, kSet, SetParams("12", false));
        if (got.value("ok", false)) ok++;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads of five requests make 40. The threads count successes instead of asserting, so a
  // failed request shows up here as a lower total.
  EXPECT_EQ(ok.load(), 40);
  // No connection is reused.
  EXPECT_EQ(stub_.server().AcceptedConnections(), 40u);
}

TEST(DriveSyncPathsTest, RuntimeFilesUnderHome) {
  config::MapEnvironment env;
  env.home = "/home/tester";
  auto paths = PathsForHome("", env);
  ASSERT_TRUE(paths.ok());
  EXPECT_EQ(paths->runtime_file, "/home/tester/.orvel/desktop/runtime.json");
  EXPECT_EQ(paths->beta_runtime_file, "/home/tester/.orvel/desktop/runtime.beta.json");
  // A non-empty override wins over the environment's home directory.
  EXPECT_EQ(PathsForHome("/other", env)->runtime_file, "/other/.orvel/desktop/runtime.json");

  env.home = "";
  env.home_error = base::NewError("no passwd entry");
  EXPECT_EQ(PathsForHome("", env).error().text(), "resolve user home for Drive sync status: no passwd entry");
  // A blank override is not empty, so the environment is not asked, and the error is the one for a
  // blank path although HomeDir would still fail here.
  EXPECT_EQ(PathsForHome(" \t", env).error().text(), "drive sync status home directory is empty");
}

#ifdef ORVELDRIVE_CORE_BIN
// The real drive core in core-only mode; the desktop host's runtime file
// is written here, as the drive core itself never writes it.
TEST(DriveSyncCoreTest, AnswersFromTheRealDriveCore) {
  daemon_logs::Capture logs;
  Home home;
  const std::string log_path = home.path() + "/core.log";
  // The child receives these variables and nothing from the test's own environment, with its home
  // inside the temporary directory.
  std::vector<std::string> env = {
      "CWD=" + home.path(),      "DEFAULT_WORKSPACE=" + home.path() + "/ws", "USER_ID=12", "ACCOUNT_ID=34",
      "ORVEL_DRIVE_MODE=core-only", "ORVEL_DRIVE_PORT=0", "HOME=" + home.path(), "PATH=/usr/bin:/bin",
  };
  // These pointers refer into the strings of env, which must stay unchanged until the spawn.
  // posix_spawn expects the array to end with a null pointer.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so stdout already goes to the log file when
  // stderr is made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  char* argv[] = {const_cast<char*>(ORVELDRIVE_CORE_BIN), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, ORVELDRIVE_CORE_BIN, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Stops the child and collects its exit status on each way out of the test, including the early
  // return of a failed ASSERT. Without the wait it would remain as a zombie.
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid <= 0) return;
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } reap{pid};

  // The endpoint's port from the log line naming it, once start-up has
  // bound the sync control (it answers "coordinator not bound" before).
  int port = 0;
  const std::string mark = "[rpc] listening on 127.0.0.1:";
  // At most 2,400 rounds of 50 ms, about two minutes. The file is opened and read from the start
  // each round, so a line that was half written in one round is seen whole in a later one.
  for (int i = 0; i < 2400 && port == 0; ++i) {
    std::ifstream in(log_path);
    std::stringstream s;
    s << in.rdbuf();
    const std::string log = s.str();
    if (size_t at = log.find(mark); at != std::string::npos && log.find("[core] initialized and ready") != std::string::npos) {
      // atoi stops at the first character that is not a digit, so the rest of the log after the
      // port does no harm.
      port = std::atoi(log.c_str() + at + mark.size());
      break;
    }
    std::this_thread::sleep_for(50ms);  // polling the child's log file
  }
  ASSERT_GT(port, 0);
  home.PointAt(home.paths().runtime_file, port);

  // The home directory is given explicitly, so the service looks in the same place that PointAt
  // has just written.
  auto svc = NewService(*PathsForHome(home.path()), nullptr, kGenerous);
  EXPECT_EQ(Call(*svc, kStatus, StatusParams("12")),
            (json{{"ok", true}, {"volumeId", "12"}, {"enabled", false}, {"status", "not_enabled"}}));
  EXPECT_EQ(Call(*svc, kSet, SetParams("12", false)), (json{{"ok", true}, {"volumeId", "12"}, {"enabled", false}}));
  // Without a backend the volume cannot be switched on: the drive core's
  // refusal comes back with its text, from the volume step.
  EXPECT_EQ(Call(*svc, kSet, SetParams("12", true)),
            (json{{"ok", false},
                  {"error",
                   {{"code", "DRIVE_REQUEST_FAILED"}, {"message", "Orvel Drive Core rejected the request"},
                    {"retriable", false}, {"remoteCode", -32000}, {"remoteMessage", "volume is unavailable"},
                    {"failureStage", "volume_sync_set"}}}}));
  // A drive core that is gone is unavailable, not refused.
  ::kill(pid, SIGTERM);
  // Waits for the process to end, so its port is closed before the next request is sent.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Disarms the guard: the child has been collected, and the system may give its process id to an
  // unrelated process that the destructor would then signal.
  reap.pid = -1;
  // The runtime file still names the old port, so discovery succeeds and it is the connection that
  // fails.
  json gone = Call(*svc, kStatus, StatusParams("12"));
  EXPECT_EQ(gone["error"]["code"], "DRIVE_UNAVAILABLE") << gone.dump();
}
#endif

}  // namespace
}  // namespace orveldaemon::drivesync
