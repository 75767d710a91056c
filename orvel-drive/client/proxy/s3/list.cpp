// The list request: one logical directory as the view rules present it,
// paged one physical prefix at a time, and the aggregate directories above
// the mount names.
#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "orvel-drive/client/proxy/gitroot/gitroot.h"
#include "orvel-drive/client/proxy/readableprefix/readableprefix.h"
#include "orvel-drive/client/proxy/s3/front.h"
#include "orvel-drive/client/proxy/s3/listing.h"
#include "orvel-drive/client/proxy/s3/parse.h"
#include "orvel-drive/client/proxy/utils/utils.h"

namespace orveldrive::s3 {
namespace {

struct ListedAttrs {
  uint64_t HashCrc64ecma = 0;
  std::string StorageClass, ObjectType, OwnerID, OwnerDisplayName;
  std::map<std::string, std::string> Meta;
};

struct ListPage {
  std::vector<transport::ListedObject> Objects;
  std::vector<std::string> CommonPrefixes;
  bool HasMore = false;
  std::string NextToken;
};

// max-keys as a decimal; anything that does not parse counts as 0.
int32_t IntLimit(const std::string& s) {
  std::optional<int64_t> v = base::ParseInt64(s);
  if (!v) return 0;
  return static_cast<int32_t>(
      std::clamp<int64_t>(*v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

std::string TrimOneTrailingSlash(std::string_view s) {
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string TrimOneLeadingSlash(std::string_view s) {
  if (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return std::string(s);
}

bool AfterStart(const std::string& start_after, const std::string& key) {
  return start_after.empty() || key > start_after;
}

}  // namespace

void Server::HandleList(ResponseWriter& w, const Request& r, const RuntimePtr& runtime) const {
  Front(*this).HandleList(w, r, runtime);
}

std::string Front::ListBucketName(const Request& r) const {
  std::string bucket = BucketNameOf(r, nullptr);
  if (s_.router_) {
    if (RuntimePtr any = s_.router_->AnyMounted(); any && any->Credential && !any->Credential->Bucket.empty()) {
      bucket = any->Credential->Bucket;
    }
  }
  return bucket;
}

ListBucketResult Front::EmptyListBucketResult(const Request& r, std::string bucket, std::string prefix) const {
  ListBucketResult out;
  out.Name = std::move(bucket);
  out.Prefix = std::move(prefix);
  out.ContinuationToken = r.query.Get("continuation-token");
  out.MaxKeys = IntLimit(r.query.Get("max-keys"));
  out.Delimiter = r.query.Get("delimiter");
  return out;
}

void Front::WriteList(ResponseWriter& w, const Request& r, const ListBucketResult& result) const {
  if (r.query.Has("fetch-meta") || r.query.Has("fetch-owner")) return WriteJSON(w, ToZORBListResult(result));
  WriteXML(w, ListBucketResultXML(result));
}

void Front::HandleList(ResponseWriter& w, const Request& r, RuntimePtr rt) const {
  const std::string raw_prefix = r.query.Get("prefix");
  if (!IsValidKey(raw_prefix)) return WriteS3Error(w, r.path, InvalidArgument("invalid key"));
  auto empty = [&](std::string bucket) { WriteList(w, r, EmptyListBucketResult(r, std::move(bucket), raw_prefix)); };
  if (IsLocalView() && IsSharedAggregatePath(raw_prefix)) return empty(ListBucketName(r));
  if (IsAggregateDirectoryRequest(raw_prefix)) return WriteAggregateDirectoryList(w, r, raw_prefix);

  std::string volume_prefix;
  std::string request_prefix = raw_prefix;
  std::optional<RoutedKey> routed = RouteAggregatePath(raw_prefix);
  if ((!routed || !routed->Runtime) && s_.router_) routed = s_.router_->RouteByKeyPrefix(raw_prefix);
  if (routed && routed->Runtime) {
    volume_prefix = routed->Bucket;
    request_prefix = routed->Key;
    rt = routed->Runtime;
  }
  if (!rt) return empty(ListBucketName(r));

  const std::string dir = utils::JoinLogical(rt->Sub.PrefixPath, request_prefix);
  if (accesspolicy::Decide(s_.policy_.get(), rt.get(), dir, false).Hidden || utils::IsTrashRel(dir)) {
    return empty(BucketNameOf(r, rt));
  }
  std::optional<resolver::AccessDecision> d;
  if (s_.resolver_) d = s_.resolver_->CheckAccess(rt->VolumeID, dir);
  if (!d || d->Hidden) return WriteS3Error(w, r.path, apiclient::NoSuchKey());
  if (!d->GitRoot.empty()) return WriteS3Error(w, r.path, apiclient::GitRootZORBWriteBlockedErr());
  std::optional<std::vector<std::string>> rels = s_.resolver_->LogicalDirToPrefixes(rt->VolumeID, dir);
  if (!rels) return WriteS3Error(w, r.path, apiclient::NoSuchKey());

  // A listing of "dir/" asks the store for what lies below "dir/": without
  // the slash a delimited listing answers only the common prefix "dir/"
  // itself, which the collapse below leaves out.
  const bool dir_listing = !raw_prefix.empty() && raw_prefix.back() == '/';
  std::vector<std::string> prefixes;
  std::unordered_set<std::string> seen_prefix;
  for (const std::string& p : *rels) {
    if (utils::IsL2(p)) continue;
    std::string full = utils::JoinKeyFull(rt->PrefixPath, p);
    if (dir_listing && !p.empty()) {
      while (!full.empty() && full.back() == '/') full.pop_back();
      full += '/';
    }
    if (seen_prefix.insert(full).second) prefixes.push_back(std::move(full));
  }

  base::Result<transport::Credential> cred = ZorbCred(r, *rt);
  if (!cred.ok()) return WriteErr(w, r.path, cred.error());
  const std::string token = r.query.Get("continuation-token");
  const std::string delimiter = r.query.Get("delimiter");
  base::Result<ListPage> page = [&]() -> base::Result<ListPage> {
    if (prefixes.empty()) {
      if (!token.empty()) return InvalidListCursor();
      return ListPage{};
    }
    BASE_TRY(ListCursor at, DecodeListCursor(token, prefixes, delimiter));
    if (!s_.tx_) return apiclient::MakeError({.Code = -1, .Message = "s3: no storage transport configured"});
    BASE_TRY(transport::ListResult got, s_.tx_->ListObjectsV2(r.ctx, *cred, prefixes[at.Index], delimiter, at.Cursor,
                                                             IntLimit(r.query.Get("max-keys"))));
    ListPage out{std::move(got.Objects), std::move(got.CommonPrefixes), false, {}};
    if (got.HasMore) {
      out.HasMore = true;
      out.NextToken = EncodeListCursor(at.Index, got.NextCursor, prefixes, delimiter);
    } else if (static_cast<size_t>(at.Index) + 1 < prefixes.size()) {
      out.HasMore = true;
      out.NextToken = EncodeListCursor(at.Index + 1, "", prefixes, delimiter);
    }
    return out;
  }();
  if (!page.ok()) return WriteErr(w, r.path, page.error());

  // Physical entries, then the view's.
  std::unordered_map<std::string, ListedAttrs> attrs;
  std::vector<viewrule::Entry> entries;
  for (auto& o : page->Objects) {
    std::string rel = utils::Relativize(rt->PrefixPath, o.Key);
    if (utils::IsTrashRel(rel)) continue;
    attrs[rel] = ListedAttrs{o.HashCrc64ecma, o.StorageClass, o.ObjectType, o.OwnerID, o.OwnerDisplayName,
                             std::move(o.Meta)};
    viewrule::Entry e;
    e.Path = std::move(rel);
    e.Type = viewrule::kEntryFile;
    e.Size = o.Size;
    e.ETag = o.ETag;
    e.ModifiedAtMs = o.ModifiedAtMs;
    entries.push_back(std::move(e));
  }
  for (const auto& cp : page->CommonPrefixes) {
    std::string rel = utils::Relativize(rt->PrefixPath, cp);
    if (utils::IsTrashRel(rel)) continue;
    viewrule::Entry e;
    e.Path = std::move(rel);
    e.Type = viewrule::kEntryDirectory;
    entries.push_back(std::move(e));
  }
  if (auto overlaid = s_.resolver_->ApplyOverlay(rt->VolumeID, std::move(entries))) {
    entries = std::move(*overlaid);
  } else {
    entries = {};
  }
  const GitRootChildrenLister* children = s_.resolver_->AsGitRootChildrenLister();
  const GitRootLister* roots = s_.resolver_->AsGitRootLister();
  std::optional<std::vector<viewrule::Entry>> git_children;
  if (children) git_children = children->GitRootChildren(rt->VolumeID, dir);
  if (git_children) {
    entries = gitroot::AddMissingChildren(std::move(entries), *git_children);
  } else if (roots) {
    if (auto under = roots->GitRootsUnder(rt->VolumeID, dir)) {
      entries = gitroot::AddMissingDirectChildren(std::move(entries), dir, *under);
    }
  }
  entries = readableprefix::Filter(std::move(entries), rt->ReadablePrefixes);
  std::sort(entries.begin(), entries.end(),
            [](const viewrule::Entry& a, const viewrule::Entry& b) { return a.Path < b.Path; });

  ListBucketResult out = EmptyListBucketResult(r, BucketNameOf(r, rt), raw_prefix);
  out.IsTruncated = page->HasMore;
  out.NextContinuationToken = page->NextToken;
  auto encode = [&](std::string_view k) {
    if (volume_prefix.empty()) return std::string(k);
    std::string key = TrimOneLeadingSlash(k);
    return key.empty() ? volume_prefix : volume_prefix + "/" + key;
  };
  const std::string list_prefix = TrimOneTrailingSlash(request_prefix);
  const std::string start_after = r.query.Get("start-after");
  std::unordered_set<std::string> seen;
  for (const viewrule::Entry& e : entries) {
    auto [rel, under] = utils::RelativizeUnder(rt->Sub.PrefixPath, e.Path);
    if (!under) continue;
    Collapsed c = CollapseListEntry(rel, request_prefix, delimiter);
    if (!c.Ok) continue;
    int32_t type = e.Type;
    if (c.Directory) {
      type = viewrule::kEntryDirectory;
      rel = std::move(c.Path);
    }
    if (!seen.insert(rel).second) continue;
    if (!delimiter.empty() && dir_listing && SameListDirPrefix(rel, list_prefix)) continue;
    if (type != viewrule::kEntryDirectory && type != viewrule::kEntryGitRoot) {
      std::string key = encode(rel);
      if (!AfterStart(start_after, key)) continue;
      auto a = attrs.find(TrimOneLeadingSlash(e.Path));
      if (a == attrs.end()) a = attrs.find(rel);
      ListObject o;
      o.Key = std::move(key);
      o.LastModified = ListTimestamp(e.ModifiedAtMs);
      o.ETag = e.ETag;
      o.Size = e.Size;
      if (a != attrs.end()) {
        o.StorageClass = a->second.StorageClass;
        o.ObjectType = a->second.ObjectType;
        o.HashCrc64ecma = a->second.HashCrc64ecma;
        o.OwnerID = a->second.OwnerID;
        o.OwnerDisplayName = a->second.OwnerDisplayName;
        o.UserMeta = a->second.Meta;
      }
      if (o.StorageClass.empty()) o.StorageClass = "STANDARD";
      if (o.ObjectType.empty()) o.ObjectType = "Normal";
      out.Contents.push_back(std::move(o));
      continue;
    }
    if (SameListDirPrefix(rel, list_prefix)) continue;
    std::string prefix = encode(TrimOneTrailingSlash(rel) + "/");
    if (!AfterStart(start_after, prefix)) continue;
    out.CommonPrefixes.push_back({std::move(prefix), ListTimestamp(0)});
  }
  WriteList(w, r, out);
}

void Front::WriteAggregateDirectoryList(ResponseWriter& w, const Request& r, const std::string& request_prefix) const {
  ListBucketResult out = EmptyListBucketResult(r, ListBucketName(r), request_prefix);
  const AggregateVolumeRouter* volumes = s_.router_ ? s_.router_->AsAggregateVolumeRouter() : nullptr;
  if (!volumes) return WriteList(w, r, out);
  const AggregateDirectoryRouter* dirs = s_.router_->AsAggregateDirectoryRouter();
  const std::vector<std::string> names =
      dirs ? dirs->AggregateDirectoryNames(s_.mount_root_, request_prefix) : volumes->AggregateVolumeNames();
  const std::string root = TrimOneTrailingSlash(request_prefix);
  const std::string start_after = r.query.Get("start-after");
  std::vector<std::string> prefixes;
  for (const std::string& name : names) {
    if (IsLocalView() && name == "shared") continue;
    std::string p = NormalizeKeyPrefix(root + "/" + name) + "/";
    if (AfterStart(start_after, p)) prefixes.push_back(std::move(p));
  }
  const std::string token = r.query.Get("continuation-token");
  size_t start = 0;
  if (!token.empty()) {
    base::Result<ListCursor> at = DecodeListCursor(token, prefixes, out.Delimiter);
    if (!at.ok()) return WriteErr(w, r.path, at.error());
    start = static_cast<size_t>(at->Index);
  }
  size_t end = prefixes.size();
  if (out.MaxKeys > 0 && static_cast<size_t>(out.MaxKeys) < prefixes.size() - start) {
    end = start + static_cast<size_t>(out.MaxKeys);
    out.IsTruncated = true;
    out.NextContinuationToken = EncodeListCursor(static_cast<int>(end), "", prefixes, out.Delimiter);
  }
  for (size_t i = start; i < end; ++i) out.CommonPrefixes.push_back({prefixes[i], ListTimestamp(0)});
  WriteList(w, r, out);
}

}  // namespace orveldrive::s3
