// Tree deletes of one logical file or one logical directory tree of a
// mounted volume.
//
// Nothing is deleted from storage here: every node goes to the backend's
// device delete, which moves it into the trash. A file is probed with a
// HEAD (and its etag checked when the caller names one), a directory is
// listed page by page; the volume's view rules decide what may go: hidden
// entries count as absent, read-only ones are refused or skipped, the
// trash folder, "L2" and git-managed trees are left alone.
//
// Ops holds no state of its own; calls may run alongside each other. One
// delete runs strictly in order: one page, then one device delete, at a
// time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/proxy/apiclient/types.h"
#include "orvel-drive/client/proxy/resolver/resolver.h"
#include "orvel-drive/client/proxy/transport/transport.h"
#include "base/sentinel.h"

namespace orveldrive::apiclient {
class Client;
}

namespace orveldrive::trashops {

inline const base::Error ErrNotFound = base::NewSentinel("trashops: not found");
inline const base::Error ErrReadonly = base::NewSentinel("trashops: readonly");
inline const base::Error ErrPreconditionFailed = base::NewSentinel("trashops: if-match precondition failed");
inline const base::Error ErrPartialFailure = base::NewSentinel("device delete partial failure");

inline constexpr int32_t kNodeFile = 1;
inline constexpr int32_t kNodeDirectory = 2;
inline constexpr int32_t kDeleteModeTrash = 2;
inline constexpr int32_t kDeleteFromCloud = 1;
inline constexpr int32_t kDeleteFromDesktop = 2;
// Backend codes of a refused node.
inline constexpr int32_t kCodeNodeReadonly = 40320;
inline constexpr int32_t kCodeNodeNotFound = 40440;

struct Target {
  int64_t VolumeID = 0;
  std::string VolumePrefix;  // the volume's key prefix in storage
  apiclient::SubRef Sub;     // its PrefixPath goes in front of the relative key
  transport::Credential Cred;
  std::string DeviceID;
  std::string Author;
  std::string IfMatchETag;  // empty: no condition
};

struct PathError {
  std::string Path;  // empty for a partial failure the backend reported
  base::Error Err;
};

struct DeleteTreeResult {
  int Deleted = 0;
  int SkippedReadonly = 0;
  int SkippedNotFound = 0;
  int Skipped = 0;
  std::vector<PathError> Failed;
};

// What the tree delete asks of the volume's view rules; nullopt when the
// volume is unknown.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual std::optional<resolver::AccessDecision> CheckAccess(int64_t volume_id, std::string_view logical) const = 0;
  virtual std::optional<std::vector<std::string>> LogicalDirToPrefixes(int64_t volume_id,
                                                                       std::string_view dir) const = 0;
  virtual std::optional<std::string> LogicalToPhysical(int64_t volume_id, std::string_view logical) const = 0;
  virtual std::optional<std::string> PhysicalToLogical(int64_t volume_id, std::string_view physical) const = 0;
};
std::shared_ptr<Resolver> ResolverFrom(std::shared_ptr<const resolver::Resolver> r);

class APIClient {
 public:
  virtual ~APIClient() = default;
  virtual base::Result<apiclient::DeviceDeleteNodeResult> DeviceDeleteNode(
      const base::Context& ctx, const apiclient::DeviceDeleteNodeArgs& args) = 0;
};
std::shared_ptr<APIClient> APIFromClient(std::shared_ptr<apiclient::Client> client);

struct Options {
  // Where the delete is said to come from; the default follows the
  // environment (IsCloudEnvironment) at construction.
  std::optional<bool> Cloud;
};

class Ops {
 public:
  Ops(std::shared_ptr<Resolver> res, std::shared_ptr<APIClient> api, std::shared_ptr<transport::Transport> tx,
      Options opts = {});

  // key names a directory when it ends with "/"; any other key is tried
  // as a file first, then as a directory.
  base::Result<DeleteTreeResult> DeleteTree(const base::Context& ctx, const Target& target,
                                            std::string_view key) const;

 private:
  base::Result<DeleteTreeResult> DeleteSingle(const base::Context& ctx, const Target& t, const std::string& logical,
                                              const std::string& object_key) const;
  base::Result<DeleteTreeResult> DeleteDir(const base::Context& ctx, const Target& t,
                                           const std::string& logical) const;
  base::Result<int> DeletePrefix(const base::Context& ctx, const Target& t, const std::string& physical_prefix,
                                 DeleteTreeResult& result) const;
  void DeleteDeviceNode(const base::Context& ctx, const Target& t, const std::string& object_key,
                        const std::string& logical, int32_t node_type, DeleteTreeResult& result) const;
  apiclient::DeviceDeleteNodeArgs Args(const Target& t, const std::string& object_key, const std::string& logical,
                                       int32_t node_type) const;

  std::shared_ptr<Resolver> res_;
  std::shared_ptr<APIClient> api_;
  std::shared_ptr<transport::Transport> tx_;
  int32_t delete_from_;
};

// Quotes stripped from both ends of both, then compared exactly.
bool ETagMatch(std::string_view got, std::string_view want);
// The storage key of a directory: vol/ + prefix, ending in "/".
std::string DirObjectKey(std::string_view volume_prefix, std::string_view physical_prefix);

}  // namespace orveldrive::trashops
