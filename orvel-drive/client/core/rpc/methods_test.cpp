/*
 * Exercises the drive.* RPC handlers from raw parameter text to finished answer, with in-memory
 * fakes in place of the services behind them. A Fixture binds the fakes into a DriveServices,
 * takes the handlers that DriveMethods makes from it and keeps them in a map by name. A test sets
 * canned answers or errors on the fakes, calls a handler by method name, then checks both the
 * answer and the arguments that the fakes recorded. Answers are compared as exact text, so member
 * order, escaping and omitted members are all part of what is tested. The Server in the
 * registration test is asked just which method names it has.
 */
#include "orvel-drive/client/core/rpc/methods.h"

#include <gtest/gtest.h>

#include <map>

#include "base/json.h"
#include "orvel-drive/client/core/rpc/method_table.h"
#include "orvel-drive/client/core/rpc/rpc.h"

namespace orveldrive::rpc {
namespace {

// ---- fakes -----------------------------------------------------------------

// Every fake counts its calls, so a test can tell that a parameter problem
// never reached the service, and answers `fail` when it is set.
struct Calls {
  // Raised as the first statement of each fake method, before `fail` is looked at, so a call that
  // ends in an error counts too.
  int n = 0;
  // A default-built error tests false and means success. Once set it stays in force for later
  // calls on the same fake until a test overwrites it.
  base::Error fail;
};

// Arguments are stored before the `fail` check, and each call overwrites what the last one left,
// so a test has to read them before it calls the same method again.
struct FakeBusiness : BusinessService, Calls {
  std::string volume, path;
  std::vector<std::string> paths;
  // One slot shared by the three list methods. Whichever ran last owns it, so a test reads it
  // right after the call it is interested in.
  ScopeQuery query;
  HistoryResult history;
  FailureResult failures;
  // Left untouched, its item list comes out as JSON null, while the untouched history and failure
  // results give an empty array. QueryMethods checks both forms.
  SyncStatusResult status;

  base::Result<VolumeStatusResult> VolumeStatus(std::string_view v) override {
    n++;
    volume = v;
    if (fail) return fail;
    // The two counts differ so that swapping them shows up: 2 must come out as pendingUploads and
    // 3 as pendingApplies.
    return VolumeStatusResult{volume, "active", 2, 3};
  }
  base::Result<FileSyncStatusItem> FileSyncStatus(std::string_view v, std::string_view p) override {
    n++;
    volume = v;
    path = p;
    if (fail) return fail;
    return FileSyncStatusItem{path, "synced"};
  }
  base::Result<std::vector<FileSyncStatusItem>> ListFileSyncStatus(std::string_view v,
                                                                   const std::vector<std::string>& ps) override {
    n++;
    volume = v;
    paths = ps;
    if (fail) return fail;
    std::vector<FileSyncStatusItem> out;
    // Gives one item per input path in input order, without merging equal paths, so the answer
    // shows what list the handler passed on. No paths gives an empty list.
    for (auto& p : ps) out.push_back({p, "unknown"});
    return out;
  }
  base::Result<HistoryResult> ListHistory(const HistoryQuery& q) override {
    n++;
    query = q;
    if (fail) return fail;
    return history;
  }
  base::Result<FailureResult> ListFailures(const FailureQuery& q) override {
    n++;
    query = q;
    if (fail) return fail;
    return failures;
  }
  base::Result<SyncStatusResult> ListSyncStatus(const SyncStatusQuery& q) override {
    n++;
    query = q;
    if (fail) return fail;
    return status;
  }
};

// Echoes most requests back and keeps the arguments. The one deliberate mismatch is SetDeviceSync,
// whose answer is the opposite of its request.
struct FakeSyncControl : SyncControlService, Calls {
  std::vector<VolumeSyncItem> items;
  std::string volume;
  bool enabled = false;
  // Starts below zero, a range the handler refuses, so a later 0 can have come only from a
  // SetVolumeSync call and not from the initial value.
  int64_t priority = -100;
  DeviceSyncStatusResult device;

  base::Result<DeviceSyncStatusResult> DeviceSyncStatus() override {
    n++;
    if (fail) return fail;
    return device;
  }
  base::Result<bool> SetDeviceSync(bool e) override {
    n++;
    enabled = e;
    if (fail) return fail;
    return !e;  // the state the coordinator reports, not the request
  }
  base::Result<VolumeSyncStatusResult> VolumeSyncStatus(std::string_view v) override {
    n++;
    volume = v;
    if (fail) return fail;
    VolumeSyncStatusResult r;
    r.VolumeID = volume;
    r.Enabled = true;
    r.Status = "synced";
    return r;
  }
  base::Result<std::vector<VolumeSyncStatusResult>> VolumeSyncStatuses() override {
    n++;
    if (fail) return fail;
    return std::vector<VolumeSyncStatusResult>{};
  }
  base::Result<VolumeSyncResult> SetVolumeSync(std::string_view v, bool e, int64_t p) override {
    n++;
    volume = v;
    enabled = e;
    priority = p;
    if (fail) return fail;
    return VolumeSyncResult{volume, e};
  }
  base::Result<std::vector<VolumeSyncResult>> SetVolumeSyncBatch(const std::vector<VolumeSyncItem>& its) override {
    n++;
    items = its;
    if (fail) return fail;
    std::vector<VolumeSyncResult> out;
    // The priority has no place in the result, so tests that care about it read the recorded
    // `items` instead of the answer.
    for (auto& it : its) out.push_back({it.VolumeID, it.Enabled});
    return out;
  }
};

// The answer is the same for every request: one accepted and one skipped row. Whether the handler
// translated its parameters properly therefore shows in `req` alone.
struct FakeRetry : SyncFailureRetryService, Calls {
  RetrySyncFailuresRequest req;
  base::Result<RetrySyncFailuresResult> RetrySyncFailures(const RetrySyncFailuresRequest& r) override {
    n++;
    req = r;
    if (fail) return fail;
    RetrySyncFailuresResult out;
    out.Items = {{"h1", true, false, ""}, {"h2", false, true, "not_retryable"}};
    out.AcceptedCount = 1;
    out.SkippedCount = 1;
    return out;
  }
};

struct FakeArchives : VolumeArchiveService, Calls {
  // Optional because the list method takes both ids as filters that may be absent. The delete
  // method takes plain integers, so after a delete both hold a value.
  std::optional<int64_t> user, account;
  std::string volume;
  base::Result<std::vector<VolumeArchiveItem>> ListVolumeArchives(std::optional<int64_t> u, std::optional<int64_t> a,
                                                                  std::string_view v) override {
    n++;
    user = u;
    account = a;
    volume = v;
    if (fail) return fail;
    return std::vector<VolumeArchiveItem>{{"12:34:vol", "Team", 12, 34, "vol"}};
  }
  base::Error DeleteVolumeArchive(int64_t u, int64_t a, std::string_view v) override {
    n++;
    user = u;
    account = a;
    volume = v;
    // Needs no check of its own: an unset `fail` is already the success value.
    return fail;
  }
};

// All services bound to fakes, with the method table they make.
struct Fixture {
  // The fixture keeps pointers of the concrete fake types next to the ones it hands to
  // DriveServices. Both refer to the same objects, so a test can change a fake after the handlers
  // were built and the next call sees it.
  std::shared_ptr<FakeBusiness> business = std::make_shared<FakeBusiness>();
  std::shared_ptr<FakeSyncControl> control = std::make_shared<FakeSyncControl>();
  std::shared_ptr<FakeRetry> retry = std::make_shared<FakeRetry>();
  std::shared_ptr<FakeArchives> archives = std::make_shared<FakeArchives>();
  int conflictCalls = 0;
  base::Error conflictErr;
  std::vector<std::string> shutdowns;
  std::vector<SessionUpdate> sessions;
  // The answer of every updateSession call until a test replaces it: ok, no restart required, and
  // an empty reason that is left out of the JSON.
  SessionUpdateResult sessionAnswer{true, false, ""};
  // The transparent comparator lets Call search with a string_view without building a std::string
  // first. The map also keeps names sorted, which the registration test relies on.
  std::map<std::string, Handler, std::less<>> table;

  // The conflict, shutdown and session lambdas capture `this`, so a Fixture has to stay where it
  // was built: in a copy, the handlers would still write to the first object. The local
  // DriveServices ends with the constructor while the handlers live on in `table`, so they must
  // not refer back to it.
  Fixture() {
    DriveServices s;
    s.business = business;
    s.conflictInfo = std::make_shared<ConflictInfoFunc>([this]() -> base::Result<OrvelDriveConfInfo> {
      // Counted ahead of the error check, as in the other fakes.
      conflictCalls++;
      if (conflictErr) return conflictErr;
      return OrvelDriveConfInfo{"/sync/.conflict"};
    });
    s.shutdown = [this](std::string reason) { shutdowns.push_back(std::move(reason)); };
    s.sessionUpdate = [this](const SessionUpdate& u) {
      sessions.push_back(u);
      return sessionAnswer;
    };
    s.syncControl = control;
    s.failureRetry = retry;
    s.archives = archives;
    for (auto& [name, h] : DriveMethods(s)) table.emplace(name, h);
  }
  // Adds up every way a handler can reach the outside: the four counting fakes, the conflict
  // function, and the recorded shutdowns and session updates. Zero means that the handler answered
  // on its own. A new service in the fixture has to be added here, or calls to it would go
  // unnoticed.
  int ServiceCalls() const {
    return business->n + control->n + retry->n + archives->n + conflictCalls + static_cast<int>(shutdowns.size()) +
           static_cast<int>(sessions.size());
  }
  HandlerResult Call(std::string_view method, std::string_view params) {
    auto it = table.find(method);
    if (it == table.end()) {
      // ADD_FAILURE marks the test as failed but lets it run on. The fatal FAIL would not compile
      // here, because it returns from the function without a value.
      ADD_FAILURE() << "no method " << method;
      return NewError(0, "no method");
    }
    return it->second(params);
  }
  // The result as JSON text; an error as "<code> <message>".
  std::string Text(std::string_view method, std::string_view params) {
    // Folds both outcomes into one string so that a single EXPECT_EQ covers them. Code -32000 with
    // message "query: inner" becomes "-32000 query: inner", which cannot be mistaken for an
    // answer, since those begin with a brace.
    HandlerResult r = Call(method, params);
    if (!r.ok()) return std::to_string(r.error().code) + " " + r.error().message;
    return base::MarshalJSON(r.result());
  }
};

// ---- tests -----------------------------------------------------------------

TEST(DriveMethodsTest, RegistersEveryMethodOnce) {
  Fixture f;
  std::vector<std::string> names;
  // The map yields names in byte order, so the expected list is sorted too, and a new method has
  // to be entered at its sorted place, not at the end.
  for (auto& [name, _] : f.table) names.push_back(name);
  const std::vector<std::string> want{"drive.batchGetVolumeSyncStatus",
                                      "drive.batchSetVolumeSync",
                                      "drive.deleteVolumeArchive",
                                      "drive.getConflictInfo",
                                      "drive.getDeviceSyncStatus",
                                      "drive.getFileSyncStatus",
                                      "drive.getVolumeStatus",
                                      "drive.getVolumeSyncStatus",
                                      "drive.listFileSyncStatus",
                                      "drive.listSyncFailures",
                                      "drive.listSyncHistory",
                                      "drive.listSyncStatus",
                                      "drive.listVolumeArchives",
                                      "drive.retrySyncFailures",
                                      "drive.setDeviceSync",
                                      "drive.setVolumeSync",
                                      "drive.shutdown",
                                      "drive.updateSession"};
  EXPECT_EQ(names, want);

  // Only the groups whose service is present land on the server.
  Server server(Config{}, std::make_shared<StoreProbe>(base::Time{}, nullptr));
  // Only the business service and the shutdown function are filled in; the other members stay
  // empty, and their methods are expected to be absent below.
  DriveServices some;
  some.business = f.business;
  some.shutdown = [](std::string) {};
  RegisterDriveMethods(server, some);
  EXPECT_TRUE(server.HasMethod("drive.listSyncStatus"));
  EXPECT_TRUE(server.HasMethod("drive.shutdown"));
  // No session function bound: the method is there and answers ok.
  EXPECT_TRUE(server.HasMethod("drive.updateSession"));
  // The server is only asked for names here, so the handler to run comes from a second
  // DriveMethods call with the same services.
  for (auto& [name, h] : DriveMethods(some)) {
    if (name == "drive.updateSession") {
      EXPECT_EQ(base::MarshalJSON(h(R"({"cookie":"c"})").result()), R"({"ok":true})");
    }
  }
  // One probe for each group left out: sync control, failure retry, archives and conflict info.
  EXPECT_FALSE(server.HasMethod("drive.setVolumeSync"));
  EXPECT_FALSE(server.HasMethod("drive.retrySyncFailures"));
  EXPECT_FALSE(server.HasMethod("drive.listVolumeArchives"));
  EXPECT_FALSE(server.HasMethod("drive.getConflictInfo"));
}

// Every -32602 answer of every method, in the order the checks run: the
// first failing check decides, and no service is called.
TEST(DriveMethodsTest, ParameterErrorsInOrder) {
  // `want` is the complete message without its code, because the loop below checks the code
  // separately.
  struct Case {
    const char* method;
    const char* params;
    const char* want;
  };
  // Rows with several faults pin the order of the checks. setVolumeSync without `enabled` and with
  // priority -1 reports `enabled`; once that is given, the priority is reported. updateSession
  // with three bad members names the cookie, and with a good cookie the userId. In
  // batchSetVolumeSync an item that lacks `enabled`, has an empty id and a negative priority is
  // refused for `enabled`. A priority of -2 in the first item is reported ahead of the empty id in
  // the second.
  const Case cases[] = {
      {"drive.getVolumeStatus", "", "missing required param: volumeId"},
      {"drive.getVolumeStatus", R"({"volumeId":5})",
       R"(invalid params: json: cannot unmarshal number 5 into field "volumeId" of type string)"},
      {"drive.getFileSyncStatus", R"({"logicalPath":"a"})", "missing required param: volumeId"},
      {"drive.getFileSyncStatus", R"({"volumeId":"v"})", "missing required param: logicalPath"},
      {"drive.listFileSyncStatus", R"({"logicalPaths":["a"]})", "missing required param: volumeId"},
      {"drive.listFileSyncStatus", R"({"volumeId":"v","logicalPaths":"a"})",
       R"(invalid params: json: cannot unmarshal string into field "logicalPaths" of type array of strings)"},
      {"drive.listSyncHistory", R"({"volumeId":"v","since":1})", R"(invalid params: json: unknown field "since")"},
      {"drive.listSyncHistory", R"({} {})", "invalid params: trailing JSON value"},
      {"drive.listSyncFailures", R"({"volumeid":"v"})", R"(invalid params: json: unknown field "volumeid")"},
      {"drive.listSyncFailures", R"({"recursive":"yes"})",
       R"(invalid params: json: cannot unmarshal string into field "recursive" of type bool)"},
      {"drive.listSyncStatus", R"({"limit":1.5})",
       R"(invalid params: json: cannot unmarshal number 1.5 into field "limit" of type int64)"},
      {"drive.listSyncStatus", R"({"limit":1}x)", "invalid params: trailing JSON value"},
      {"drive.getConflictInfo", R"({"path":""})", R"(invalid params: json: unknown field "path")"},
      {"drive.shutdown", R"({"reason":1})",
       R"(invalid params: json: cannot unmarshal number 1 into field "reason" of type string)"},
      {"drive.updateSession", R"({"cookie":1,"userId":"x","accountId":"y"})",
       "invalid cookie: json: cannot read number as a string"},
      {"drive.updateSession", R"({"cookie":"c","userId":"x","accountId":"y"})",
       R"(invalid userId: parse "x": invalid syntax)"},
      {"drive.updateSession", R"({"uid":true})", "invalid userId: json: cannot read bool as an integer id"},
      {"drive.updateSession", R"({"userId":1.5})", R"(invalid userId: parse "1.5": invalid syntax)"},
      {"drive.updateSession", R"({"userId":"99999999999999999999"})",
       R"(invalid userId: parse "99999999999999999999": value out of range)"},
      {"drive.updateSession", R"({"userId":"1","accountId":"y"})", R"(invalid accountId: parse "y": invalid syntax)"},
      {"drive.updateSession", R"({"account_id":[1]})", "invalid accountId: json: cannot read array as an integer id"},
      {"drive.updateSession", R"({"userId":"+-1"})", R"(invalid userId: parse "+-1": invalid syntax)"},
      {"drive.updateSession", R"({"userId":"+"})", R"(invalid userId: parse "+": invalid syntax)"},
      {"drive.setDeviceSync", "{}", "missing required param: enabled"},
      {"drive.setDeviceSync", R"({"enabled":"true"})",
       R"(invalid params: json: cannot unmarshal string into field "enabled" of type bool)"},
      {"drive.getVolumeSyncStatus", "{}", "missing required param: volumeId"},
      {"drive.setVolumeSync", R"({"enabled":true})", "missing required param: volumeId"},
      {"drive.setVolumeSync", R"({"volumeId":"v","initialSyncPriority":-1})", "missing required param: enabled"},
      {"drive.setVolumeSync", R"({"volumeId":"v","enabled":false,"initialSyncPriority":-1})",
       "initialSyncPriority must be non-negative"},
      {"drive.batchSetVolumeSync", R"({"items":[{"volumeId":"a","enabled":true}],"enabled":true})",
       "items cannot be combined with volumeIds/enabled"},
      {"drive.batchSetVolumeSync", R"({"items":[{"volumeId":"a"}],"volumeIds":["b"]})",
       "items cannot be combined with volumeIds/enabled"},
      {"drive.batchSetVolumeSync",
       R"({"items":[{"volumeId":"a","enabled":true},{"volumeId":"","initialSyncPriority":-1}]})",
       "missing required param: items[].enabled"},
      {"drive.batchSetVolumeSync", "{}", "missing required param: volumeIds or items"},
      {"drive.batchSetVolumeSync", R"({"items":[],"enabled":true})", "missing required param: volumeIds or items"},
      {"drive.batchSetVolumeSync", R"({"volumeIds":["a"]})", "missing required param: enabled"},
      {"drive.batchSetVolumeSync", R"({"volumeIds":["a",""],"enabled":true})", "missing required param: volumeId"},
      {"drive.batchSetVolumeSync",
       R"({"items":[{"volumeId":"a","enabled":true,"initialSyncPriority":-2},{"volumeId":"","enabled":true}]})",
       "initialSyncPriority must be non-negative"},
      {"drive.batchSetVolumeSync", R"({"items":[{"volumeId":"a","enabled":1}]})",
       R"(invalid params: json: cannot unmarshal number 1 into field "enabled" of type bool)"},
      {"drive.retrySyncFailures", "{}", "one of historyIds or all=true is required"},
      {"drive.retrySyncFailures", R"({"historyIds":[]})", "one of historyIds or all=true is required"},
      {"drive.retrySyncFailures", R"({"all":false})", "historyIds and all=true are mutually exclusive"},
      {"drive.retrySyncFailures", R"({"all":true,"historyIds":["h"]})",
       "historyIds and all=true are mutually exclusive"},
      {"drive.retrySyncFailures", R"({"historyIds":["h",""]})", "historyIds must not contain empty value"},
      {"drive.retrySyncFailures", R"({"historyIds":["h"],"force":true})",
       R"(invalid params: json: unknown field "force")"},
      {"drive.listVolumeArchives", R"({"userId":12})",
       R"(invalid params: json: field "userId" wants a decimal integer inside a string, got number 12)"},
      {"drive.listVolumeArchives", R"({"name":"x"})", R"(invalid params: json: unknown field "name")"},
      {"drive.deleteVolumeArchive", R"({"accountId":"1","volumeId":"v"})", "missing or invalid userId"},
      {"drive.deleteVolumeArchive", R"({"userId":"-1","accountId":"1","volumeId":"v"})", "missing or invalid userId"},
      {"drive.deleteVolumeArchive", R"({"userId":"1","volumeId":"v"})", "missing or invalid accountId"},
      {"drive.deleteVolumeArchive", R"({"userId":"1","accountId":"-3","volumeId":"v"})",
       "missing or invalid accountId"},
      {"drive.deleteVolumeArchive", R"({"userId":"1","accountId":"2"})", "missing required param: volumeId"},
      {"drive.deleteVolumeArchive", R"({"userId":12,"accountId":"2","volumeId":"v"})",
       R"(invalid params: json: field "userId" wants a decimal integer inside a string, got number 12)"},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each row starts the call count at zero, so the check at the end of the
    // loop speaks for this row alone.
    Fixture f;
    HandlerResult r = f.Call(c.method, c.params);
    // Fatal, because the lines below read the error, which exists only in a failed result.
    ASSERT_FALSE(r.ok()) << c.method << " " << c.params;
    EXPECT_EQ(r.error().code, kCodeInvalidParams) << c.method << " " << c.params;
    EXPECT_EQ(r.error().message, c.want) << c.method << " " << c.params;
    EXPECT_EQ(f.ServiceCalls(), 0) << c.method << " " << c.params;
  }
}

// One fixture serves the whole test, so order matters: the answers of untouched results are
// checked before the canned ones are filled in.
TEST(DriveMethodsTest, QueryMethods) {
  Fixture f;
  // Lenient: an unknown member beside volumeId is accepted.
  EXPECT_EQ(f.Text("drive.getVolumeStatus", R"({"volumeId":"v","extra":[1]})"),
            R"({"volumeId":"v","status":"active","pendingUploads":2,"pendingApplies":3})");
  EXPECT_EQ(f.Text("drive.getFileSyncStatus", R"({"volumeId":"v","logicalPath":"a<b"})"),
            R"({"logicalPath":"a\u003cb","status":"synced"})");
  // Repeated paths are passed on and answered once each, not merged.
  EXPECT_EQ(f.Text("drive.listFileSyncStatus", R"({"volumeId":"v","logicalPaths":["a","a"]})"),
            R"({"items":[{"logicalPath":"a","status":"unknown"},{"logicalPath":"a","status":"unknown"}]})");
  // A missing path list counts as an empty one, whereas a missing volumeId is a parameter error.
  EXPECT_EQ(f.Text("drive.listFileSyncStatus", R"({"volumeId":"v"})"), R"({"items":[]})");

  // The strict queries hand every member on; absent recursive stays absent.
  EXPECT_EQ(f.Text("drive.listSyncStatus", ""),
            R"({"items":null,"counts":{"syncing":0,"failed":0,"conflict":0,"synced":0}})");
  // Called only for the query it leaves in the fake; the answer is dropped. The blank after the
  // closing brace is accepted, while an `x` in that place is refused as a trailing value.
  f.Text("drive.listSyncStatus",
         R"({"localPath":"/l","volumeId":"v","logicalPath":"p","recursive":false,"limit":7,"cursor":"c"} )");
  EXPECT_EQ(f.business->query.LocalPath, "/l");
  EXPECT_EQ(f.business->query.LogicalPath, "p");
  // Comparing with an optional tells an explicit false from an absent member, which a plain bool
  // could not do.
  EXPECT_EQ(f.business->query.Recursive, std::optional<bool>(false));
  EXPECT_EQ(f.business->query.Limit, 7);
  EXPECT_EQ(f.business->query.Cursor, "c");
  // A bare null counts as parameters with no members. The query recorded before had `recursive`
  // set to false, so an empty optional now shows that nothing was carried over.
  f.Text("drive.listSyncHistory", "null");
  EXPECT_FALSE(f.business->query.Recursive.has_value());

  EXPECT_EQ(f.Text("drive.listSyncHistory", "{}"),
            R"({"items":[],"statusCounts":{"queued":0,"syncing":0,"success":0,"failed":0}})");
  EXPECT_EQ(f.Text("drive.listSyncFailures", "{}"), R"({"items":[],"totalCount":0})");

  SyncStatusResult st;
  st.VolumeStatus = "active";
  st.RootStatus = "healthy";
  st.Items = std::vector<SyncStatusItem>{{"v", "a&b", "/s/v/a&b", "file", "syncing", 5}};
  // The order is syncing, failed, conflict, synced, so {1, 0, 0, 2} has to come out as one syncing
  // and two synced.
  st.Counts = {1, 0, 0, 2};
  st.NextCursor = "next";
  f.business->status = st;
  EXPECT_EQ(f.Text("drive.listSyncStatus", "{}"),
            R"({"volumeStatus":"active","rootStatus":"healthy","items":[{"volumeId":"v","logicalPath":"a\u0026b",)"
            R"("localPath":"/s/v/a\u0026b","kind":"file","status":"syncing","updatedAtMs":5}],)"
            R"("counts":{"syncing":1,"failed":0,"conflict":0,"synced":2},"nextCursor":"next"})");

  // Every member that the expected text shows is filled in with its own value, so a swapped or
  // misnamed member changes the text.
  HistoryItem full;
  full.HistoryID = "upload:1";
  full.VolumeID = "v";
  full.LogicalPath = "b";
  full.FromLogicalPath = "a";
  full.DisplayPath = "Docs/b";
  full.Kind = "file";
  full.Operation = "rename";
  full.Direction = "local_to_cloud";
  full.Status = "failed";
  full.BytesTotal = 10;
  full.BytesDone = 4;
  full.ErrorCode = "network_unavailable";
  full.ErrorMessage = "offline";
  full.StartedAtMs = 100;
  full.FinishedAtMs = 200;
  full.UpdatedAtMs = 300;
  // Only the id and status are set, which shows what happens to empty members. fromLogicalPath,
  // errorCode, errorMessage and finishedAtMs disappear, while the rest are written as "" or 0,
  // startedAtMs included.
  HistoryItem bare;
  bare.HistoryID = "apply:2";
  bare.Status = "queued";
  f.business->history.Items = {full, bare};
  // The order is queued, syncing, success, failed.
  f.business->history.StatusCounts = {1, 0, 0, 1};
  f.business->history.NextCursor = "n";
  EXPECT_EQ(f.Text("drive.listSyncHistory", "{}"),
            R"({"items":[{"historyId":"upload:1","volumeId":"v","logicalPath":"b","fromLogicalPath":"a",)"
            R"("displayPath":"Docs/b","kind":"file","operation":"rename","direction":"local_to_cloud",)"
            R"("status":"failed","bytesTotal":10,"bytesDone":4,"errorCode":"network_unavailable",)"
            R"("errorMessage":"offline","startedAtMs":100,"finishedAtMs":200,"updatedAtMs":300},)"
            R"({"historyId":"apply:2","volumeId":"","logicalPath":"","displayPath":"","kind":"","operation":"",)"
            R"("direction":"","status":"queued","bytesTotal":0,"bytesDone":0,"startedAtMs":0,"updatedAtMs":0}],)"
            R"("statusCounts":{"queued":1,"syncing":0,"success":0,"failed":1},"nextCursor":"n"})");

  FailureItem fi;
  // Assigns just the HistoryItem part of the failure item, leaving the retry flags alone. The
  // status has to be set after this line, or the copied "queued" would replace it.
  static_cast<HistoryItem&>(fi) = bare;
  fi.Status = "failed";
  fi.Retryable = true;
  f.business->failures.Items = {fi};
  // Differs on purpose from the single item in the list: the total is the service's figure and is
  // not counted from the items returned.
  f.business->failures.TotalCount = 9;
  EXPECT_EQ(f.Text("drive.listSyncFailures", "{}"),
            R"({"items":[{"historyId":"apply:2","volumeId":"","logicalPath":"","displayPath":"","kind":"",)"
            R"("operation":"","direction":"","status":"failed","bytesTotal":0,"bytesDone":0,"startedAtMs":0,)"
            R"("updatedAtMs":0,"retryable":true,"retrying":false}],"totalCount":9})");
}

// Shows how an error from a service turns into a code: a parameter error returned directly keeps
// -32602, and the others here become -32000. Either way the message arrives unchanged.
TEST(DriveMethodsTest, ServiceErrors) {
  Fixture f;
  f.business->fail = NewParamError("sync status cursor does not match query scope");
  EXPECT_EQ(f.Text("drive.listSyncStatus", R"({"cursor":"x"})"),
            "-32602 sync status cursor does not match query scope");
  // A parameter error wrapped by context is a server error with the full text.
  f.business->fail = base::Errorf("query: {}", NewParamError("inner"));
  EXPECT_EQ(f.Text("drive.listSyncHistory", "{}"), "-32000 query: inner");
  f.business->fail = base::NewError("dao: sync history snapshot page: disk I/O error");
  EXPECT_EQ(f.Text("drive.getVolumeStatus", R"({"volumeId":"v"})"),
            "-32000 dao: sync history snapshot page: disk I/O error");

  // Each fake has its own `fail`, so the error still set on the business fake does not affect
  // these calls.
  f.control->fail = base::NewError("synccontrol: coordinator not bound");
  EXPECT_EQ(f.Text("drive.setVolumeSync", R"({"volumeId":"v","enabled":true})"),
            "-32000 synccontrol: coordinator not bound");
  f.retry->fail = base::NewError("synccontrol: coordinator not bound");
  EXPECT_EQ(f.Text("drive.retrySyncFailures", R"({"all":true})"), "-32000 synccontrol: coordinator not bound");
  f.archives->fail = base::NewError("coordinator: archive not found");
  EXPECT_EQ(f.Text("drive.deleteVolumeArchive", R"({"userId":"1","accountId":"2","volumeId":"v"})"),
            "-32000 coordinator: archive not found");
  // The conflict function is a lambda of the fixture and not a counting fake, so its error is set
  // on the fixture itself.
  f.conflictErr = base::Errorf("conflict directory unavailable: {}", base::NewError("mkdir: permission denied"));
  EXPECT_EQ(f.Text("drive.getConflictInfo", "{}"), "-32000 conflict directory unavailable: mkdir: permission denied");
}

TEST(DriveMethodsTest, SyncControlMethods) {
  Fixture f;
  // Params of the plain status reads are ignored, whatever they hold.
  f.control->device.Enabled = true;
  f.control->device.Status = "sync_failed";
  f.control->device.OccupancyStatus = "occupied_by_other_user";
  // This is 2^53 + 1, the first positive integer that a double cannot hold. Read as a JSON number
  // by a client that uses doubles it would turn into ...992, so the answer carries ids as strings.
  f.control->device.OccupiedUserID = 9007199254740993;
  f.control->device.OccupiedAccountID = 7;
  EXPECT_EQ(f.Text("drive.getDeviceSyncStatus", "[1,2"),
            R"({"enabled":true,"status":"sync_failed","occupancyStatus":"occupied_by_other_user",)"
            R"("occupiedUserId":"9007199254740993","occupiedAccountId":"7"})");
  EXPECT_EQ(f.Text("drive.batchGetVolumeSyncStatus", "7"), R"({"items":[]})");

  EXPECT_EQ(f.Text("drive.setDeviceSync", R"({"enabled":true})"), R"({"enabled":false})")
      << "answers the state the coordinator reports";
  // The service received the true that was asked for, although the answer says false.
  EXPECT_TRUE(f.control->enabled);
  EXPECT_EQ(f.Text("drive.getVolumeSyncStatus", R"({"volumeId":"v"})"),
            R"({"volumeId":"v","enabled":true,"status":"synced"})");

  EXPECT_EQ(f.Text("drive.setVolumeSync", R"({"volumeId":"v","enabled":true})"), R"({"volumeId":"v","enabled":true})");
  // No priority was given, so the handler passed 0; the fake started at -100.
  EXPECT_EQ(f.control->priority, 0);
  f.Text("drive.setVolumeSync", R"({"volumeId":"v","enabled":false,"initialSyncPriority":4})");
  EXPECT_EQ(f.control->priority, 4);

  // An empty items list takes the volume-id form.
  EXPECT_EQ(f.Text("drive.batchSetVolumeSync", R"({"items":[],"volumeIds":["a","b"],"enabled":false})"),
            R"({"items":[{"volumeId":"a","enabled":false},{"volumeId":"b","enabled":false}]})");
  // The volume-id form is turned into one item per id, all with the shared `enabled` value and
  // priority 0. Both forms therefore end in the same service call.
  EXPECT_EQ(f.control->items, (std::vector<VolumeSyncItem>{{"a", false, 0}, {"b", false, 0}}));
  // Unknown members inside an item are ignored, and the same volume may appear twice. Both entries
  // reach the service in the order given, the second with priority 0 because it names none.
  f.Text(
      "drive.batchSetVolumeSync",
      R"({"items":[{"volumeId":"a","enabled":true,"initialSyncPriority":2,"x":1},{"volumeId":"a","enabled":false}]})");
  EXPECT_EQ(f.control->items, (std::vector<VolumeSyncItem>{{"a", true, 2}, {"a", false, 0}}));
  // A member given twice counts the last time, "items" too.
  f.Text("drive.batchSetVolumeSync",
         R"({"items":[{"volumeId":"a","enabled":true}],"items":[{"volumeId":"b","enabled":false}]})");
  // The second list replaces the first instead of adding to it, so volume `a` is gone.
  EXPECT_EQ(f.control->items, (std::vector<VolumeSyncItem>{{"b", false, 0}}));
  // The last `items` is empty, so the request counts as the volume-id form. The earlier, non-empty
  // list no longer triggers the error about combining the two forms.
  f.Text("drive.batchSetVolumeSync", R"({"items":[{"volumeId":"a","enabled":true}],"items":[],"volumeIds":["c"],)"
                                     R"("enabled":true})");
  EXPECT_EQ(f.control->items, (std::vector<VolumeSyncItem>{{"c", true, 0}}));
}

TEST(DriveMethodsTest, RetryArchivesConflictShutdown) {
  Fixture f;
  // The first row has an empty reason, so that member is left out; the second row shows it.
  EXPECT_EQ(f.Text("drive.retrySyncFailures", R"({"all":true})"),
            R"({"items":[{"historyId":"h1","accepted":true,"skipped":false},)"
            R"({"historyId":"h2","accepted":false,"skipped":true,"reason":"not_retryable"}],)"
            R"("acceptedCount":1,"skippedCount":1})");
  EXPECT_EQ(f.retry->req.All, std::optional<bool>(true));
  f.Text("drive.retrySyncFailures", R"({"historyIds":["h1","h1"]})");
  // Repeated history ids are passed on as given.
  EXPECT_EQ(f.retry->req.HistoryIDs, (std::vector<std::string>{"h1", "h1"}));
  EXPECT_FALSE(f.retry->req.All.has_value());

  // Empty parameter text lists without filters. The integers 12 and 34 of the fake row come out as
  // the strings "12" and "34".
  EXPECT_EQ(
      f.Text("drive.listVolumeArchives", ""),
      R"({"items":[{"archiveId":"12:34:vol","volumeName":"Team","userId":"12","accountId":"34","volumeId":"vol"}]})");
  EXPECT_FALSE(f.archives->user.has_value());
  // Ids also travel inwards as strings: "5" has to reach the service as the integer 5.
  f.Text("drive.listVolumeArchives", R"({"userId":"5","accountId":"6","volumeId":"x"})");
  EXPECT_EQ(f.archives->user, std::optional<int64_t>(5));
  EXPECT_EQ(f.archives->account, std::optional<int64_t>(6));
  // Zero is a valid user id here; a negative or missing one is refused. The recorded value below
  // shows that the 0 really arrived.
  EXPECT_EQ(f.Text("drive.deleteVolumeArchive", R"({"userId":"0","accountId":"2","volumeId":"v"})"),
            R"({"deleted":true})");
  EXPECT_EQ(f.archives->user, std::optional<int64_t>(0));

  EXPECT_EQ(f.Text("drive.getConflictInfo", "{}"), R"({"conflictPath":"/sync/.conflict"})");
  EXPECT_EQ(f.Text("drive.getConflictInfo", ""), R"({"conflictPath":"/sync/.conflict"})");

  EXPECT_EQ(f.Text("drive.shutdown", ""), R"({"ok":true})");
  EXPECT_EQ(f.Text("drive.shutdown", R"({"reason":"update","x":1})"), R"({"ok":true})");
  // The first call had no reason, so the handler supplied its default text. The second shows that
  // a given reason is used as it stands and that the unknown member beside it does no harm.
  EXPECT_EQ(f.shutdowns, (std::vector<std::string>{"kit requested shutdown", "update"}));
}

TEST(DriveMethodsTest, UpdateSession) {
  // The whole SessionUpdate is compared, flags included, because the flags alone tell an absent
  // member from one that is present but empty or zero.
  struct Case {
    const char* params;
    SessionUpdate want;
  };
  // Takes each value next to its own flag for readable rows, then reorders them, since
  // SessionUpdate wants both ids first and both flags after. The ids share a type and so do the
  // flags, so a mix-up in this line would still compile.
  auto su = [](std::string cookie, bool hasCookie, int64_t user, bool hasUser, int64_t account, bool hasAccount,
               std::string reason = "") {
    return SessionUpdate{std::move(cookie), hasCookie, user, account, hasUser, hasAccount, std::move(reason)};
  };
  // A null cookie counts as absent, but "" is present and empty. A userId of "" is present with
  // value 0. Ids may be strings or numbers: "12" and 34 both work. With userId null and uid "5"
  // the user stays absent, because the null already decides and uid is not consulted. Likewise
  // account_id "x" causes no error when accountId "8" stands beside it.
  const Case cases[] = {
      {"", su("", false, 0, false, 0, false)},
      {R"({"cookie":null,"userId":null})", su("", false, 0, false, 0, false)},
      {R"({"cookie":"","reason":"r"})", su("", true, 0, false, 0, false, "r")},
      {R"({"cookie":"sid=1","userId":"12","accountId":34})", su("sid=1", true, 12, true, 34, true)},
      {R"({"uid":"12"})", su("", false, 12, true, 0, false)},
      {R"({"userId":""})", su("", false, 0, true, 0, false)},
      // A present member, null included, shadows its other name.
      {R"({"userId":null,"uid":"5","account_id":"-7"})", su("", false, 0, false, -7, true)},
      {R"({"accountId":"8","account_id":"x"})", su("", false, 0, false, 8, true)},
      // A decimal text may carry either sign.
      {R"({"userId":"+12","accountId":"-0"})", su("", false, 12, true, 0, true)},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.Text("drive.updateSession", c.params), R"({"ok":true,"restartRequired":false})") << c.params;
    // Fatal, since the next line indexes the first entry. Exactly one update is expected because
    // each row has its own fixture.
    ASSERT_EQ(f.sessions.size(), 1u) << c.params;
    EXPECT_EQ(f.sessions[0], c.want) << c.params;
  }

  Fixture f;
  // Covers the other shape of the answer: a non-empty reason adds a `reason` member, which the
  // rows above never show.
  f.sessionAnswer = {true, true, "account_changed"};
  EXPECT_EQ(f.Text("drive.updateSession", R"({"accountId":"2"})"),
            R"({"ok":true,"restartRequired":true,"reason":"account_changed"})");

  // Without a session function: ok and nothing else, after the same checks.
  auto bare = SessionUpdaterMethods(nullptr);
  // The list holds name and handler pairs, so `second` below is the handler. It is called
  // directly, without a fixture or a server.
  ASSERT_EQ(bare.size(), 1u);
  HandlerResult r = bare[0].second(R"({"cookie":"x"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(base::MarshalJSON(r.result()), R"({"ok":true})");
  // A numeric cookie is still refused, so the parameter checks do not depend on a session function
  // being bound.
  EXPECT_FALSE(bare[0].second(R"({"cookie":1})").ok());
}

}  // namespace
}  // namespace orveldrive::rpc
