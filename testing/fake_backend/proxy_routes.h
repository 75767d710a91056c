// The backend proxy's nine operations under "/v1/drive/": proxy
// configuration, volume list, view-rule sets, node attributes, user
// credentials, usage check, device delete, and the metric and change
// reports. Defaults answer as a healthy gateway does: a fixed proxy
// configuration, no volumes until added, an empty active rule set for any
// business line, a fresh credential per issue, uploads allowed, deletes
// moved to a new trash entry, every reported item accepted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "testing/fake_backend/fake_backend.h"

namespace fake_backend {

inline constexpr std::string_view kProxyConfigPath = "/v1/drive/proxy/config/get";
inline constexpr std::string_view kVolumesListPath = "/v1/drive/volumes/list";
inline constexpr std::string_view kActiveRulePath = "/v1/drive/business_lines/rules/get_active";
inline constexpr std::string_view kNodeAttributesPath = "/v1/drive/metadata/node_attributes/snapshots/list";
inline constexpr std::string_view kIssueUserStsPath = "/v1/drive/volumes/credentials/issue_user";
inline constexpr std::string_view kUsageCheckPath = "/v1/drive/usage/check";
inline constexpr std::string_view kDeviceDeletePath = "/v1/drive/volumes/device/delete";
inline constexpr std::string_view kMetricsReportPath = "/v1/drive/proxy/metrics/report";
inline constexpr std::string_view kChangeReportPath = "/v1/drive/sync/changes/report";

struct FakeVolume {
  int64_t volume_id = 0;
  std::string name;
  std::string tenant_id;
  int64_t owner_user_id = 0;
  int64_t account_id = 0;
  std::string prefix_path;
  std::string business_line = "drive";
  int32_t rule_version = 1;
  int64_t created_at_ms = 0;
  std::vector<std::string> readable_prefixes;
  std::string zorb_endpoint;
  std::string zorb_region;
};

struct NodeAttribute {
  int64_t volume_id = 0;
  std::string logical_path;
  std::string key;
  std::string value;
};

class ProxyRoutes {
 public:
  explicit ProxyRoutes(Server& server);
  void Register(Server& server);

  // Fields merged over the default "config" object.
  void SetConfig(const base::json& fields);
  void SetStsTokenRefreshGeneration(int64_t generation);
  void AddVolume(FakeVolume v, bool subscribed = false);
  // Replaces the listed volume of the same id (keeping its place and its
  // subscribed flag); false when there is none.
  bool UpdateVolume(FakeVolume v);
  void RemoveVolume(int64_t volume_id);
  // Lists, in addition, the volumes of a JSON file read anew on every
  // listing (for programs and scripts): an array of objects with
  // "volume_id", "name", "prefix_path" and optionally "account_id",
  // "business_line" and "subscribed". A missing file lists nothing more.
  void SetVolumesFile(std::string path);
  // The "rule_set" answered for a business line (replacing the default
  // empty set of version 1).
  void SetRuleSet(const std::string& business_line, base::json rule_set);
  void AddNodeAttribute(NodeAttribute a);
  // Bucket and prefix of issued credentials; default "orvel-drive-test", "".
  void SetCredentialBucket(std::string bucket, std::string prefix);
  // Issued credentials are numbered 1 to n and then from 1 again (0: no
  // end), so that a storage that knows n of them accepts every issue.
  void SetCredentialCycle(int n);
  // The lifetime of issued credentials when the request names none (0:
  // the default of an hour).
  void SetCredentialLifetime(std::chrono::seconds ttl);
  // Called with each credential issued (its access key and expiry), outside
  // the family's lock, before the answer goes out.
  void OnCredentialIssued(std::function<void(const std::string& access_key, base::Time expires_at)> observer);
  void SetUploadAllowed(int64_t volume_id, bool allowed);
  // Called with each change report event accepted (the JSON object as
  // sent), after it was recorded, outside the family's lock.
  void OnChangeEvent(std::function<void(const base::json& event)> observer);
  // Carries out a device delete (the request body); answers 0 when the node
  // went to the trash, else the refusal's code (40440: not found). Without
  // one, every delete succeeds and nothing happens.
  void OnDeviceDelete(std::function<int32_t(const base::json& body)> handler);
  // Positions the next change report answers as failed.
  void FailNextChangeEvents(std::vector<int32_t> indexes);

  // What the reports brought, in arrival order.
  std::vector<base::json> ChangeEvents() const;
  std::vector<base::json> MetricReports() const;
  // Credentials handed out so far.
  int IssuedCredentials() const;

 private:
  base::json VolumeJSON(const Recorded& req, const FakeVolume& v) const;

  Server& server_;
  mutable std::mutex mu_;
  base::json config_;
  int64_t sts_generation_ = 1;
  std::vector<std::pair<FakeVolume, bool>> volumes_;
  std::string volumes_file_;
  std::map<std::string, base::json> rule_sets_;
  std::vector<NodeAttribute> attributes_;
  std::string bucket_ = "orvel-drive-test";
  std::string prefix_;
  int issued_ = 0;
  int credential_cycle_ = 0;
  std::chrono::seconds credential_ttl_{0};
  std::function<void(const std::string&, base::Time)> on_credential_issued_;
  std::function<void(const base::json&)> on_change_event_;
  std::function<int32_t(const base::json&)> on_device_delete_;
  std::map<int64_t, bool> upload_allowed_;
  int64_t next_trash_id_ = 1000;
  std::vector<int32_t> failed_indexes_;
  std::vector<base::json> change_events_;
  std::vector<base::json> metric_reports_;
};

}  // namespace fake_backend
