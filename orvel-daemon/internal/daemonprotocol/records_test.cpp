// The JSON form of the method records: member names and order, omit rules,
// null against absent, base64 and raw members, and the lenient reading.
#include <functional>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "orvel-daemon/internal/daemonprotocol/methods.h"

namespace orveldaemon::daemonprotocol {
namespace {

using base::ordered_json;

struct GoldenCase {
  std::string name;
  std::function<base::Result<ordered_json>()> encode;
  // Decodes the golden text into the record and encodes it again.
  std::function<base::Result<ordered_json>(const ordered_json&)> round_trip;
  std::string golden;
};

template <class T>
GoldenCase Golden(std::string name, T value, std::string golden) {
  return GoldenCase{std::move(name), [value] { return Encode(value); },
                    [](const ordered_json& j) -> base::Result<ordered_json> {
                      T t;
                      if (base::Error err = Decode(j, t)) return err;
                      return Encode(t);
                    },
                    std::move(golden)};
}

MCPPluginRuntime Plugin() { return {"/p/root", "/p/data", "srv"}; }

DriveVolumeSyncStatusError FullDriveError() {
  return {"REMOTE_FAILED", "remote failed", true, 0, 7, "log-1", "busy", "list"};
}

std::vector<GoldenCase> Cases() {
  return {
      Golden("ReadFileParams", ReadFileParams{"/a", 0, 20, "dev"},
             R"({"filePath":"/a","offset":0,"limit":20,"targetDeviceId":"dev"})"),
      Golden("ReadFileParams empty", ReadFileParams{}, R"({"filePath":"","targetDeviceId":""})"),
      Golden("ReadFileResult", ReadFileResult{"x\n", 1, 2, 9, 0, ""},
             R"({"content":"x\n","startLine":1,"endLine":2,"totalLines":9,"errCode":0,"errMsg":""})"),
      Golden("WriteFileParams", WriteFileParams{"/a", "", "dev"},
             R"({"filePath":"/a","content":"","targetDeviceId":"dev"})"),
      Golden("WriteFileParams no content", WriteFileParams{"/a", std::nullopt, "dev"},
             R"({"filePath":"/a","content":null,"targetDeviceId":"dev"})"),
      Golden("EditFileParams", EditFileParams{"/a", "replace_one", "old", "", std::nullopt, "dev"},
             R"({"filePath":"/a","mode":"replace_one","oldString":"old","newString":"","targetDeviceId":"dev"})"),
      Golden("FileMutationResult", FileMutationResult{3, "no such file"}, R"({"errCode":3,"errMsg":"no such file"})"),
      Golden("UploadFileParams", UploadFileParams{"/a", "a.txt", "agent", "s", "acc", "dev"},
             R"({"filePath":"/a","name":"a.txt","agentId":"agent","sessionId":"s","accountId":"acc","targetDeviceId":"dev"})"),
      Golden("UploadFileParams empty", UploadFileParams{},
             R"({"filePath":"","agentId":"","targetDeviceId":""})"),
      Golden("UploadFileResult", UploadFileResult{"https://f/1", "1", 0, ""},
             R"({"fileUrl":"https://f/1","fileId":"1","errCode":0,"errMsg":""})"),
      Golden("InstallPackageParams", InstallPackageParams{"https://p/x.zip", "/t", 0},
             R"({"packageUrl":"https://p/x.zip","targetDir":"/t","timeoutSeconds":0})"),
      Golden("InstallPackageParams no timeout", InstallPackageParams{"u", "/t", std::nullopt},
             R"({"packageUrl":"u","targetDir":"/t"})"),
      Golden("InstallPackageResult", InstallPackageResult{"/t/x"}, R"({"installedPath":"/t/x"})"),
      Golden("InstallPackageErrorData", InstallPackageErrorData{"DOWNLOAD_FAILED"}, R"({"reason":"DOWNLOAD_FAILED"})"),
      Golden("ShellExecParams",
             ShellExecParams{"ls", "/w", 5, "", FilesystemPolicy{"custom", {"/d"}, {"/r1", "/r2"}, {"/w"}},
                             {{"B", "2"}, {"A", "1"}}, false, "dev"},
             R"({"command":"ls","cwd":"/w","timeout":5,"stdin":"","filesystemPolicy":{"mode":"custom","deniedRoots":["/d"],"readableRoots":["/r1","/r2"],"writableRoots":["/w"]},"env":{"A":"1","B":"2"},"fullAccess":false,"targetDeviceId":"dev"})"),
      Golden("ShellExecParams empty", ShellExecParams{}, R"({"command":"","cwd":"","targetDeviceId":""})"),
      Golden("ShellExecParams empty policy", ShellExecParams{"ls", "/w", {}, {}, FilesystemPolicy{}, {}, {}, "d"},
             R"({"command":"ls","cwd":"/w","filesystemPolicy":{},"targetDeviceId":"d"})"),
      Golden("ShellExecResult", ShellExecResult{"0", "out", "err", "", "slow"},
             R"({"exitCode":"0","stdout":"out","stderr":"err","systemError":"","systemWarning":"slow"})"),
      Golden("ShellExecResult empty", ShellExecResult{},
             R"({"exitCode":"","stdout":"","stderr":"","systemError":""})"),
      Golden("DriveVolumeSyncStatusParams", DriveVolumeSyncStatusParams{"12", "dev", RequestMeta{"boe"}},
             R"({"volumeId":"12","targetDeviceId":"dev","_meta":{"orvelEnv":"boe"}})"),
      Golden("DriveVolumeSyncStatusParams empty meta", DriveVolumeSyncStatusParams{"12", "dev", RequestMeta{}},
             R"({"volumeId":"12","targetDeviceId":"dev","_meta":{}})"),
      Golden("DriveVolumeSyncStatusResult",
             DriveVolumeSyncStatusResult{true, "12", "/v", false, "synced", "ok", "E", "m", FullDriveError()},
             R"({"ok":true,"volumeId":"12","localPath":"/v","enabled":false,"status":"synced","rootStatus":"ok","errorCode":"E","errorMessage":"m","error":{"code":"REMOTE_FAILED","message":"remote failed","retriable":true,"remoteCode":0,"remoteBusinessCode":7,"remoteLogId":"log-1","remoteMessage":"busy","failureStage":"list"}})"),
      Golden("DriveVolumeSyncStatusResult empty", DriveVolumeSyncStatusResult{}, R"({"ok":false})"),
      Golden("DriveVolumeSyncStatusError empty", DriveVolumeSyncStatusError{},
             R"({"code":"","message":"","retriable":false})"),
      Golden("DriveSetVolumeSyncParams", DriveSetVolumeSyncParams{"12", false, 0, "dev", RequestMeta{"boe"}},
             R"({"volumeId":"12","enabled":false,"initialSyncPriority":0,"targetDeviceId":"dev","_meta":{"orvelEnv":"boe"}})"),
      Golden("DriveSetVolumeSyncParams empty", DriveSetVolumeSyncParams{},
             R"({"volumeId":"","enabled":null,"targetDeviceId":""})"),
      Golden("DriveSetVolumeSyncResult", DriveSetVolumeSyncResult{true, "12", true, DriveVolumeSyncStatusError{}},
             R"({"ok":true,"volumeId":"12","enabled":true,"error":{"code":"","message":"","retriable":false}})"),
      Golden("DriveSetVolumeSyncResult empty", DriveSetVolumeSyncResult{}, R"({"ok":false})"),
      Golden("MCPOpenParams", MCPOpenParams{"dev", "s1", Plugin(), "sess", 10, "workspace-write", 60},
             R"({"targetDeviceId":"dev","streamId":"s1","plugin":{"pluginRoot":"/p/root","pluginData":"/p/data","serverName":"srv"},"sessionId":"sess","startupTimeoutSeconds":10,"filesystemMode":"workspace-write","idleTimeoutSeconds":60})"),
      Golden("MCPOpenParams empty", MCPOpenParams{},
             R"({"targetDeviceId":"","streamId":"","plugin":{"pluginRoot":"","pluginData":"","serverName":""},"startupTimeoutSeconds":0})"),
      Golden("MCPOpenResult", MCPOpenResult{"s1", true}, R"({"streamId":"s1","reused":true})"),
      Golden("MCPOpenResult fresh", MCPOpenResult{"s1", false}, R"({"streamId":"s1"})"),
      Golden("MCPFrameParams", MCPFrameParams{"dev", "s1", 18446744073709551615ULL, Bytes{std::string("{\"a\":1}\n\0\xff", 10)}},
             R"({"targetDeviceId":"dev","streamId":"s1","seq":18446744073709551615,"message":"eyJhIjoxfQoA/w=="})"),
      Golden("MCPFrameParams empty", MCPFrameParams{},
             R"({"targetDeviceId":"","streamId":"","seq":0,"message":""})"),
      Golden("MCPFrameResult", MCPFrameResult{}, "{}"),
      Golden("MCPCloseResult", MCPCloseResult{}, "{}"),
      Golden("MCPCloseParams", MCPCloseParams{"dev", "s1"}, R"({"targetDeviceId":"dev","streamId":"s1"})"),
      Golden("MCPServerEventParams", MCPServerEventParams{"s1", 4, "message", Bytes{"hi"}, "E", "m", true},
             R"({"streamId":"s1","seq":4,"kind":"message","message":"aGk=","errCode":"E","errMsg":"m","terminal":true})"),
      Golden("MCPServerEventParams empty", MCPServerEventParams{}, R"({"streamId":"","seq":0,"kind":""})"),
      Golden("MCPEnsureParams", MCPEnsureParams{"dev", 5, {MCPEnsureEntry{Plugin(), "full-access", 2}, MCPEnsureEntry{}}},
             R"({"targetDeviceId":"dev","startupTimeoutSeconds":5,"entries":[{"plugin":{"pluginRoot":"/p/root","pluginData":"/p/data","serverName":"srv"},"filesystemMode":"full-access","count":2},{"plugin":{"pluginRoot":"","pluginData":"","serverName":""},"count":0}]})"),
      Golden("MCPEnsureParams empty", MCPEnsureParams{},
             R"({"targetDeviceId":"","startupTimeoutSeconds":0,"entries":[]})"),
      Golden("MCPEnsureResult",
             MCPEnsureResult{{MCPEnsureEntryResult{0, 2, 1, R"({"tools":3})", {{"i1", true}},
                                                   {{"INSTANCE_QUOTA", "quota reached"}}},
                              MCPEnsureEntryResult{}}},
             R"({"entries":[{"index":0,"requestedCount":2,"effectiveCount":1,"profile":{"tools":3},"instances":[{"instanceId":"i1","created":true}],"errors":[{"code":"INSTANCE_QUOTA","message":"quota reached"}]},{"index":0,"requestedCount":0,"effectiveCount":0,"instances":[]}]})"),
      Golden("MCPCallToolParams",
             MCPCallToolParams{"dev", "i1", Plugin(), "custom", "wait", 30, "search", R"({"q":"x"})", R"({"m":1})",
                               "[1]", R"("st")"},
             R"({"targetDeviceId":"dev","instanceId":"i1","plugin":{"pluginRoot":"/p/root","pluginData":"/p/data","serverName":"srv"},"filesystemMode":"custom","busyPolicy":"wait","timeoutSeconds":30,"name":"search","arguments":{"q":"x"},"_meta":{"m":1},"inputResponses":[1],"requestState":"st"})"),
      Golden("MCPCallToolParams empty", MCPCallToolParams{},
             R"({"targetDeviceId":"","timeoutSeconds":0,"name":"","arguments":null})"),
      Golden("MCPCallToolResult",
             MCPCallToolResult{"i1", true, R"({"content":[]})", RPCError{-32000, "tool failed", R"({"k":"v"})"}},
             R"({"instanceId":"i1","created":true,"result":{"content":[]},"mcpError":{"code":-32000,"message":"tool failed","data":{"k":"v"}}})"),
      Golden("MCPCallToolResult empty", MCPCallToolResult{}, R"({"instanceId":"","created":false})"),
      Golden("RPCError without data", RPCError{-1, "m", {}}, R"({"code":-1,"message":"m"})"),
      Golden("MCPCancelCallParams", MCPCancelCallParams{"dev", "r1", "user"},
             R"({"targetDeviceId":"dev","requestId":"r1","reason":"user"})"),
      Golden("MCPCancelCallParams empty", MCPCancelCallParams{}, R"({"targetDeviceId":"","requestId":""})"),
      Golden("MCPCancelCallResult", MCPCancelCallResult{true}, R"({"accepted":true})"),
      Golden("MCPListToolsParams", MCPListToolsParams{"dev", "i1", Plugin(), "custom", 7},
             R"({"targetDeviceId":"dev","instanceId":"i1","plugin":{"pluginRoot":"/p/root","pluginData":"/p/data","serverName":"srv"},"filesystemMode":"custom","startupTimeoutSeconds":7})"),
      Golden("MCPListToolsParams empty", MCPListToolsParams{}, R"({"targetDeviceId":"","startupTimeoutSeconds":0})"),
      Golden("MCPListToolsResult", MCPListToolsResult{"i1", false, R"([{"name":"t"}])"},
             R"({"instanceId":"i1","created":false,"tools":[{"name":"t"}]})"),
      Golden("MCPListToolsResult empty", MCPListToolsResult{}, R"({"instanceId":"","created":false,"tools":null})"),
      Golden("DaemonMCPErrorData", DaemonMCPErrorData{"PLUGIN_INSTANCE_EXITED"}, R"({"code":"PLUGIN_INSTANCE_EXITED"})"),
      Golden("TunnelOpenParams",
             TunnelOpenParams{1, "t1", 42, "log-1", base::ParseRFC3339("2026-01-02T03:04:05.25Z").value_or(base::Time{}),
                              TunnelChannel{"daemon.socket.tcp", R"({"port":8080})"}},
             R"({"version":1,"tunnelId":"t1","targetUserId":42,"logId":"log-1","expiresAt":"2026-01-02T03:04:05.25Z","channel":{"type":"daemon.socket.tcp","parameters":{"port":8080}}})"),
      Golden("TunnelOpenParams empty", TunnelOpenParams{},
             R"({"version":0,"tunnelId":"","targetUserId":0,"expiresAt":"0001-01-01T00:00:00Z","channel":{"type":"","parameters":null}})"),
      Golden("TunnelSocketTCPParams", TunnelSocketTCPParams{22}, R"({"port":22})"),
      Golden("TunnelSocketUnixParams", TunnelSocketUnixParams{"/tmp/s"}, R"({"path":"/tmp/s"})"),
      Golden("TunnelMCPStdioParams", TunnelMCPStdioParams{Plugin(), 0, 0},
             R"({"plugin":{"pluginRoot":"/p/root","pluginData":"/p/data","serverName":"srv"},"startupTimeoutSeconds":0})"),
      Golden("TunnelMCPStdioParams idle", TunnelMCPStdioParams{Plugin(), 5, 9},
             R"({"plugin":{"pluginRoot":"/p/root","pluginData":"/p/data","serverName":"srv"},"startupTimeoutSeconds":5,"idleTimeoutSeconds":9})"),
      Golden("TunnelOpenResult", TunnelOpenResult{"open"}, R"({"state":"open"})"),
      Golden("TunnelErrorData", TunnelErrorData{"TUNNEL_EXPIRED"}, R"({"code":"TUNNEL_EXPIRED"})"),
  };
}

TEST(RecordJSONTest, GoldenTable) {
  for (const GoldenCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    base::Result<ordered_json> j = c.encode();
    ASSERT_TRUE(j.ok()) << j.error().text();
    EXPECT_EQ(base::MarshalJSON(*j), c.golden);
    base::Result<ordered_json> parsed = base::ParseOrderedJSON(c.golden);
    ASSERT_TRUE(parsed.ok());
    base::Result<ordered_json> again = c.round_trip(*parsed);
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(base::MarshalJSON(*again), c.golden);
  }
}

TEST(RecordJSONTest, RawMembersAreKeptAsText) {
  // Raw values are written as given and read back as their JSON text, with
  // member order kept; invalid raw text fails the encoding instead of
  // sending something else.
  MCPCallToolParams p;
  ASSERT_FALSE(Decode(ordered_json::parse(R"({"arguments":{"b":1,"a":[true,null]},"_meta":null})"), p));
  EXPECT_EQ(p.arguments.text, R"({"b":1,"a":[true,null]})");
  EXPECT_TRUE(p.meta.empty());
  p.request_state = "{not json";
  base::Result<ordered_json> j = Encode(p);
  ASSERT_FALSE(j.ok());
  EXPECT_NE(j.error().text().find("requestState"), std::string::npos) << j.error().text();
}

TEST(RecordJSONTest, LenientDecodingRules) {
  struct Case {
    const char* name;
    const char* input;
    std::function<base::Result<std::string>(const ordered_json&)> decode;  // re-encoded text or error
    std::string want;  // the re-encoded record, or the error text
  };
  auto as = [](auto record) {
    return [record](const ordered_json& j) mutable -> base::Result<std::string> {
      if (base::Error err = Decode(j, record)) return err;
      BASE_TRY(ordered_json out, Encode(record));
      return base::MarshalJSON(out);
    };
  };
  const Case cases[] = {
      {"unknown members ignored", R"({"filePath":"/a","extra":{"x":1}})", as(ReadFileParams{}),
       R"({"filePath":"/a","targetDeviceId":""})"},
      {"letter case ignored", R"({"FILEPATH":"/a","TargetDeviceID":"d"})", as(ReadFileParams{}),
       R"({"filePath":"/a","targetDeviceId":"d"})"},
      {"later member wins", R"({"filePath":"/exact","FilePath":"/folded"})", as(ReadFileParams{}),
       R"({"filePath":"/folded","targetDeviceId":""})"},
      {"null leaves unset", R"({"filePath":null,"offset":null,"limit":0})", as(ReadFileParams{}),
       R"({"filePath":"","limit":0,"targetDeviceId":""})"},
      {"null content stays absent", R"({"content":null})", as(WriteFileParams{}),
       R"({"filePath":"","content":null,"targetDeviceId":""})"},
      {"null enabled stays absent", R"({"volumeId":"1","enabled":null})", as(DriveSetVolumeSyncParams{}),
       R"({"volumeId":"1","enabled":null,"targetDeviceId":""})"},
      {"given false kept", R"({"volumeId":"1","enabled":false})", as(DriveSetVolumeSyncParams{}),
       R"({"volumeId":"1","enabled":false,"targetDeviceId":""})"},
      {"null list element", R"({"filesystemPolicy":{"deniedRoots":["/a",null]}})", as(ShellExecParams{}),
       R"({"command":"","cwd":"","filesystemPolicy":{"deniedRoots":["/a",""]},"targetDeviceId":""})"},
      {"int32 bounds", R"({"offset":-2147483648,"limit":2147483647})", as(ReadFileParams{}),
       R"({"filePath":"","offset":-2147483648,"limit":2147483647,"targetDeviceId":""})"},
      {"uint64 top", R"({"seq":18446744073709551615})", as(MCPServerEventParams{}),
       R"({"streamId":"","seq":18446744073709551615,"kind":""})"},
      {"base64", R"({"message":"aGk="})", as(MCPFrameParams{}),
       R"({"targetDeviceId":"","streamId":"","seq":0,"message":"aGk="})"},
      {"time with offset", R"({"expiresAt":"2026-01-02T04:04:05.5+01:00"})", as(TunnelOpenParams{}),
       R"({"version":0,"tunnelId":"","targetUserId":0,"expiresAt":"2026-01-02T03:04:05.5Z","channel":{"type":"","parameters":null}})"},
      // Errors.
      {"not an object", "[1]", as(ReadFileParams{}), "json: cannot unmarshal array into ReadFileParams"},
      {"wrong type", R"({"filePath":5})", as(ReadFileParams{}),
       "json: cannot unmarshal number into field ReadFileParams.filePath of type string"},
      {"int32 overflow", R"({"offset":2147483648})", as(ReadFileParams{}),
       "json: cannot unmarshal number 2147483648 into field ReadFileParams.offset of type int32"},
      {"fraction into integer", R"({"limit":1.5})", as(ReadFileParams{}),
       "json: cannot unmarshal number 1.5 into field ReadFileParams.limit of type int32"},
      {"text into integer", R"({"timeoutSeconds":"30"})", as(InstallPackageParams{}),
       "json: cannot unmarshal string into field InstallPackageParams.timeoutSeconds of type int32"},
      {"negative uint64", R"({"seq":-1})", as(MCPFrameParams{}),
       "json: cannot unmarshal number -1 into field MCPFrameParams.seq of type uint64"},
      {"bad base64", R"({"message":"a*=="})", as(MCPFrameParams{}),
       "json: illegal base64 data in field MCPFrameParams.message"},
      {"unpadded base64", R"({"message":"aGk"})", as(MCPFrameParams{}),
       "json: illegal base64 data in field MCPFrameParams.message"},
      {"nested wrong type", R"({"filesystemPolicy":{"deniedRoots":"/a"}})", as(ShellExecParams{}),
       "json: cannot unmarshal string into field ShellExecParams.filesystemPolicy.deniedRoots of type list"},
      {"env value", R"({"env":{"A":1}})", as(ShellExecParams{}),
       "json: cannot unmarshal number into field ShellExecParams.env.A of type string"},
      {"nested record type", R"({"plugin":"x"})", as(MCPOpenParams{}),
       "json: cannot unmarshal string into MCPOpenParams.plugin"},
      {"list element", R"({"entries":[{"count":"2"}]})", as(MCPEnsureParams{}),
       "json: cannot unmarshal string into field MCPEnsureParams.entries[0].count of type int32"},
      {"bool", R"({"fullAccess":"yes"})", as(ShellExecParams{}),
       "json: cannot unmarshal string into field ShellExecParams.fullAccess of type bool"},
      {"bad time", R"({"expiresAt":"tomorrow"})", as(TunnelOpenParams{}),
       "json: field TunnelOpenParams.expiresAt: time: cannot parse \"tomorrow\" as RFC 3339"},
      {"time out of range", R"({"expiresAt":"3000-01-01T00:00:00Z"})", as(TunnelOpenParams{}),
       "json: field TunnelOpenParams.expiresAt: time \"3000-01-01T00:00:00Z\" is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> got = c.decode(ordered_json::parse(c.input));
    EXPECT_EQ(got.ok() ? *got : got.error().text(), c.want);
  }
}

TEST(RecordJSONTest, DecodeParamsNeedsParams) {
  for (const char* msg : {R"({"jsonrpc":"2.0","id":"1","method":"fs/readfile"})",
                          R"({"jsonrpc":"2.0","id":"1","method":"fs/readfile","params":null})"}) {
    SCOPED_TRACE(msg);
    base::Result<ReadFileParams> p = DecodeParams<ReadFileParams>(ordered_json::parse(msg));
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().text(), "params are required");
    EXPECT_TRUE(base::Is(p.error(), ErrParamsRequired));
  }
  base::Result<ReadFileParams> bad =
      DecodeParams<ReadFileParams>(ordered_json::parse(R"({"method":"fs/readfile","params":"x"})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "json: cannot unmarshal string into ReadFileParams");
  base::Result<ReadFileParams> ok = DecodeParams<ReadFileParams>(
      ordered_json::parse(R"({"method":"fs/readfile","params":{"filePath":"/a","limit":5}})"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->file_path, "/a");
  EXPECT_EQ(ok->limit, std::optional<int32_t>(5));
  EXPECT_FALSE(ok->offset.has_value());
}

TEST(TimeoutAccessorsTest, DefaultsAndRanges) {
  using Accessor = std::function<std::pair<base::Duration, bool>(std::optional<int32_t>)>;
  struct Case {
    const char* name;
    Accessor get;
    int64_t default_s, max_s;
  };
  const Case cases[] = {
      {"MCPOpenParams startup",
       [](auto v) { MCPOpenParams p; p.startup_timeout_seconds = v.value_or(0); return p.StartupTimeout(); }, 60, 60},
      {"MCPOpenParams idle",
       [](auto v) { MCPOpenParams p; p.idle_timeout_seconds = v.value_or(0); return p.IdleTimeout(); }, 1800, 1800},
      {"MCPEnsureParams startup",
       [](auto v) { MCPEnsureParams p; p.startup_timeout_seconds = v.value_or(0); return p.StartupTimeout(); }, 10, 60},
      {"MCPCallToolParams",
       [](auto v) { MCPCallToolParams p; p.timeout_seconds = v.value_or(0); return p.Timeout(); }, 30, 1200},
      {"MCPListToolsParams startup",
       [](auto v) { MCPListToolsParams p; p.startup_timeout_seconds = v.value_or(0); return p.StartupTimeout(); }, 10,
       60},
      {"InstallPackageParams", [](auto v) { InstallPackageParams p; p.timeout_seconds = v; return p.Timeout(); }, 300,
       1800},
      {"TunnelMCPStdioParams startup",
       [](auto v) { TunnelMCPStdioParams p; p.startup_timeout_seconds = v.value_or(0); return p.StartupTimeout(); }, 60,
       60},
      {"TunnelMCPStdioParams idle",
       [](auto v) { TunnelMCPStdioParams p; p.idle_timeout_seconds = v.value_or(0); return p.IdleTimeout(); }, 1800,
       1800},
  };
  using std::chrono::seconds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.get(0), std::make_pair(base::Duration(seconds(c.default_s)), true));
    EXPECT_EQ(c.get(1), std::make_pair(base::Duration(seconds(1)), true));
    EXPECT_EQ(c.get(static_cast<int32_t>(c.max_s)), std::make_pair(base::Duration(seconds(c.max_s)), true));
    EXPECT_EQ(c.get(static_cast<int32_t>(c.max_s + 1)), std::make_pair(base::Duration(0), false));
    EXPECT_EQ(c.get(-1), std::make_pair(base::Duration(0), false));
  }
  InstallPackageParams absent;
  EXPECT_EQ(absent.Timeout(), std::make_pair(base::Duration(seconds(300)), true));
}

}  // namespace
}  // namespace orveldaemon::daemonprotocol
