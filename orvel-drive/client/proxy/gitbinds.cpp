#include "orvel-drive/client/proxy/gitbinds.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <limits>
#include <tuple>

#include "base/json.h"
#include "base/text.h"
#include "base/url/url.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/proxy/gitbind/initializer.h"
#include "platform/filepath/filepath.h"

namespace orveldrive::proxy {

namespace {

using gitbind::Hold;
using gitbind::InitMode;
using gitbind::Root;

// A string member: absent or null leaves the default, a string is taken,
// anything else fails.
bool TakeString(const base::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool TakeInt32(const base::json& obj, const char* key, int32_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
    out = static_cast<int32_t>(v);
    return true;
  }
  if (!it->is_number_integer()) return false;
  const auto v = it->get<int64_t>();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// The URL parsed as an HTTP request target: a "#" after the authority is
// escaped so that it stays in the path; one inside the authority is left
// and fails the parse.
bool ParseRequestTarget(std::string_view raw, bool allow_query) {
  std::string text(raw);
  if (size_t auth = text.find("://"); auth != std::string::npos) {
    if (size_t path = text.find_first_of("/?", auth + 3); path != std::string::npos) {
      for (size_t at = text.find('#', path); at != std::string::npos; at = text.find('#', at + 3)) {
        text.replace(at, 1, "%23");
      }
    }
  }
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return false;
  const std::string scheme = base::LowerASCII(std::string_view(parsed->scheme()));
  if (scheme != "http" && scheme != "https") return false;
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return false;
  if (parsed->has_userinfo()) return false;
  if (!base::HostUnambiguous(*parsed)) return false;
  return allow_query || !parsed->has_query();
}

// child lies strictly below parent (both clean and absolute).
bool Below(std::string_view parent, std::string_view child) {
  if (parent == "/") return child.size() > 1 && child[0] == '/';
  return child.size() > parent.size() && child.starts_with(parent) && child[parent.size()] == '/';
}

bool AtOrBelow(std::string_view parent, std::string_view child) { return child == parent || Below(parent, child); }

enum class Kind { kStandard, kCustom };

void Warn(std::string_view what, const resolver::GitBinding& b) {
  logs::Warnf("[proxy] skip {} volume={} path={}", what, b.VolumeID, base::Quote(b.LogicalPath));
}

// Where one volume's repositories go and whether a target may go there.
struct Placement {
  std::string target;
  bool contained = false;
};

Placement Place(const GitBindEnvironment& env, const resolver::GitBinding& b, const std::string& mount_name) {
  const std::string root = platform::filepath::Clean(env.local_root);
  std::string base;
  if (auto it = env.folders.find(b.VolumeID); it != env.folders.end()) {
    base = platform::filepath::Clean(it->second);
  } else {
    base = platform::filepath::Join({root, mount_name});
  }
  Placement p;
  p.target = platform::filepath::Join({base, b.LogicalPath});
  p.contained = Below(root, base) && AtOrBelow(base, p.target);
  if (!p.contained) return p;
  for (const auto& [id, folder] : env.folders) {
    if (id == b.VolumeID) continue;
    const std::string other = platform::filepath::Clean(folder);
    if (Below(root, other) && AtOrBelow(other, p.target)) {
      p.contained = false;  // inside another volume's folder
      break;
    }
  }
  return p;
}

void Decide(const resolver::GitBinding& b, const GitBindEnvironment& env, GitBindPlan& plan) {
  const Hold hold{b.VolumeID, b.LogicalPath};
  std::optional<GitDirBindConfig> cfg = ParseGitDirBindConfig(b.AttrValue);
  if (!cfg || base::TrimSpace(cfg->DeviceID).empty()) {
    Warn("invalid git_dir projection", b);
    plan.holds.push_back(hold);
    return;
  }
  const bool local_root_valid = !env.local_root.empty() && env.local_root.front() == '/';
  const bool custom = cfg->SchemaVersion == 3 && ValidBindingID(cfg->BindingID) && cfg->RepositoryID.empty() &&
                      cfg->RemoteURL.empty() && ValidCustomGitRemoteURL(cfg->CustomRemoteURL);
  std::optional<std::string> mount_name = env.mount_name ? env.mount_name(b.VolumeID) : std::nullopt;

  if (custom) {
    if (!mount_name) {
      Warn("custom git_dir projection for unmounted", b);
    } else if (env.cloud) {
      Warn("custom git_dir projection outside ECS bind runtime", b);
    } else if (!local_root_valid) {
      Warn("custom git_dir projection with invalid local root", b);
    } else if (Placement p = Place(env, b, *mount_name); !p.contained) {
      Warn("invalid git_dir projection", b);
    } else {
      plan.roots.push_back(Root{.VolumeID = b.VolumeID,
                                .LogicalPath = b.LogicalPath,
                                .DeviceID = env.device_id,
                                .BindTarget = std::move(p.target),
                                .TargetRoot = env.local_root,
                                .RemoteURL = cfg->CustomRemoteURL,
                                .Mode = InitMode::kLocalCustom});
      return;
    }
    plan.holds.push_back(hold);
    return;
  }

  if (!ValidGitRemoteURL(cfg->RemoteURL)) {
    Warn("invalid git_dir projection", b);
  } else if (!LocalGitRepositoryID(*cfg)) {
    Warn("git_dir projection outside current protocol", b);
  } else if (!mount_name) {
    Warn("git_dir projection for unmounted", b);
  } else if (env.cloud) {
    // A cloud runtime prepares no local repositories for standard
    // bindings; outside ECS this device's own ones are pointed out.
    if (!env.ecs && cfg->DeviceID == env.device_id) {
      logs::Warnf("[proxy] skip non-ECS cloud git bind volume={} path={} remote={}", b.VolumeID,
                  base::Quote(b.LogicalPath), gitbind::SanitizeRemoteURL(cfg->RemoteURL));
    }
    return;
  } else if (!local_root_valid) {
    Warn("git_dir projection with invalid local root", b);
  } else if (Placement p = Place(env, b, *mount_name); !p.contained) {
    Warn("invalid git_dir projection", b);
  } else {
    plan.roots.push_back(Root{.VolumeID = b.VolumeID,
                              .LogicalPath = b.LogicalPath,
                              .DeviceID = env.device_id,
                              .BindTarget = std::move(p.target),
                              .RemoteURL = cfg->RemoteURL,
                              .Mode = InitMode::kLocal});
    return;
  }
  plan.holds.push_back(hold);
}

void PutUint64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
void PutText(std::string& out, std::string_view s) {
  PutUint64(out, s.size());
  out.append(s);
}

}  // namespace

std::optional<GitDirBindConfig> ParseGitDirBindConfig(std::string_view value) {
  base::Result<base::json> doc = base::ParseJSON(value);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  GitDirBindConfig cfg;
  if (!TakeInt32(*doc, "schema_version", cfg.SchemaVersion) || !TakeString(*doc, "binding_id", cfg.BindingID) ||
      !TakeString(*doc, "repository_id", cfg.RepositoryID) || !TakeString(*doc, "device_id", cfg.DeviceID) ||
      !TakeString(*doc, "remote_url", cfg.RemoteURL) ||
      !TakeString(*doc, "custom_remote_url", cfg.CustomRemoteURL)) {
    return std::nullopt;
  }
  return cfg;
}

bool ValidBindingID(std::string_view id) {
  return !id.empty() && id.front() != '0' && id.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::string> LocalGitRepositoryID(const GitDirBindConfig& cfg) {
  if (cfg.SchemaVersion != 2 || !ValidBindingID(cfg.BindingID)) return std::nullopt;
  return cfg.BindingID;
}

bool ValidGitRemoteURL(std::string_view url) { return ParseRequestTarget(url, true); }
bool ValidCustomGitRemoteURL(std::string_view url) { return ParseRequestTarget(url, false); }

GitBindPlan PlanGitBinds(const std::vector<resolver::GitBinding>& bindings, const GitBindEnvironment& env) {
  GitBindPlan plan;
  for (const auto& b : bindings) Decide(b, env, plan);
  return plan;
}

base::Sha256Digest GitBindSnapshotFingerprint(const std::vector<Root>& roots, const std::vector<Hold>& holds) {
  std::vector<const Root*> r;
  for (const auto& x : roots) r.push_back(&x);
  std::sort(r.begin(), r.end(), [](const Root* a, const Root* b) {
    return std::tie(a->VolumeID, a->LogicalPath, a->DeviceID, a->BindSource, a->BindTarget, a->TargetRoot,
                    a->RemoteURL, a->Mode) < std::tie(b->VolumeID, b->LogicalPath, b->DeviceID, b->BindSource,
                                                      b->BindTarget, b->TargetRoot, b->RemoteURL, b->Mode);
  });
  std::vector<const Hold*> h;
  for (const auto& x : holds) h.push_back(&x);
  std::sort(h.begin(), h.end(), [](const Hold* a, const Hold* b) {
    return std::tie(a->VolumeID, a->LogicalPath) < std::tie(b->VolumeID, b->LogicalPath);
  });

  std::string out;
  PutUint64(out, r.size());
  for (const Root* x : r) {
    PutUint64(out, static_cast<uint64_t>(x->VolumeID));
    for (std::string_view s : {std::string_view(x->LogicalPath), std::string_view(x->DeviceID),
                               std::string_view(x->BindSource), std::string_view(x->BindTarget),
                               std::string_view(x->TargetRoot), std::string_view(x->RemoteURL)}) {
      PutText(out, s);
    }
    PutUint64(out, static_cast<uint64_t>(x->Mode));
  }
  PutUint64(out, h.size());
  for (const Hold* x : h) {
    PutUint64(out, static_cast<uint64_t>(x->VolumeID));
    PutText(out, x->LogicalPath);
  }
  return base::Sha256(out);
}

base::Error GitBindSnapshots::Reconcile(const base::Context& ctx, const GitBindPlan& plan,
                                        const ReconcileFunc& reconcile) {
  std::lock_guard lock(mu_);
  const base::Sha256Digest f = GitBindSnapshotFingerprint(plan.roots, plan.holds);
  if (has_last_ && f == last_) return {};
  BASE_RETURN_IF_ERROR(reconcile(ctx, plan.roots, plan.holds));
  last_ = f;
  has_last_ = true;
  return {};
}

}  // namespace orveldrive::proxy
