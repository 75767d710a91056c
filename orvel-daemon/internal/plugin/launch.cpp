// A prepared launch: its validation, process plan, MCP spec and fingerprint.
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "orvel-daemon/internal/plugin/plugin.h"
#include "orvel-daemon/internal/plugin/sandbox_start.h"

namespace orveldaemon::plugin {

namespace {

// A text as a JSON string; bytes that are not UTF-8 as an array of their
// values instead, so that no two texts share an encoding.
base::ordered_json Text(const std::string& s) {
  // For example, the text "a" followed by byte 0xFF becomes [97,255]. Reading through unsigned
  // char matters, since a signed char would give -1 for that byte.
  if (base::ValidUTF8(s)) return s;
  base::ordered_json bytes = base::ordered_json::array();
  for (unsigned char c : s) bytes.push_back(static_cast<int>(c));
  return bytes;
}

base::ordered_json Texts(const std::vector<std::string>& v) {
  base::ordered_json out = base::ordered_json::array();
  for (const auto& s : v) out.push_back(Text(s));
  return out;
}

// Gives null for an empty list. Args and Env are encoded differently: there an empty list that is
// present stays [] and null means absent.
base::ordered_json TextsOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return Texts(v);
}

}  // namespace

// Root and server name are taken from the launch itself, so a key built here passes the matching
// checks that StartSpec makes. The stream ID is copied unchecked.
InstanceKey StdioLaunch::Key(std::string_view stream_id) const {
  return {std::string(stream_id), plugin_root_, server_name_};
}

// Returns the first failure found, wrapped in ErrInvalidPreparation. The plugin version is not
// checked, so a launch with an empty one passes, yet the version still enters the fingerprint.
base::Error StdioLaunch::Validate() const {
  for (const std::string* f : {&plugin_name_, &server_name_, &plugin_root_, &plugin_data_, &command_, &dir_}) {
    if (f->empty()) return base::Errorf("{}: launch must come from PrepareStdio", ErrInvalidPreparation);
  }
  // Tells an environment that was never set from one that is set but empty; the latter is
  // accepted.
  if (!env_present_) return base::Errorf("{}: launch must come from PrepareStdio", ErrInvalidPreparation);
  // Indexing the first character relies on the loop above having refused empty texts.
  for (const std::string* f : {&plugin_root_, &plugin_data_, &command_, &dir_}) {
    if ((*f)[0] != '/') return base::Errorf("{}: launch paths must be absolute", ErrInvalidPreparation);
  }
  if (policy_.network.mode != sandboxruntime::NetworkMode::kOpen) {
    return base::Errorf("{}: launch has no supported network policy", ErrInvalidPreparation);
  }
  const auto& fs = policy_.filesystem;
  switch (fs.mode) {
    case FSMode::kWorkspaceWrite:
      if (scratch_dir_.empty() || scratch_dir_[0] != '/') {
        return base::Errorf("{}: workspace-write launch has no scratch directory", ErrInvalidPreparation);
      }
      // The lists are compared as ordered vectors: writable roots must be exactly data, then
      // scratch. The same two paths swapped, or a third one added, are refused.
      if (fs.writable_roots != std::vector<std::string>{plugin_data_, scratch_dir_} ||
          fs.readable_roots != std::vector<std::string>{plugin_root_} || !fs.exclude_tmpdir_env_var ||
          !fs.exclude_slash_tmp) {
        return base::Errorf("{}: workspace-write launch has an incomplete policy", ErrInvalidPreparation);
      }
      return {};
    case FSMode::kFullAccess:
      // Full access has nothing to scope, so any root, and below any scratch directory, marks a
      // launch whose mode and policy disagree.
      if (!fs.writable_roots.empty() || !fs.readable_roots.empty()) {
        return base::Errorf("{}: full-access launch has scoped roots", ErrInvalidPreparation);
      }
      if (!scratch_dir_.empty()) return base::Errorf("{}: full-access launch has a scratch directory", ErrInvalidPreparation);
      return {};
    default:
      return base::Errorf("{}: launch has no supported filesystem policy", ErrInvalidPreparation);
  }
}

// Validates first, so a returned plan has a non-empty absolute command as argv[0]. Command
// "/p/bin/srv" with args {"-v"} gives argv {"/p/bin/srv", "-v"}; absent args add nothing.
base::Result<sandboxruntime::ProcessPlan> StdioLaunch::ProcessPlan() const {
  BASE_RETURN_IF_ERROR(Validate());
  sandboxruntime::ProcessPlan plan;
  plan.target.argv.push_back(command_);
  if (args_) plan.target.argv.insert(plan.target.argv.end(), args_->begin(), args_->end());
  plan.target.env = env_;
  plan.dir = dir_;
  plan.policy = policy_;
  return plan;
}

// Goes through ProcessPlan and so inherits its validation. The plan's policy is not carried into
// the spec: a caller must attach it as the process starter, as StartSpec does with SandboxStarter.
base::Result<mcp::Spec> StdioLaunch::MCPSpec(std::string_view process_id) const {
  if (process_id.empty()) return base::Errorf("{}: process ID is empty", ErrInvalidPreparation);
  BASE_TRY(sandboxruntime::ProcessPlan plan, ProcessPlan());
  mcp::Spec s;
  s.id = std::string(process_id);
  s.command = plan.target.argv[0];
  // Starting at begin() + 1 needs at least one element, which ProcessPlan ensures by pushing the
  // command first.
  s.args.assign(plan.target.argv.begin() + 1, plan.target.argv.end());
  s.env = std::move(plan.target.env);
  s.dir = std::move(plan.dir);
  return s;
}

// Uses the stored hash when there is one; otherwise the hash is computed anew on each call and not
// kept.
std::array<uint8_t, 32> StdioLaunch::Fingerprint() const {
  return fingerprint_ ? *fingerprint_ : ComputeFingerprint();
}

std::array<uint8_t, 32> StdioLaunch::ComputeFingerprint() const {
  const auto& fs = policy_.filesystem;
  // The ordered object writes its keys in insertion order, so the order and spelling of the keys
  // below are part of the hash. Changing either changes the fingerprint of every launch.
  base::ordered_json j = base::ordered_json::object();
  j["PluginName"] = Text(plugin_name_);
  j["PluginVersion"] = Text(plugin_version_);
  j["ServerName"] = Text(server_name_);
  j["PluginRoot"] = Text(plugin_root_);
  j["PluginData"] = Text(plugin_data_);
  j["ScratchDir"] = Text(scratch_dir_);
  j["Command"] = Text(command_);
  j["Args"] = args_ ? Texts(*args_) : base::ordered_json(nullptr);
  j["Env"] = env_present_ ? Texts(env_) : base::ordered_json(nullptr);
  j["Dir"] = Text(dir_);
  base::ordered_json filesystem = base::ordered_json::object();
  // The enum's number is hashed, here and for the network mode, so renumbering the enumerators
  // changes fingerprints too.
  filesystem["Mode"] = static_cast<int>(fs.mode);
  filesystem["WritableRoots"] = TextsOrNull(fs.writable_roots);
  filesystem["ReadableRoots"] = TextsOrNull(fs.readable_roots);
  filesystem["Rules"] = nullptr;  // launches never carry path rules
  filesystem["ExcludeTmpdirEnvVar"] = fs.exclude_tmpdir_env_var;
  filesystem["ExcludeSlashTmp"] = fs.exclude_slash_tmp;
  base::ordered_json policy = base::ordered_json::object();
  policy["Filesystem"] = std::move(filesystem);
  policy["Network"] = base::ordered_json{{"Mode", static_cast<int>(policy_.network.mode)}};
  j["Policy"] = std::move(policy);
  // By default dump() throws on a string that is not UTF-8; Text has already turned such texts
  // into number arrays.
  return base::Sha256(j.dump());
}


// The returned starter owns its policy and can be called repeatedly. It rebuilds a plan from the
// managed spec, adds the policy and passes the three standard files in the order input, output,
// error.
mcp::ProcessStarter SandboxStarter(sandboxruntime::Policy policy) {
  return [policy = std::move(policy)](const base::Context& ctx, const subprocess::ManagedSpec& ms)
             -> base::Result<std::shared_ptr<mcp::ManagedProcess>> {
    sandboxruntime::ProcessPlan plan;
    plan.target.argv = ms.argv;
    plan.target.env = ms.env;
    plan.dir = ms.dir;
    plan.policy = policy;  // each start gets its own copy
    BASE_TRY(auto p, sandboxruntime::StartProcess(ctx, {ms.stdin_file, ms.stdout_file, ms.stderr_file}, plan));
    return std::shared_ptr<mcp::ManagedProcess>(std::move(p));
  };
}

}  // namespace orveldaemon::plugin
