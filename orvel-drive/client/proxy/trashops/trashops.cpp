/*
 * Turns a delete request for one key into device-delete calls. DeleteTree maps the logical key to
 * a physical one, probes it with a HEAD and hands a hit to DeleteSingle; a miss, or a key ending
 * in "/", goes to DeleteDir. DeleteDir walks the physical prefixes behind the logical directory,
 * and DeletePrefix lists each, sorts its objects by the view rules and sends either one directory
 * node or one call per file. On the directory path the tallies gather in one DeleteTreeResult
 * passed down by reference, and backend refusals are recorded there; on the file path they come
 * back as errors.
 */
#include "orvel-drive/client/proxy/trashops/trashops.h"

#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/proxy/apiclient/client.h"
#include "orvel-drive/client/proxy/apiclient/errors.h"
#include "orvel-drive/client/proxy/utils/utils.h"

namespace orveldrive::trashops {
namespace {

// Forwards each call unchanged to the volume resolver and shares ownership of it, so it lives as
// long as the adapter does.
class ResolverAdapter final : public Resolver {
 public:
  explicit ResolverAdapter(std::shared_ptr<const resolver::Resolver> r) : r_(std::move(r)) {}
  std::optional<resolver::AccessDecision> CheckAccess(int64_t v, std::string_view logical) const override {
    return r_->CheckAccess(v, logical);
  }
  std::optional<std::vector<std::string>> LogicalDirToPrefixes(int64_t v, std::string_view dir) const override {
    return r_->LogicalDirToPrefixes(v, dir);
  }
  std::optional<std::string> LogicalToPhysical(int64_t v, std::string_view logical) const override {
    return r_->LogicalToPhysical(v, logical);
  }
  std::optional<std::string> PhysicalToLogical(int64_t v, std::string_view physical) const override {
    return r_->PhysicalToLogical(v, physical);
  }

 private:
  std::shared_ptr<const resolver::Resolver> r_;
};

class ClientAdapter final : public APIClient {
 public:
  explicit ClientAdapter(std::shared_ptr<apiclient::Client> c) : c_(std::move(c)) {}
  base::Result<apiclient::DeviceDeleteNodeResult> DeviceDeleteNode(
      const base::Context& ctx, const apiclient::DeviceDeleteNodeArgs& args) override {
    return c_->DeviceDeleteNode(ctx, args);
  }

 private:
  std::shared_ptr<apiclient::Client> c_;
};

// Removes at most one c from each chosen end, so "a//" becomes "a/". The second emptiness test
// matters for "/" with both ends chosen: the front step leaves nothing for back() to read.
std::string_view TrimOne(std::string_view s, char c, bool front, bool back) {
  if (front && !s.empty() && s.front() == c) s.remove_prefix(1);
  if (back && !s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::string_view StripQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// The object key of a physical key relative to the volume prefix.
std::string ObjectKey(std::string_view volume_prefix, std::string_view physical) {
  // Gives exactly one slash at the join when each side brings at most one: "vol7/" and "/a" make
  // "vol7/a".
  return std::string(TrimOne(volume_prefix, '/', false, true)) + "/" + std::string(TrimOne(physical, '/', true, false));
}

// Folds one successful answer into the tallies. With both counts zero the accepted call itself
// counts as one deletion; 3 succeeded and 2 failed gives Deleted 3 and two Failed entries; 0 and 2
// adds only the failures.
void MergeAnswer(const apiclient::DeviceDeleteNodeResult& answer, DeleteTreeResult& result) {
  if (answer.SuccessCount > 0) {
    result.Deleted += static_cast<int>(answer.SuccessCount);
  } else if (answer.FailedCount == 0) {
    result.Deleted += 1;
  }
  for (int64_t i = 0; i < answer.FailedCount; ++i) result.Failed.push_back({"", ErrPartialFailure});
}

// Objects the tree delete never touches: the trash folder, "L2", and
// (checked by the caller) anything under a git root.
bool LeftAlone(std::string_view rel) { return utils::IsTrashRel(rel) || utils::IsL2(rel); }

}  // namespace

std::shared_ptr<Resolver> ResolverFrom(std::shared_ptr<const resolver::Resolver> r) {
  return std::make_shared<ResolverAdapter>(std::move(r));
}

std::shared_ptr<APIClient> APIFromClient(std::shared_ptr<apiclient::Client> client) {
  return std::make_shared<ClientAdapter>(std::move(client));
}

bool ETagMatch(std::string_view got, std::string_view want) { return StripQuotes(got) == StripQuotes(want); }

std::string DirObjectKey(std::string_view volume_prefix, std::string_view physical_prefix) {
  std::string key(TrimOne(volume_prefix, '/', false, true));
  key += "/";
  key += TrimOne(physical_prefix, '/', true, true);
  // An empty physical prefix leaves key as "vol/", which must not get a second slash. back() is
  // valid because a "/" was appended above.
  if (key.back() != '/') key += "/";
  return key;
}

// The environment is consulted once, here, so later changes to it do not affect this object. A set
// opts.Cloud wins over it.
Ops::Ops(std::shared_ptr<Resolver> res, std::shared_ptr<APIClient> api, std::shared_ptr<transport::Transport> tx,
         Options opts)
    : res_(std::move(res)),
      api_(std::move(api)),
      tx_(std::move(tx)),
      delete_from_(opts.Cloud.value_or(utils::IsCloudEnvironment()) ? kDeleteFromCloud : kDeleteFromDesktop) {}

// Each device delete is built here, so the trash mode holds for files and directories alike.
apiclient::DeviceDeleteNodeArgs Ops::Args(const Target& t, const std::string& object_key, const std::string& logical,
                                          int32_t node_type) const {
  apiclient::DeviceDeleteNodeArgs a;
  a.DeviceID = t.DeviceID;
  a.VolumeID = t.VolumeID;
  a.ObjectKey = object_key;
  a.NodeType = node_type;
  a.DeleteMode = kDeleteModeTrash;
  a.DeleteFrom = delete_from_;
  a.LogicalPath = logical;
  a.Author = t.Author;
  return a;
}

base::Result<DeleteTreeResult> Ops::DeleteTree(const base::Context& ctx, const Target& t, std::string_view key) const {
  // The join drops slashes at the ends, which is why the directory test below looks at key and not
  // at logical.
  const std::string logical = utils::JoinLogical(t.Sub.PrefixPath, key);
  // The emptiness test comes first because back() on an empty view is undefined; an empty key
  // therefore takes the file probe too.
  if (key.empty() || key.back() != '/') {
    if (auto physical = res_->LogicalToPhysical(t.VolumeID, logical)) {
      // A rewrite into "L2" is never reached through a delete.
      if (utils::IsL2(*physical)) return ErrNotFound;
      const std::string object_key = ObjectKey(t.VolumePrefix, *physical);
      auto head = tx_->HeadObject(ctx, t.Cred, object_key, {});
      if (head.ok()) {
        if (!t.IfMatchETag.empty() && !ETagMatch(head->ETag, t.IfMatchETag)) return ErrPreconditionFailed;
        return DeleteSingle(ctx, t, logical, object_key);
      }
      // Only a definite "not found" may fall through to the directory path. Taking a network or
      // permission error for a missing file could trash a whole tree instead.
      if (!transport::IsNotFound(head.error())) return head.error();
      // The key may name a directory without its slash. A guarded delete
      // takes that way only over the directory's marker with that etag,
      // so it never trashes a directory made meanwhile at the name.
      if (!t.IfMatchETag.empty()) {
        auto marker = tx_->HeadObject(ctx, t.Cred, object_key + "/", {});
        if (!marker.ok()) return transport::IsNotFound(marker.error()) ? ErrNotFound : marker.error();
        if (!ETagMatch(marker->ETag, t.IfMatchETag)) return ErrPreconditionFailed;
      }
    }
  }
  return DeleteDir(ctx, t, logical);
}

// Deletes one file whose existence DeleteTree has already confirmed. Hidden is tested before
// Readonly, so an entry with both reports ErrNotFound and does not reveal that it exists.
base::Result<DeleteTreeResult> Ops::DeleteSingle(const base::Context& ctx, const Target& t, const std::string& logical,
                                                 const std::string& object_key) const {
  auto d = res_->CheckAccess(t.VolumeID, logical);
  if (!d || d->Hidden) return ErrNotFound;
  if (d->Readonly) return ErrReadonly;
  auto answer = api_->DeviceDeleteNode(ctx, Args(t, object_key, logical, kNodeFile));
  // The backend error is passed on as it is, so the caller can still read its code with CodeOf.
  if (!answer.ok()) return answer.error();
  DeleteTreeResult result;
  MergeAnswer(*answer, result);
  return result;
}

base::Result<DeleteTreeResult> Ops::DeleteDir(const base::Context& ctx, const Target& t,
                                              const std::string& logical) const {
  auto prefixes = res_->LogicalDirToPrefixes(t.VolumeID, logical);
  if (!prefixes) return ErrNotFound;
  DeleteTreeResult result;
  int total = 0;
  for (const std::string& prefix : *prefixes) {
    // A prefix dropped here is not counted as skipped, so a directory consisting only of such
    // prefixes ends as ErrNotFound.
    if (LeftAlone(prefix)) continue;
    // A listing error ends the walk at once; deletes for earlier prefixes have been sent by then,
    // and their tallies are not returned.
    auto n = DeletePrefix(ctx, t, prefix, result);
    if (!n.ok()) return n.error();
    total += *n;
  }
  // total counts listed objects, not deleted ones. A directory holding only read-only files thus
  // exists and yields a result with Deleted 0.
  if (total == 0 && result.Skipped == 0) return ErrNotFound;
  logs::Infof("[trashops] DeleteTree dir={} deleted={} skippedReadonly={} skippedNotFound={} skipped={} failed={}",
              logical, result.Deleted, result.SkippedReadonly, result.SkippedNotFound, result.Skipped,
              result.Failed.size());
  return result;
}

// Returns how many objects were listed under the prefix, whatever became of them; outcomes go into
// result.
base::Result<int> Ops::DeletePrefix(const base::Context& ctx, const Target& t, const std::string& physical_prefix,
                                    DeleteTreeResult& result) const {
  struct Candidate {
    std::string object_key;
    std::string logical;
  };
  // The closing slash keeps a listing of "vol7/a/b/" from matching a neighbour such as
  // "vol7/a/bc".
  const std::string prefix = DirObjectKey(t.VolumePrefix, physical_prefix);
  std::vector<Candidate> candidates;
  // Stays true only while each listed object may go. A single exception rules out the directory
  // delete, which would take the kept object along.
  bool whole = true;
  int count = 0;
  std::string cursor;
  // All pages are read before the first delete is sent, since the last page can still clear whole.
  for (;;) {
    auto page = tx_->ListObjectsV2(ctx, t.Cred, prefix, "", cursor, 0);
    if (!page.ok()) return page.error();
    for (const auto& obj : page->Objects) {
      ++count;
      // The trash, "L2" and view rules work on paths relative to the volume, so the volume prefix
      // has to come off first.
      const std::string rel = utils::Relativize(t.VolumePrefix, obj.Key);
      if (LeftAlone(rel)) {
        ++result.Skipped;
        whole = false;
        continue;
      }
      auto logical = res_->PhysicalToLogical(t.VolumeID, rel);
      if (!logical) {
        result.Failed.push_back({rel, ErrNotFound});
        whole = false;
        continue;
      }
      auto d = res_->CheckAccess(t.VolumeID, *logical);
      // A missing decision is treated like a hidden entry: counted, never sent.
      if (!d || d->Hidden) {
        ++result.SkippedNotFound;
        whole = false;
      } else if (d->Readonly) {
        ++result.SkippedReadonly;
        whole = false;
      } else if (!d->GitRoot.empty()) {
        // A git-managed tree is not ours to trash.
        ++result.Skipped;
        whole = false;
      } else {
        candidates.push_back({obj.Key, *logical});
      }
    }
    if (!page->HasMore) break;
    cursor = page->NextCursor;
  }
  // The count is returned even when nothing may go, so DeleteDir can tell a protected directory
  // from an absent one.
  if (candidates.empty()) return count;
  if (whole) {
    // The node's object key keeps its closing slash but its logical path has none: "vol7/a/b/"
    // goes out with "a/b". If no mapping exists, the physical path stands in.
    const std::string dir(TrimOne(physical_prefix, '/', false, true));
    const std::string logical = res_->PhysicalToLogical(t.VolumeID, dir).value_or(dir);
    DeleteDeviceNode(ctx, t, prefix, logical, kNodeDirectory, result);
  } else {
    for (const auto& c : candidates) DeleteDeviceNode(ctx, t, c.object_key, c.logical, kNodeFile, result);
  }
  return count;
}

// Sends one node and records the outcome in result instead of returning it, so one refusal does
// not stop the per-file loop in DeletePrefix.
void Ops::DeleteDeviceNode(const base::Context& ctx, const Target& t, const std::string& object_key,
                           const std::string& logical, int32_t node_type, DeleteTreeResult& result) const {
  auto answer = api_->DeviceDeleteNode(ctx, Args(t, object_key, logical, node_type));
  if (answer.ok()) {
    MergeAnswer(*answer, result);
    return;
  }
  // The backend can refuse a node that the local view rules let through; these two codes count as
  // skips, and other errors are kept with their logical path.
  switch (apiclient::CodeOf(answer.error())) {
    case kCodeNodeReadonly:
      ++result.SkippedReadonly;
      return;
    case kCodeNodeNotFound:
      ++result.SkippedNotFound;
      return;
    default:
      result.Failed.push_back({logical, answer.error()});
  }
}

}  // namespace orveldrive::trashops
