// Scope resolution: a query names either an absolute local path, or a
// volume with an optional volume-relative logical path; both become a
// volume and a path scope.
#include <algorithm>

#include "base/crypto.h"
#include "orvel-drive/client/core/rpc/rpc.h"
#include "orvel-drive/client/internal/query/internal.h"
#include "orvel-drive/client/internal/query/query.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/local_path.h"
#include "orvel-drive/client/internal/syncpath/syncpath.h"

namespace orveldrive::query {

using internal::ParamErr;

base::Error internal::ParamErr(std::string_view text) { return rpc::NewParamError(std::string(text)); }

namespace {

bool IsASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Every segment non-empty and neither "." nor "..".
bool HasOnlyPlainSegments(std::string_view path) {
  size_t i = 0;
  while (true) {
    size_t j = path.find('/', i);
    std::string_view seg = path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

// path equals root, or lies below it, ignoring case. Both are cleaned.
bool UnderLocalRoot(std::string_view path, std::string_view root) {
  if (store::LocalPathEqual(path, root)) return true;
  if (path.size() <= root.size()) return false;
  if (!store::LocalPathEqual(path.substr(0, root.size()), root)) return false;
  return path[root.size()] == '/' || root.back() == '/';
}

}  // namespace

std::string LocalPathKey(std::string_view localPath) {
  return base::Sha256Hex(store::LocalPathIdentityKey(dao::CleanLedgerLocalPath(localPath)));
}

base::Result<ResolvedScope> Service::ResolveQueryScope(std::string_view volumeID, std::string_view logicalPath,
                                                       std::string_view localPath, std::optional<bool> recursive,
                                                       bool tombstones) const {
  if (!localPath.empty()) {
    if (!volumeID.empty() || !logicalPath.empty()) return ParamErr(internal::kLocalPathCombined);
    return ResolveByLocalPath(localPath, recursive, tombstones);
  }
  if (!volumeID.empty() || (logicalPath.empty() && !recursive.has_value())) {
    BASE_TRY(ResolvedScope r, ResolveByPath(volumeID, logicalPath, recursive));
    r.Explicit = !logicalPath.empty() || recursive.has_value();
    return r;
  }
  return ParamErr(internal::kVolumeRequired);
}

base::Result<ResolvedScope> Service::ResolveByPath(std::string_view volumeID, std::string_view logicalPath,
                                                   std::optional<bool> recursive) const {
  if (logicalPath.size() > 1 && IsASCIILetter(logicalPath[0]) && logicalPath[1] == ':') {
    return ParamErr(internal::kLogicalPathNotRelative);
  }
  std::string path(logicalPath);
  std::replace(path.begin(), path.end(), '\\', '/');
  ResolvedScope r;
  r.VolumeID = std::string(volumeID);
  r.Scope.Recursive = recursive.value_or(true);
  if (path.empty()) return r;
  if (path[0] == '/') return ParamErr(internal::kLogicalPathNotRelative);
  std::string cleaned = dao::CleanLedgerLocalPath(path);
  if (!HasOnlyPlainSegments(path) || cleaned != path || cleaned == ".") {
    return ParamErr(internal::kLogicalPathNotNormalized);
  }
  r.Scope.LogicalPath = std::move(path);
  BASE_RETURN_IF_ERROR(CanonicalScope(volumeID, r.Scope));
  return r;
}

// A path the ledger knows as a file is matched alone.
base::Error Service::CanonicalScope(std::string_view volumeID, dao::PathScope& scope) const {
  auto kind = fileIdx_.ResolveKnownKind(volumeID, scope.LogicalPath);
  if (!kind.ok()) {
    if (kind.error() == dao::ErrNotFound) return {};
    return kind.error();
  }
  if (*kind == "file") scope.Exact = true;
  return {};
}

base::Result<ResolvedScope> Service::ResolveByLocalPath(std::string_view localPath, std::optional<bool> recursive,
                                                        bool tombstones) const {
  if (localPath.empty() || localPath[0] != '/') return ParamErr(internal::kLocalPathNotAbsolute);
  std::string path = dao::CleanLedgerLocalPath(localPath);

  BASE_TRY(auto bindings, bindings_.List());
  const model::VolumeBinding* best = nullptr;
  std::string bestRoot;
  bool ambiguous = false;
  for (const auto& b : bindings) {
    if (b.LocalRoot.empty()) continue;
    std::string root = dao::CleanLedgerLocalPath(b.LocalRoot);
    if (!UnderLocalRoot(path, root)) continue;
    if (best == nullptr || root.size() > bestRoot.size()) {
      best = &b;
      bestRoot = std::move(root);
      ambiguous = false;
    } else if (root.size() == bestRoot.size() && b.VolumeID != best->VolumeID) {
      ambiguous = true;
    }
  }
  if (ambiguous) return ParamErr(internal::kLocalPathAmbiguous);
  if (best == nullptr) return ParamErr(internal::kLocalPathOutside);

  ResolvedScope r;
  r.VolumeID = best->VolumeID;
  r.Explicit = true;
  r.LocalPathKey = base::Sha256Hex(store::LocalPathIdentityKey(path));
  r.Scope.Recursive = recursive.value_or(true);
  if (store::LocalPathEqual(path, bestRoot)) return r;

  std::string_view rel = std::string_view(path).substr(bestRoot.size());
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (syncpath::IsReserved(rel)) return ParamErr(internal::kLocalPathReserved);

  auto logical = tombstones ? fileIdx_.ResolveKnownLogicalPathByLocalPath(r.VolumeID, path)
                            : fileIdx_.ResolveLiveLogicalPathByLocalPath(r.VolumeID, path);
  if (logical.ok()) {
    r.Scope.LogicalPath = std::move(*logical);
  } else if (logical.error() == dao::ErrNotFound) {
    r.Scope.LogicalPath = std::string(rel);
  } else {
    return logical.error();
  }
  BASE_RETURN_IF_ERROR(CanonicalScope(r.VolumeID, r.Scope));
  return r;
}

}  // namespace orveldrive::query
