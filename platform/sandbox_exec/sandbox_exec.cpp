/*
 * Turns a sandbox-exec command line into a bwrap command line in two stages. Parse checks the -D
 * definitions first and then lets ProfileParser match the profile text against them, which yields
 * a list of rules. BwrapArgs resolves the rule paths on the disk, settles conflicts between them
 * and writes the mounts out parents first. The two stages are tied together by Rule::order, the
 * index of the definition a rule came from: it links exceptions to their own denial and tells
 * later denials from earlier grants. BwrapCommand runs both stages and adds the checks on the
 * host.
 */
#include "platform/sandbox_exec/sandbox_exec.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>

#include "base/text.h"
#include "platform/filepath/filepath.h"
#include "platform/sandbox_exec/base_policy.h"

namespace platform::sandbox_exec {

namespace fp = platform::filepath;

namespace {

// The position of a name here is its Family value, and -D parameters must arrive in this order.
// CUSTOM_DENY sits at index 3, which is kCustomDeny.
const std::vector<std::string_view>& Families() {
  static const std::vector<std::string_view> f = {"READABLE_ROOT", "WRITABLE_ROOT", "CUSTOM_READ_ONLY",
                                                  "CUSTOM_DENY",   "SECRET_PATH",   "INTEGRITY_PATH"};
  return f;
}
// Values index Families(), so the two lists must change together.
enum Family { kReadable, kWritable, kCustomReadOnly, kCustomDeny, kSecret, kIntegrity };

struct Definition {
  std::string key;
  std::string value;
  int family;
};

base::Error Bad(std::string what) { return base::NewError("sandbox-exec: " + what); }

// Splits "-DKEY=VALUE" into a checked definition.
base::Result<Definition> ParseDefinition(std::string_view arg, const std::vector<Definition>& before) {
  // Skips "-D" unchecked; Parse has already tested for that prefix.
  arg.remove_prefix(2);
  // The first '=' ends the key, so a value may itself contain '='.
  size_t eq = arg.find('=');
  if (eq == std::string_view::npos) return Bad("parameter without a value");
  std::string key(arg.substr(0, eq));
  std::string value(arg.substr(eq + 1));
  // The last underscore separates family and index: "WRITABLE_ROOT_0" gives "WRITABLE_ROOT" and
  // "0".
  size_t us = key.rfind('_');
  if (us == std::string::npos) return Bad("unknown parameter " + base::Quote(key));
  std::string_view fam = std::string_view(key).substr(0, us);
  std::string_view idx = std::string_view(key).substr(us + 1);
  auto it = std::find(Families().begin(), Families().end(), fam);
  if (it == Families().end()) return Bad("unknown parameter " + base::Quote(key));
  int family = static_cast<int>(it - Families().begin());
  // The index must equal the number of earlier definitions of the same family. After
  // READABLE_ROOT_0 and READABLE_ROOT_1 the next one must be READABLE_ROOT_2; the comparison is on
  // text, so "02" is refused.
  size_t count = 0;
  for (const auto& d : before) {
    if (d.family > family) return Bad("parameter out of order " + base::Quote(key));
    if (d.family == family) ++count;
  }
  if (idx != std::to_string(count)) return Bad("parameter out of sequence " + base::Quote(key));
  if (value.empty() || value[0] != '/' || value.find('\0') != std::string::npos || fp::Clean(value) != value)
    return Bad("parameter " + base::Quote(key) + " is not a clean absolute path");
  return Definition{key, value, family};
}

// The root itself does not count as inside. A child whose name merely begins with two dots, such
// as "..b", does count, because the test is for ".." alone or a leading "../".
bool StrictlyInside(const std::string& path, const std::string& root) {
  if (path == root) return false;
  auto rel = fp::Rel(root, path);
  return rel && *rel != ".." && !rel->starts_with("../") && !rel->starts_with('/');
}

// Reads the profile text after the base policy, one expected form at a time.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  // Consumes text only on a full match, so after a failure the caller can try another form at the
  // same place.
  bool Take(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  bool Peek(std::string_view lit) const { return s_.starts_with(lit); }
  bool AtEnd() const { return s_.empty(); }

 private:
  // A view into the caller's text, which must outlive the cursor.
  std::string_view s_;
};

std::string Q(const std::string& key) { return base::Quote(key); }

// The definitions drive the parse: for each one the expected rule text is built and must come next
// in the profile. It keeps a reference to defs, so that vector must outlive the parser.
class ProfileParser {
 public:
  ProfileParser(std::string_view rules, const std::vector<Definition>& defs) : c_(rules), defs_(defs) {}

  base::Result<std::vector<Rule>> Run() {
    for (size_t i = 0; i < defs_.size(); ++i) {
      if (base::Error err = Group(i)) return err;
    }
    // Text left over belongs to no definition, for example a rule whose -D parameter was not
    // given.
    if (!c_.AtEnd()) return Bad("profile holds rules this sandbox cannot enforce");
    // Moves the rules out, so Run is good for one call.
    return std::move(rules_);
  }

 private:
  base::Error Unexpected(const Definition& d) { return Bad("unexpected rule for parameter " + Q(d.key)); }

  // With head "deny file-write*" and key SECRET_PATH_0 this takes (deny file-write* (literal
  // (param "SECRET_PATH_0")) (subpath (param "SECRET_PATH_0"))) and its newline.
  bool LiteralSubpath(std::string_view head, const std::string& k) {
    return c_.Take(fmt::format("({} (literal (param {})) (subpath (param {})))\n", head, Q(k), Q(k)));
  }

  // The names of a require-not list; each must be of family fam and lie
  // strictly inside subject.
  base::Result<std::vector<std::string>> Exceptions(const Definition& subject, int fam) {
    std::vector<std::string> paths;
    // Peeking at the part common to these entries tells the end of the list from an entry whose
    // name is not acceptable; the latter is an error.
    while (c_.Peek("    (require-not (subpath (param ")) {
      bool found = false;
      for (const auto& d : defs_) {
        if (d.family != fam) continue;
        if (c_.Take(fmt::format("    (require-not (subpath (param {})))\n", Q(d.key)))) {
          if (!StrictlyInside(d.value, subject.value)) return Unexpected(subject);
          paths.push_back(d.value);
          found = true;
          break;
        }
      }
      if (!found) return Unexpected(subject);
    }
    // An empty list is refused: without exceptions the plain form is the one expected.
    if (paths.empty() || !c_.Take("  ))\n")) return Unexpected(subject);
    return paths;
  }

  // A write denial: plain, or with writable exceptions.
  base::Error WriteDenial(const Definition& d, size_t order, MountKind plain) {
    if (LiteralSubpath("deny file-write*", d.key)) {
      // For kHide the caller has already recorded the denial, and hiding the tree covers writes
      // too, so no second rule is added.
      if (plain != MountKind::kHide) rules_.push_back({plain, d.value, order});
      return {};
    }
    if (!c_.Take(fmt::format("(deny file-write* (literal (param {})))\n", Q(d.key))) ||
        !c_.Take(fmt::format("(deny file-write*\n  (require-all\n    (subpath (param {}))\n", Q(d.key))))
      return Unexpected(d);
    auto ex = Exceptions(d, kWritable);
    if (!ex) return ex.error();
    if (plain != MountKind::kHide) rules_.push_back({plain, d.value, order});
    // Exceptions carry the order of their denial; BwrapArgs recognises them as belonging to it by
    // that number.
    for (const auto& p : ex.value()) rules_.push_back({MountKind::kWritableException, p, order});
    return {};
  }

  // Consumes the rule text of definition i and records its mounts with i as their order.
  base::Error Group(size_t i) {
    const Definition& d = defs_[i];
    const std::string& k = d.key;
    switch (d.family) {
      case kReadable:
      case kWritable: {
        // "/" has no ancestors, so no ancestor rule is expected for it.
        if (d.value != "/" &&
            !c_.Take(fmt::format("(allow file-read-metadata file-test-existence (path-ancestors (param {})))\n", Q(k))))
          return Unexpected(d);
        std::string_view ops =
            d.family == kReadable ? "allow file-read* file-test-existence file-map-executable" : "allow file-write*";
        if (!LiteralSubpath(ops, k)) return Unexpected(d);
        // Readable roots add no mount, because the plan already binds the whole disk read-only.
        if (d.family == kWritable) rules_.push_back({MountKind::kBind, d.value, i});
        return {};
      }
      case kCustomReadOnly:
        return WriteDenial(d, i, MountKind::kReadOnly);
      case kCustomDeny: {
        // Recorded before the text is checked; a mismatch below makes Run fail, and the rules are
        // then not returned.
        rules_.push_back({MountKind::kHide, d.value, i});
        if (!LiteralSubpath("deny file-read* file-test-existence file-map-executable", k)) {
          if (!c_.Take(fmt::format("(deny file-read-data file-map-executable (literal (param {})))\n", Q(k))) ||
              !c_.Take(fmt::format(
                  "(deny file-read* file-test-existence file-map-executable\n  (require-all\n    (subpath (param {}))\n",
                  Q(k))))
            return Unexpected(d);
          auto ex = Exceptions(d, kReadable);
          if (!ex) return ex.error();
          for (const auto& p : ex.value()) rules_.push_back({MountKind::kReadOnlyException, p, i});
        }
        // Writable exceptions get the same order i as the hide, so a path may be listed as both a
        // read and a write exception of one denial.
        return WriteDenial(d, i, MountKind::kHide);
      }
      // Both denials must be in the plain form; a secret path cannot have exceptions.
      case kSecret:
        if (!LiteralSubpath("deny file-read* file-test-existence file-map-executable", k) ||
            !LiteralSubpath("deny file-write*", k))
          return Unexpected(d);
        rules_.push_back({MountKind::kHide, d.value, i});
        return {};
      case kIntegrity:
        if (!LiteralSubpath("deny file-write*", k)) return Unexpected(d);
        rules_.push_back({MountKind::kReadOnly, d.value, i});
        return {};
    }
    return Unexpected(d);
  }

  Cursor c_;
  const std::vector<Definition>& defs_;
  std::vector<Rule> rules_;
};

bool Contains(const std::string& root, const std::string& path) { return root == path || StrictlyInside(path, root); }

// The bwrap operation of a mount kind.
int MountOp(MountKind k) {
  // Kinds with the same number lead to the same bwrap option, which lets BwrapArgs spot duplicates
  // across kinds.
  switch (k) {
    case MountKind::kBind:
    case MountKind::kWritableException: return 0;
    case MountKind::kReadOnly:
    case MountKind::kReadOnlyException: return 1;
    case MountKind::kHide: return 2;
  }
  return 3;
}

// Counts slashes: "/" gives 0, "/w" 1 and "/w/.git" 2. This relies on absolute paths without a
// trailing slash, as realpath returns them.
size_t Depth(const std::string& p) { return p == "/" ? 0 : static_cast<size_t>(std::count(p.begin(), p.end(), '/')); }

// Whether this process may make the namespaces bwrap needs, as sandbox-exec
// checks it: a vforked child (no copy of this process's memory, so the
// check costs a fraction of a process start) makes them for its own
// children and exits, and takes them with it. Every signal stays blocked
// meanwhile, so no handler of this process runs in the child.
bool CanMakeNamespaces() {
  // Without root, a new PID namespace can be made only together with a new user namespace.
  const int flags = ::geteuid() == 0 ? CLONE_NEWPID : CLONE_NEWPID | CLONE_NEWUSER;
  sigset_t all, old;
  sigfillset(&all);
  if (::pthread_sigmask(SIG_SETMASK, &all, &old) != 0) return false;
  // The child borrows this process's memory and the parent stands still until it exits, so it does
  // nothing but unshare and _exit; exit would run this process's cleanup handlers.
  pid_t pid = ::vfork();
  if (pid == 0) ::_exit(::unshare(flags) == 0 ? 0 : 1);
  (void)::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return false;
  int status = 0;
  // Signals are unblocked again here, so a handler may interrupt the wait; that is no failure.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

base::Result<Invocation> Parse(const std::vector<std::string>& argv) {
  if (argv.size() < 4 || argv[1] != "-p") return Bad("usage: sandbox-exec -p profile [-Dkey=value ...] -- command");
  std::string_view profile = argv[2];
  // The same string serves as the prefix to match and as the length to cut off below, so the path
  // rules start right after its newline.
  std::string base(base::TrimSpace(kBasePolicy));
  base += "\n";
  if (!profile.starts_with(base)) return Bad("profile does not start with the base policy");
  std::vector<Definition> defs;
  size_t i = 3;
  for (; i < argv.size() && argv[i] != "--"; ++i) {
    if (!argv[i].starts_with("-D")) return Bad("unexpected argument " + base::Quote(argv[i]));
    auto d = ParseDefinition(argv[i], defs);
    if (!d) return d.error();
    for (const auto& prev : defs)
      if (prev.key == d.value().key) return Bad("parameter defined twice " + base::Quote(prev.key));
    defs.push_back(d.value());
  }
  // Covers both a missing "--", where i equals argv.size(), and a "--" with nothing after it. The
  // accesses to target[0] below depend on this.
  if (i + 1 >= argv.size()) return Bad("no command to run");
  Invocation inv;
  inv.target.assign(argv.begin() + static_cast<long>(i) + 1, argv.end());
  if (inv.target[0].empty() || inv.target[0][0] != '/') return Bad("command must be an absolute path");
  auto rules = ProfileParser(profile.substr(base.size()), defs).Run();
  if (!rules) return rules.error();
  inv.rules = std::move(rules.value());
  return inv;
}

// Works in three passes: resolve the paths, filter the mounts into kept, then write them out by
// depth.
std::vector<std::string> BwrapArgs(const Invocation& inv, const std::string& cwd) {
  struct Mount {
    MountKind kind;
    std::string path;  // resolved
    size_t order;
    bool is_dir;
  };
  std::vector<Mount> mounts;
  for (const auto& r : inv.rules) {
    char buf[PATH_MAX];
    // Symbolic links are resolved first, so the containment tests below compare real locations. A
    // path that does not resolve gets no mount.
    if (!::realpath(r.path.c_str(), buf)) continue;
    struct stat st {};
    if (::stat(buf, &st) != 0) continue;
    mounts.push_back({r.kind, buf, r.order, S_ISDIR(st.st_mode)});
  }
  // As in the profile, a denied tree stays hidden except below the
  // exceptions its own rule lists, and a later write denial overrides
  // earlier write grants below it.
  auto is_exception = [](MountKind k) {
    return k == MountKind::kReadOnlyException || k == MountKind::kWritableException;
  };
  std::vector<Mount> kept;
  // Each mount is judged against the full list, not against kept, so dropping one does not change
  // the verdict on another.
  for (const auto& m : mounts) {
    Mount out = m;
    bool drop = false;
    if (m.kind != MountKind::kHide) {
      const Mount* hide = nullptr;
      // Finds the innermost hidden tree around this path: a candidate replaces the current one
      // when it lies inside it.
      for (const auto& h : mounts)
        if (h.kind == MountKind::kHide && Contains(h.path, m.path) && (!hide || Contains(hide->path, h.path)))
          hide = &h;
      // With /d hidden at order 2 and its exception /d/r, a read-only rule for /d/r/x at order 5
      // stays because the exception covers it, while one for /d/other is dropped. Mounting the
      // latter would bring hidden content back.
      if (hide && !(is_exception(m.kind) && m.order == hide->order)) {
        bool covered = false;
        for (const auto& e : mounts)
          if (is_exception(e.kind) && e.order == hide->order && StrictlyInside(e.path, hide->path) &&
              Contains(e.path, m.path))
            covered = true;
        drop = !covered;
      }
      if (m.kind == MountKind::kBind || m.kind == MountKind::kWritableException) {
        // A bind of /w at order 0 followed by a read-only rule for /w at order 4 becomes read-only
        // here; the second rule is then dropped below as a duplicate.
        for (const auto& later : mounts)
          if (later.kind == MountKind::kReadOnly && later.order > m.order && Contains(later.path, m.path))
            out.kind = MountKind::kReadOnly;
      }
    }
    // A read exception that is also a write exception is bound once, writable.
    if (m.kind == MountKind::kReadOnlyException) {
      for (const auto& o : mounts)
        if (o.kind == MountKind::kWritableException && o.path == m.path && o.order == m.order) drop = true;
    }
    for (const auto& k : kept)
      if (MountOp(k.kind) == MountOp(out.kind) && k.path == out.path) drop = true;
    if (!drop) kept.push_back(out);
  }
  // Parents go first, since a mount made later on a parent would cover those below it. Stable
  // sorting keeps profile order among equal depths.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Mount& a, const Mount& b) { return Depth(a.path) < Depth(b.path); });
  std::vector<std::string> args = {"--ro-bind", "/", "/", "--dev", "/dev", "--unshare-pid", "--proc", "/proc",
                                   "--cap-drop", "ALL"};
  // Hidden directories turn read-only after the other mounts, because bwrap must still create
  // mount points for exceptions inside the tmpfs.
  std::vector<std::string> remount;
  for (const auto& m : kept) {
    switch (m.kind) {
      case MountKind::kBind:
      case MountKind::kWritableException:
        args.insert(args.end(), {"--bind", m.path, m.path});
        break;
      case MountKind::kReadOnly:
      case MountKind::kReadOnlyException:
        args.insert(args.end(), {"--ro-bind", m.path, m.path});
        break;
      case MountKind::kHide:
        // A tmpfs needs a directory to be mounted on; anything else is covered by /dev/null.
        if (m.is_dir) {
          args.insert(args.end(), {"--tmpfs", m.path});
          remount.push_back(m.path);
        } else {
          args.insert(args.end(), {"--ro-bind", "/dev/null", m.path});
        }
        break;
    }
  }
  for (auto it = remount.rbegin(); it != remount.rend(); ++it) args.insert(args.end(), {"--remount-ro", *it});
  // "--" ends bwrap's own options, so the target's words are not read as such.
  args.insert(args.end(), {"--chdir", cwd, "--"});
  args.insert(args.end(), inv.target.begin(), inv.target.end());
  return args;
}

std::optional<std::vector<std::string>> BwrapCommand(const std::vector<std::string>& argv, const std::string& cwd) {
  auto inv = Parse(argv);
  // The checks stop at the first failure, so the child process for the namespace test is started
  // only when the others have passed.
  if (!inv || cwd.empty() || ::access(kBwrapPath, X_OK) != 0 || !CanMakeNamespaces()) return std::nullopt;
  std::vector<std::string> cmd = BwrapArgs(inv.value(), cwd);
  cmd.insert(cmd.begin(), kBwrapPath);
  return cmd;
}

}  // namespace platform::sandbox_exec
