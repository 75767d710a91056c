// How the proxy turns the git-directory nodes of its mounted volumes into
// the roots and holds of the git bind reconciler.
//
// A node marked with the "git_dir" attribute carries a small JSON binding:
// a standard one (schema 2, a numeric binding id and an http(s) remote) or
// a custom one (schema 3, a custom remote without a query). Each node
// becomes a root (a local repository to prepare below the local git root),
// a hold (a node that cannot be projected, with a warning), or nothing (a
// standard binding on a cloud runtime).
//
// A volume's repositories go into its own folder: the folder its ledger
// binding names when it has one, else the local git root joined with its
// mount name. A target inside another volume's folder is held, so that no
// repository of one volume ever lands in (and syncs into) another.
//
// GitBindSnapshots remembers the digest of the last snapshot reconciled
// successfully and skips a reconcile of an equal one.
//
// Everything here is pure except PlanGitBinds (warning lines) and
// GitBindSnapshots (its own lock: safe from any thread).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "orvel-drive/client/proxy/gitbind/reconciler.h"
#include "orvel-drive/client/proxy/resolver/resolver.h"

namespace orveldrive::proxy {

// The value of a "git_dir" attribute. Unknown keys are ignored; a key with
// the wrong JSON type makes the whole value invalid.
struct GitDirBindConfig {
  int32_t SchemaVersion = 0;    // "schema_version": 2 standard, 3 custom
  std::string BindingID;        // "binding_id": decimal, no leading 0
  std::string RepositoryID;     // "repository_id": empty in a custom binding
  std::string DeviceID;         // "device_id": must not be blank
  std::string RemoteURL;        // "remote_url": the standard remote
  std::string CustomRemoteURL;  // "custom_remote_url": the custom remote
};

// nullopt when the text is not a JSON object of that shape.
std::optional<GitDirBindConfig> ParseGitDirBindConfig(std::string_view value);

// Not empty, digits 0-9 only, not beginning with "0".
bool ValidBindingID(std::string_view id);
// The binding id of a schema-2 binding with a valid id.
std::optional<std::string> LocalGitRepositoryID(const GitDirBindConfig& cfg);
// An absolute http or https URL (scheme in any case) with a host and
// without user information; read as an HTTP request target, so a "#"
// after the host is part of the path, never a fragment.
bool ValidGitRemoteURL(std::string_view url);
// As ValidGitRemoteURL, and without a query.
bool ValidCustomGitRemoteURL(std::string_view url);

// What one refresh decides with.
struct GitBindEnvironment {
  std::string local_root;  // the local git root; valid when absolute
  std::string device_id;   // this device's configured id
  bool cloud = false;      // the proxy runs in a cloud environment
  bool ecs = false;        // ... on the ECS platform
  // The mount name of a mounted volume; nullopt when not mounted.
  std::function<std::optional<std::string>(int64_t)> mount_name;
  // The folders of the volumes that have a ledger binding, by volume id.
  std::map<int64_t, std::string> folders;
};

struct GitBindPlan {
  std::vector<gitbind::Root> roots;  // in binding order
  std::vector<gitbind::Hold> holds;  // in binding order
};

// Decides every binding in order; logs one warning per hold (and for a
// standard binding of this device on a non-ECS cloud runtime).
GitBindPlan PlanGitBinds(const std::vector<resolver::GitBinding>& bindings, const GitBindEnvironment& env);

// SHA-256 over a length-prefixed serialisation of every field of the
// sorted roots and holds: independent of their order, changed by any field.
base::Sha256Digest GitBindSnapshotFingerprint(const std::vector<gitbind::Root>& roots,
                                              const std::vector<gitbind::Hold>& holds);

class GitBindSnapshots {
 public:
  using ReconcileFunc = std::function<base::Error(const base::Context&, const std::vector<gitbind::Root>&,
                                                  const std::vector<gitbind::Hold>&)>;

  // Calls reconcile unless the plan equals the last one reconciled
  // successfully; a success is remembered, a failure is not. Calls are
  // serialised.
  base::Error Reconcile(const base::Context& ctx, const GitBindPlan& plan, const ReconcileFunc& reconcile);

 private:
  std::mutex mu_;
  base::Sha256Digest last_{};
  bool has_last_ = false;
};

}  // namespace orveldrive::proxy
