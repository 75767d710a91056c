/*
 * Checks the mapping between logical volume paths and local file paths with tables of inputs and
 * exact results. Mapper tests build a mapper for one volume root and compare strings, while the
 * helpers for conflict folders, volume folder names, archives and process paths are called
 * directly. The ledger and the disk that name keeping asks about are in-memory tables. Two tests
 * change process state, the log output and HOME, so they must not run beside others that use it.
 */
#include "orvel-drive/client/core/pathmap/pathmap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <memory>
#include <mutex>

#include "orvel-drive/client/internal/logs/logs.h"
#include "platform/filepath/filepath.h"

namespace orveldrive::pathmap {
namespace {

const std::string kRoot = "/sync/Vol";

// In a segment that ends in a dot or space only the last character is escaped, which is enough to
// turn ".." into ".%2E", an ordinary name that cannot climb. A device name gets an underscore
// after the whole name, extension included: con.txt becomes con.txt_. "CON." gets none, as its
// escaped dot already makes it another name. A literal percent sign becomes %25, so it cannot be
// taken for an escape.
TEST(PathmapTest, ToLocal) {
  Mapper m = NewMapper("v1", "/sync//Vol/");
  struct Case {
    std::string logical, want;
  } cases[] = {
      {"", kRoot},
      {"/", kRoot},
      {".", kRoot},
      {"a//b/./c/", kRoot + "/a/b/c"},
      {"a/../b", kRoot + "/a/.%2E/b"},
      {"..", kRoot + "/.%2E"},
      {"../../etc/passwd", kRoot + "/.%2E/.%2E/etc/passwd"},
      {"x:y/100%/nul.txt", kRoot + "/x%3Ay/100%25/nul.txt_"},
      {"trail ", kRoot + "/trail%20"},
      {"trail.", kRoot + "/trail%2E"},
      {"...", kRoot + "/..%2E"},
      {"a. ", kRoot + "/a.%20"},
      {"tab\there", kRoot + "/tab%09here"},
      {std::string("bad\xFFz"), kRoot + "/bad\xEF\xBF\xBDz"},
      {std::string("nul\0byte", 8), kRoot + "/nul%00byte"},
      {"<>:\"\\|?*", kRoot + "/%3C%3E%3A%22%5C%7C%3F%2A"},
      {"del\x7F", kRoot + "/del\x7F"},
      {"caf\xC3\xA9", kRoot + "/caf\xC3\xA9"},
      {"con.txt", kRoot + "/con.txt_"},
      {"LPT1", kRoot + "/LPT1_"},
      {"CON.", kRoot + "/CON%2E"},
      {"com10", kRoot + "/com10"},
      {"Aux.tar.gz", kRoot + "/Aux.tar.gz_"},
  };
  for (const auto& c : cases) EXPECT_EQ(m.ToLocal(c.logical), c.want) << c.logical;
  EXPECT_EQ(m.Root(), kRoot);
  EXPECT_EQ(m.ReservedDir(), kRoot + "/.orvel-drive");
}

// Local names: a user's name that the mapping escapes is kept where the
// ledger records it or the disk holds it; everything else maps as ToLocal.
TEST(PathmapTest, ToLocalKeepingNames) {
  Mapper m = NewMapper("v1", "/sync/Vol");
  // The ledger, from logical path to recorded local path. Entries that are missing from on_disk or
  // lie outside the root are there to be refused.
  std::map<std::string, std::string> recorded = {
      {"notes/10:30.txt", "/sync/Vol/notes/10:30.txt"},
      {"a:b", "/sync/Vol/a%3Ab"},                    // came down escaped
      {"gone:x.txt", "/sync/Vol/gone:x.txt"},        // recorded, no longer there
      {"out:side", "/elsewhere/out:side"},           // a record outside the root is not trusted
      {"twins/x?y.txt", "/sync/Vol/twins/x%3Fy.txt"},  // came down escaped
      {"twins/Ab:c", "/sync/Vol/twins/ab:c"},          // made here, renamed here in letter case
      {"kept/k%3Fz.txt", "/sync/Vol/kept/k%3Fz.txt"},  // made here with these very names
      {"kept/m%3Fn", "/sync/Vol/kept/m%3Fn"},
      {"kept/m%253Fn", "/sync/Vol/kept/m%253Fn"},
      {"kept/CON_", "/sync/Vol/kept/CON_"},
  };
  // The paths that exist, compared exactly. "50% off" has no record, so its name is kept on the
  // strength of the disk alone. The entry for ".." makes sure that existence does not bring back a
  // parent segment: "../x:y" still starts with ".%2E".
  std::set<std::string> on_disk = {
      "/sync/Vol/notes/10:30.txt", "/sync/Vol/a%3Ab", "/sync/Vol/a%3Ab/c:d", "/sync/Vol/50% off",
      "/sync/Vol/50% off/q?.md", "/sync/Vol/CON", "/sync/Vol/..", "/elsewhere/out:side",
      "/sync/Vol/twins", "/sync/Vol/twins/x%3Fy.txt", "/sync/Vol/twins/ab:c",
      "/sync/Vol/kept", "/sync/Vol/kept/k%3Fz.txt", "/sync/Vol/kept/m%3Fn", "/sync/Vol/kept/m%253Fn",
      "/sync/Vol/kept/CON_",
  };
  std::vector<std::string> asked;
  LocalNames names;
  names.recorded = [&](std::string_view logical) -> std::optional<std::string> {
    asked.emplace_back(logical);
    auto it = recorded.find(std::string(logical));
    if (it == recorded.end()) return std::nullopt;
    return it->second;
  };
  names.exists = [&](const std::string& p) { return on_disk.contains(p); };
  // The reverse lookup, from local path to the logical path recorded for it. It lets the mapper
  // learn that an escaped name already belongs to another entry.
  names.owner = [&](const std::string& local) -> std::optional<std::string> {
    for (const auto& [logical, path] : recorded) {
      if (path == local) return logical;
    }
    return std::nullopt;
  };
  struct Case {
    std::string logical;
    std::string want;
  } cases[] = {
      {"plain/file.txt", "/sync/Vol/plain/file.txt"},
      {"", "/sync/Vol"},
      {"notes/10:30.txt", "/sync/Vol/notes/10:30.txt"},
      {"a:b/c:d", "/sync/Vol/a%3Ab/c:d"},
      {"a:b/new.txt", "/sync/Vol/a%3Ab/new.txt"},
      {"50% off/q?.md", "/sync/Vol/50% off/q?.md"},
      {"50% off/r?.md", "/sync/Vol/50% off/r%3F.md"},
      {"new:remote.txt", "/sync/Vol/new%3Aremote.txt"},
      {"gone:x.txt", "/sync/Vol/gone%3Ax.txt"},
      {"out:side", "/sync/Vol/out%3Aside"},
      {"CON", "/sync/Vol/CON"},
      {"../x:y", "/sync/Vol/.%2E/x%3Ay"},
      // A name that is another path's escaped name here stays apart from it;
      // the path of an entry in another letter case keeps the entry's name.
      {"twins/x%3Fy.txt", "/sync/Vol/twins/x%253Fy.txt"},
      {"twins/ab:c", "/sync/Vol/twins/ab:c"},
      // The other way round: a remote name whose escaped form is a name made
      // here escapes further, past as many such names as there are.
      {"kept/k?z.txt", "/sync/Vol/kept/k%253Fz.txt"},
      {"kept/k?z.txt/in:ner", "/sync/Vol/kept/k%253Fz.txt/in%3Aner"},
      {"kept/m?n", "/sync/Vol/kept/m%25253Fn"},
      {"kept/k%3Fz.txt", "/sync/Vol/kept/k%3Fz.txt"},
      {"kept/CON", "/sync/Vol/kept/CON__"},
  };
  // For "a:b/c:d" the parent comes from its record as a%3Ab and the child from the disk as c:d, so
  // each level is settled by itself. For "kept/m?n" the first escape m%3Fn belongs to another
  // entry, and so does m%253Fn, so the percent sign is escaped once more and the result is
  // m%25253Fn. "kept/CON" moves past CON_ to CON__ in the same way.
  for (const Case& c : cases) EXPECT_EQ(m.ToLocalKeepingNames(c.logical, names), c.want) << c.logical;
  // The ledger is asked only about paths that the mapping escapes.
  for (const std::string& a : asked) EXPECT_TRUE(a != "notes" && !a.starts_with("plain")) << a << " was looked up";
  // Without anything known, it is ToLocal.
  EXPECT_EQ(m.ToLocalKeepingNames("notes/10:30.txt", LocalNames{}), m.ToLocal("notes/10:30.txt"));
}

// A result means a path strictly below the root and outside the reserved folder, whose name is
// matched in any letter case. The root is compared by whole segments, so /sync/Volume is not below
// /sync/Vol. Escapes are not decoded: x%3Ay stays x%3Ay, so this does not undo ToLocal for escaped
// names.
TEST(PathmapTest, ToLogical) {
  Mapper m = NewMapper("v1", kRoot);
  struct Case {
    std::string abs;
    std::optional<std::string> want;
  } cases[] = {
      {kRoot, std::nullopt},
      {kRoot + "/", std::nullopt},
      {"/sync/Other/x", std::nullopt},
      {"/sync/Volume/x", std::nullopt},
      {kRoot + "/../x", std::nullopt},
      {kRoot + "/.ORVEL-DRIVE/tmp", std::nullopt},
      {kRoot + "/.orvel-drive", std::nullopt},
      {"relative/a", std::nullopt},
      {kRoot + "/a/b", "a/b"},
      {kRoot + "//a/./b/", "a/b"},
      {kRoot + "/x%3Ay", "x%3Ay"},
      {kRoot + "/.orvel-drive-not/x", ".orvel-drive-not/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(m.ToLogical(c.abs), c.want) << c.abs;
}

// The suffix goes in parentheses before the last extension, so a.tar.gz gives "a.tar (X).gz". In
// .profile the whole name counts as the extension, which leaves an empty stem before the space. A
// slash in the suffix is escaped and so cannot add a folder. An empty logical path gives the
// conflict root itself, and the suffix is dropped.
TEST(PathmapTest, ConflictCopyPaths) {
  Mapper m = NewMapper("v1", kRoot);
  EXPECT_EQ(m.ConflictRootPath(), "/sync/Conflict/Vol");
  struct Case {
    std::string logical, suffix, want;
  } cases[] = {
      {"dir/report.txt", "conflict-1", "/sync/Conflict/Vol/dir/report (conflict-1).txt"},
      {"a.tar.gz", "X", "/sync/Conflict/Vol/a.tar (X).gz"},
      {".profile", "X", "/sync/Conflict/Vol/ (X).profile"},
      {"README", "X", "/sync/Conflict/Vol/README (X)"},
      {"f.txt", "a/b", "/sync/Conflict/Vol/f (a%2Fb).txt"},
      {"f.txt", "", "/sync/Conflict/Vol/f.txt"},
      {"", "X", "/sync/Conflict/Vol"},
      {"../../x", "", "/sync/Conflict/Vol/.%2E/.%2E/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(m.ConflictCopyPath(c.logical, c.suffix), c.want) << c.logical;
  EXPECT_EQ(m.ConflictCopyPathInRoot("d/f.txt", "s", "/sync/Conflict (2)/"), "/sync/Conflict (2)/Vol/d/f (s).txt");

  // A conflict root passed to NewMapper is used as it is, without a volume folder, while a
  // selected one gets the escaped volume name below it.
  Mapper chosen = NewMapper("v1", kRoot, "/elsewhere/C/");
  EXPECT_EQ(chosen.ConflictCopyPath("f", ""), "/elsewhere/C/f");
  Mapper selected = NewMapperWithSelectedConflictRoot("v1", kRoot, "/picked", "My:Vol");
  EXPECT_TRUE(selected.HasSelectedConflictRoot());
  EXPECT_EQ(selected.ConflictCopyPath("f", ""), "/picked/My%3AVol/f");
  EXPECT_EQ(NewMapperWithSelectedConflictRoot("v1", kRoot, "/picked", "").ConflictRootPath(), "/picked/volume");
  Mapper unavailable = NewMapperWithUnavailableConflictRoot("v1", kRoot);
  EXPECT_TRUE(unavailable.ConflictRootUnavailable());
  EXPECT_FALSE(unavailable.HasSelectedConflictRoot());
  EXPECT_FALSE(m.ConflictRootUnavailable());
}

TEST(PathmapTest, ConflictRootNamesAndCandidates) {
  // The count includes the plain name, so 3 ends at "(2)".
  EXPECT_EQ(ConflictRootCandidates("/S", 3),
            (std::vector<std::string>{"/S/Conflict", "/S/Conflict (1)", "/S/Conflict (2)"}));
  EXPECT_TRUE(ConflictRootCandidates("/S", 0).empty());
  EXPECT_TRUE(ConflictRootCandidates("/S", -1).empty());
  EXPECT_EQ(NewMapper("v", "/S/Vol").ConflictRootCandidates(2),
            (std::vector<std::string>{"/S/Conflict", "/S/Conflict (1)"}));
  // The number must parse as an integer above zero: a plus sign and leading zeros pass, while 0,
  // -1 and a value too large for the integer type do not.
  const std::pair<const char*, bool> names[] = {
      {"CONFLICT", true},       {"Conflict (1)", true},  {"conflict (12)", true}, {"Conflict (+3)", true},
      {"Conflict (007)", true}, {"Conflict ()", false},  {"Conflict (0)", false}, {"Conflict (-1)", false},
      {"Conflict (a)", false},  {"Conflict 1", false},   {"Conflicts", false},    {"Conflict (1", false},
      {"Conflict (99999999999999999999)", false},
  };
  for (auto [name, want] : names) EXPECT_EQ(IsConflictRootName(name), want) << name;
  // Only a conflict folder directly below the root counts, with everything under it. The root
  // itself and a Conflict folder deeper down do not.
  const std::tuple<const char*, const char*, bool> paths[] = {
      {"/S", "/S", false},          {"/S", "/S/Conflict", true}, {"/S", "/S/conflict (2)/Vol/x", true},
      {"/S", "/S/Other/Conflict", false}, {"", "/S/Conflict", false}, {"/S", "", false},
      {"/S", "/T/Conflict", false},
  };
  for (auto [root, path, want] : paths) EXPECT_EQ(IsConflictPath(root, path), want) << root << " " << path;
  // Against a cleaned root the answer is the same, for paths that take the
  // shortcut (clean and below the root) and for those that do not.
  const std::pair<const char*, const char*> more[] = {
      {"/S", "/S/Conflict/"},        {"/S", "/S//Conflict"},      {"/S", "/S/./Conflict"},
      {"/S", "/S/x/../Conflict"},    {"/S", "/S/../S/Conflict"},  {"/S", "/S/.."},
      {"/S", "/SConflict"},          {"/", "/Conflict"},          {"/", "/x"},
      {".", "Conflict"},             {"S", "S/Conflict (3)/a"},   {"S", "/S/Conflict"},
      {"/S/a", "/S/a/Conflict/b/"},  {"/S", "/S/Docs/.."},        {"/S", "/S/Conflict (1)/.."},
  };
  for (auto [root, path, want] : paths) {
    (void)want;
    EXPECT_EQ(IsConflictPathInCleanRoot(platform::filepath::Clean(root), path), IsConflictPath(root, path))
        << root << " " << path;
  }
  for (auto [root, path] : more) {
    EXPECT_EQ(IsConflictPathInCleanRoot(platform::filepath::Clean(root), path), IsConflictPath(root, path))
        << root << " " << path;
  }
  // The loops above show only that both forms agree; these two fix the answers. The second path
  // cleans to /S, which is the root and so no conflict path.
  EXPECT_TRUE(IsConflictPathInCleanRoot("/S", "/S//Conflict"));
  EXPECT_FALSE(IsConflictPathInCleanRoot("/S", "/S/Conflict/.."));
}

// Containment is strict and judged on cleaned paths: the root is not within itself, /r/../x leaves
// it, and /rx merely shares its leading characters. An empty argument on either side gives false.
TEST(PathmapTest, PathWithin) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"/r", "/r/a", true},  {"/r", "/r", false},   {"/r", "/r/", false}, {"/r", "/rx", false},
      {"/r", "/r/../x", false}, {"", "/r", false},  {"/r", "", false},    {"/r/", "/r//a/b", true},
  };
  for (auto [root, path, want] : cases) EXPECT_EQ(PathWithin(root, path), want) << root << " " << path;
}

class CaptureWriter : public base::Writer {
 public:
  base::Error Write(std::string_view p) override {
    std::lock_guard lock(mu);
    text.append(p);
    return {};
  }
  std::mutex mu;
  std::string text;
};

TEST(PathmapTest, VolumeDirNames) {
  auto capture = std::make_shared<CaptureWriter>();
  logs::SetOutput(capture);
  std::vector<ExistingVolume> existing = {{"v2", "docs"}, {"v1", "mine"}};
  EXPECT_EQ(*VolumeDir("v1", "", existing), "volume");
  EXPECT_EQ(*VolumeDir("v1", "a/b", existing), "a%2Fb");
  EXPECT_EQ(VolumeDir("v1", "Conflict", existing).error(), ErrReservedVolumeDir);
  EXPECT_EQ(VolumeDir("v1", "Conflict (4)", existing).error(), ErrReservedVolumeDir);
  EXPECT_EQ(VolumeDir("v1", ".my_vol_1_2_3.blk", existing).error(), ErrReservedVolumeDir);
  // Names are compared without regard to letter case, so Docs collides with the docs of v2. The
  // same name is fine for v2 itself, since a volume does not conflict with its own entry.
  EXPECT_EQ(VolumeDir("v1", "Docs", existing).error(), ErrNameConflict);
  EXPECT_EQ(*VolumeDir("v2", "Docs", existing), "Docs");
  EXPECT_EQ(*VolumeDir("v1", "Mine", existing), "Mine");
  // Case folding goes beyond ASCII: the two byte pairs are the upper and lower case of one
  // accented letter.
  EXPECT_EQ(VolumeDir("v1", "\xC3\x84rger", {{"v3", "\xC3\xA4rger"}}).error(), ErrNameConflict);
  EXPECT_EQ(*VolumeRoot("/S", "v1", "Work", existing), "/S/Work");
  EXPECT_EQ(VolumeRoot("/S", "v1", "docs", existing).error(), ErrNameConflict);
  // The writer is replaced before its text is read, because the reads below do not take its lock.
  logs::SetOutput(nullptr);
  EXPECT_NE(capture->text.find("[pathmap] volume dir name \\\"Conflict\\\" is reserved for conflict backups"),
            std::string::npos)
      << capture->text;
  EXPECT_NE(capture->text.find("[pathmap] volume dir name conflict: name=\\\"Docs\\\" already used by volume=v2; "
                               "skipping volume=v1 (server should guarantee unique names)"),
            std::string::npos)
      << capture->text;
}

TEST(PathmapTest, VolumeArchiveNames) {
  // The volume name may itself contain underscores, so the fields have to be told apart from the
  // right: my_vol_1_2_3 yields 3, 2 and 1 and leaves my_vol.
  EXPECT_EQ(*VolumeArchiveDirFromLocalName("my_vol", 1, 2, "3"), ".my_vol_1_2_3.blk");
  EXPECT_EQ(*ParseVolumeArchiveDir(".my_vol_1_2_3.blk"), (VolumeArchive{"my_vol", 1, 2, "3"}));
  EXPECT_EQ(VolumeArchiveDirFromLocalName("v", 1, 2, "x3").error().text(), "pathmap: invalid archive volume id \"x3\"");
  EXPECT_EQ(VolumeArchiveDirFromLocalName("a/b", 1, 2, "3").error().text(),
            "pathmap: invalid local volume directory name");
  EXPECT_EQ(VolumeArchiveDirFromLocalName("..", 1, 2, "3").error().text(),
            "pathmap: invalid local volume directory name");
  EXPECT_EQ(VolumeArchiveDirFromLocalName("v", -1, 2, "3").error().text(), "pathmap: invalid volume archive identity");
  EXPECT_EQ(VolumeArchiveDirFromLocalName("v", 1, 2, "").error().text(), "pathmap: invalid volume archive identity");
  // The first number must not be negative, but the id at the end may be, as .a_1_2_-3.blk shows.
  // An empty name, a missing field or text after .blk makes the name invalid.
  const std::pair<const char*, bool> names[] = {
      {".a_1_2_3.blk", true}, {".a_1_2_-3.blk", true}, {"._1_2_3.blk", false}, {".a_1_2.blk", false},
      {".a_-1_2_3.blk", false}, {".a_1_2_.blk", false}, {"a_1_2_3.blk", false}, {".a_1_2_3.blkx", false},
      {".a_x_2_3.blk", false}, {".blk", false},
  };
  for (auto [name, want] : names) EXPECT_EQ(IsVolumeArchiveName(name), want) << name;
}

TEST(PathmapTest, ProcessPaths) {
  EXPECT_EQ(AccountDBPath("/B", 7, 9), "/B/orvel-drive/accounts/7_9/core.db");
  EXPECT_EQ(SharedStatePath("/B"), "/B/orvel-drive/last_sync_account.json");
  EXPECT_EQ(ConflictRoot("/S/"), "/S/Conflict");
  EXPECT_EQ(RootFromWorkspace("").error().text(), "pathmap: DEFAULT_WORKSPACE required");
  EXPECT_EQ(*RootFromWorkspace("/w/"), "/w/Drive");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*RootFromWorkspace("ws"), std::string(cwd) + "/ws/Drive");

  const char* old = std::getenv("HOME");
  // The value is copied, because setenv may invalidate the pointer from getenv. Afterwards old
  // only tells whether HOME was set, so that a variable that was unset is unset again.
  std::string saved = old ? old : "";
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(*DefaultRoot(), "/home/u/Orvel/Drive");
  if (old) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
}

}  // namespace
}  // namespace orveldrive::pathmap
