/*
 * Answers the proxy's requests from state that tests set up through the setters, and keeps what
 * the metric and change reports bring so that it can be read back. Register puts one handler per
 * path into the host; setters, getters and handlers share the fields under mu_, so the setup may
 * change while requests are served. Callbacks are the exception: a handler copies them under the
 * lock and calls them after letting it go.
 */
#include "testing/fake_backend/proxy_routes.h"

#include <fstream>
#include <sstream>

namespace fake_backend {
namespace {

// The reference points into req or at a shared empty object, so it is good only while req lives. A
// body that is not a JSON object reads as {}, which lets handlers call value() and find() without
// checking the type.
const base::json& Body(const Recorded& req) {
  static const base::json empty = base::json::object();
  return req.json && req.json->is_object() ? *req.json : empty;
}

int64_t BodyInt64(const Recorded& req, const char* key) {
  const base::json& b = Body(req);
  auto it = b.find(key);
  if (it == b.end()) return 0;
  auto v = base::Int64FromJSON(*it);
  return v.ok() ? *v : 0;
}

}  // namespace

ProxyRoutes::ProxyRoutes(Server& server) : server_(server) {
  config_ = {
      {"flush_interval_ms", 10000},
      {"rule_refresh_interval_ms", 300000},
      {"sts_refresh_interval_ms", 600000},
      {"policy_refresh_interval_ms", 60000},
      {"discovery_refresh_interval_ms", 300000},
      {"raw_http_read", false},
      {"api_max_retries", 2},
      {"api_retry_base_ms", 100},
      {"change_log_flush_interval_ms", 100},
      {"change_log_batch_size", 100},
      {"log_max_total_mb", 100},
      {"git_init_concurrency", 2},
      {"large_file_put_threshold_bytes", int64_t{8} << 20},
  };
}

void ProxyRoutes::SetConfig(const base::json& fields) {
  std::lock_guard lock(mu_);
  // A shallow merge: a given key replaces its whole value and the other keys keep theirs, so
  // setting api_max_retries to 5 leaves the remaining defaults, and earlier calls, in force.
  config_.update(fields);
}

void ProxyRoutes::SetStsTokenRefreshGeneration(int64_t generation) {
  std::lock_guard lock(mu_);
  sts_generation_ = generation;
}

void ProxyRoutes::AddVolume(FakeVolume v, bool subscribed) {
  std::lock_guard lock(mu_);
  volumes_.emplace_back(std::move(v), subscribed);
}

// Stops at the first entry with the id, whereas RemoveVolume drops every one; AddVolume does not
// look for duplicates.
bool ProxyRoutes::UpdateVolume(FakeVolume v) {
  std::lock_guard lock(mu_);
  for (auto& [have, subscribed] : volumes_) {
    if (have.volume_id == v.volume_id) {
      have = std::move(v);
      return true;
    }
  }
  return false;
}

void ProxyRoutes::RemoveVolume(int64_t volume_id) {
  std::lock_guard lock(mu_);
  std::erase_if(volumes_, [&](const auto& entry) { return entry.first.volume_id == volume_id; });
}

void ProxyRoutes::SetVolumesFile(std::string path) {
  std::lock_guard lock(mu_);
  volumes_file_ = std::move(path);
}

namespace {

// The volumes of a volumes file; none when it is missing or not a list.
std::vector<std::pair<FakeVolume, bool>> ReadVolumesFile(const std::string& path) {
  std::vector<std::pair<FakeVolume, bool>> out;
  std::ifstream in(path);
  if (!in) return out;
  std::stringstream text;
  text << in.rdbuf();
  // Without exceptions a failed parse yields a discarded value, which is not an array, so a
  // half-written file lists nothing instead of throwing in the list handler.
  base::json list = base::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) return out;
  for (const auto& j : list) {
    if (!j.is_object()) continue;
    FakeVolume v;
    v.volume_id = j.value("volume_id", int64_t{0});
    v.name = j.value("name", "");
    v.prefix_path = j.value("prefix_path", "");
    v.account_id = j.value("account_id", int64_t{0});
    v.business_line = j.value("business_line", "drive");
    out.emplace_back(std::move(v), j.value("subscribed", false));
  }
  return out;
}

}  // namespace

void ProxyRoutes::SetRuleSet(const std::string& business_line, base::json rule_set) {
  std::lock_guard lock(mu_);
  rule_sets_[business_line] = std::move(rule_set);
}

void ProxyRoutes::AddNodeAttribute(NodeAttribute a) {
  std::lock_guard lock(mu_);
  attributes_.push_back(std::move(a));
}

void ProxyRoutes::SetCredentialBucket(std::string bucket, std::string prefix) {
  std::lock_guard lock(mu_);
  bucket_ = std::move(bucket);
  prefix_ = std::move(prefix);
}

// The count of issues is not reset: with 5 already issued, a cycle of 3 numbers the next one (6 -
// 1) % 3 + 1 = 3.
void ProxyRoutes::SetCredentialCycle(int n) {
  std::lock_guard lock(mu_);
  credential_cycle_ = n;
}

void ProxyRoutes::SetCredentialLifetime(std::chrono::seconds ttl) {
  std::lock_guard lock(mu_);
  credential_ttl_ = ttl;
}

void ProxyRoutes::OnCredentialIssued(std::function<void(const std::string&, base::Time)> observer) {
  std::lock_guard lock(mu_);
  on_credential_issued_ = std::move(observer);
}

void ProxyRoutes::OnChangeEvent(std::function<void(const base::json&)> observer) {
  std::lock_guard lock(mu_);
  on_change_event_ = std::move(observer);
}

void ProxyRoutes::OnDeviceDelete(std::function<int32_t(const base::json&)> handler) {
  std::lock_guard lock(mu_);
  on_device_delete_ = std::move(handler);
}

void ProxyRoutes::SetUploadAllowed(int64_t volume_id, bool allowed) {
  std::lock_guard lock(mu_);
  upload_allowed_[volume_id] = allowed;
}

void ProxyRoutes::FailNextChangeEvents(std::vector<int32_t> indexes) {
  std::lock_guard lock(mu_);
  failed_indexes_ = std::move(indexes);
}

std::vector<base::json> ProxyRoutes::ChangeEvents() const {
  std::lock_guard lock(mu_);
  return change_events_;
}

std::vector<base::json> ProxyRoutes::MetricReports() const {
  std::lock_guard lock(mu_);
  return metric_reports_;
}

int ProxyRoutes::IssuedCredentials() const {
  std::lock_guard lock(mu_);
  return issued_;
}

// Must not lock mu_: the list handler calls it with the lock held, and a std::mutex is not
// recursive. Fields passed through Int64 follow the request's header; rule_version stays a number.
base::json ProxyRoutes::VolumeJSON(const Recorded& req, const FakeVolume& v) const {
  return {
      {"volume_id", Int64(req, v.volume_id)},
      {"name", v.name},
      {"tenant_id", v.tenant_id},
      {"owner_user_id", Int64(req, v.owner_user_id)},
      {"account_id", Int64(req, v.account_id)},
      {"prefix_path", v.prefix_path},
      {"business_line", v.business_line},
      {"rule_version", v.rule_version},
      {"created_at_ms", Int64(req, v.created_at_ms)},
      {"readable_prefixes", v.readable_prefixes},
      {"zorb_endpoint", v.zorb_endpoint},
      {"zorb_region", v.zorb_region},
  };
}

void ProxyRoutes::Register(Server& server) {
  server.Handle(std::string(kProxyConfigPath), [this](const Recorded& req) {
    std::lock_guard lock(mu_);
    base::json config = config_;
    // Converted in the copy, not in config_, so one client's wish for strings does not reach the
    // next answer.
    config["large_file_put_threshold_bytes"] =
        Int64(req, config_.value("large_file_put_threshold_bytes", int64_t{0}));
    return Answer::JSON({{"code", 0}, {"config", config}, {"sts_token_refresh_generation", Int64(req, sts_generation_)}});
  });

  server.Handle(std::string(kVolumesListPath), [this](const Recorded& req) {
    const bool subscribed = Body(req).value("include_subscribed", false);
    std::lock_guard lock(mu_);
    // A copy, so that the file's volumes join this answer only and do not pile up in volumes_ with
    // each listing.
    std::vector<std::pair<FakeVolume, bool>> listed = volumes_;
    if (!volumes_file_.empty()) {
      for (auto& entry : ReadVolumesFile(volumes_file_)) listed.push_back(std::move(entry));
    }
    base::json owned = base::json::array(), subs = base::json::array();
    for (const auto& [v, is_sub] : listed) {
      if (!is_sub) {
        owned.push_back(VolumeJSON(req, v));
      } else if (subscribed) {
        subs.push_back(VolumeJSON(req, v));
      }
    }
    return Answer::JSON({{"code", 0}, {"owned_volumes", owned}, {"subscribed_volumes", subs}});
  });

  server.Handle(std::string(kActiveRulePath), [this](const Recorded& req) {
    const std::string line = Body(req).value("business_line", "");
    std::lock_guard lock(mu_);
    auto it = rule_sets_.find(line);
    // The default set is built for this answer and not stored; it repeats the line asked for, so
    // an unknown line is no error.
    base::json set = it != rule_sets_.end()
                         ? it->second
                         : base::json{{"business_line", line}, {"rule_version", 1}, {"active", true},
                                      {"rules", base::json::array()}};
    return Answer::JSON({{"code", 0}, {"rule_set", set}});
  });

  server.Handle(std::string(kNodeAttributesPath), [this](const Recorded& req) {
    std::lock_guard lock(mu_);
    base::json rows = base::json::array();
    for (const NodeAttribute& a : attributes_) {
      rows.push_back({{"volume_id", Int64(req, a.volume_id)},
                      {"logical_path", a.logical_path},
                      {"attr_key", a.key},
                      {"attr_value", a.value}});
    }
    return Answer::JSON({{"code", 0}, {"attributes", rows}});
  });

  server.Handle(std::string(kIssueUserStsPath), [this](const Recorded& req) {
    const base::json& b = Body(req);
    // Refused before issued_ grows, so such a request neither uses up a number nor reaches the
    // observer.
    if (b.value("author", "").empty() || b.value("scene", 0) == 0) return Answer::Code(40000, "scene and author required");
    int64_t ttl = b.value("ttl_seconds", 0);
    std::unique_lock lock(mu_);
    if (ttl <= 0) ttl = credential_ttl_.count() > 0 ? credential_ttl_.count() : 3600;
    ++issued_;
    // issued_ already counts this issue, hence the - 1: with a cycle of 2, issues 1, 2 and 3 get
    // the numbers 1, 2 and 1. Without a cycle the number is the count itself.
    const int n = credential_cycle_ > 0 ? (issued_ - 1) % credential_cycle_ + 1 : issued_;
    const base::Time expires_at = server_.clock().Now() + std::chrono::seconds(ttl);
    const std::string key = "AKFAKE" + std::to_string(n);
    base::json answer = {{"code", 0},
                         {"credential",
                          {{"access_key_id", key},
                           {"secret_access_key", "fake-secret-" + std::to_string(n)},
                           {"session_token", "fake-session-" + std::to_string(n)},
                           {"expire_at_ms", Int64(req, base::UnixMillis(expires_at))},
                           {"bucket", bucket_},
                           {"prefix", prefix_}}}};
    // Copied while locked, as OnCredentialIssued may replace it meanwhile, and called unlocked, so
    // that an observer may call back into this object, for instance IssuedCredentials, without
    // deadlock.
    auto observer = on_credential_issued_;
    lock.unlock();
    if (observer) observer(key, expires_at);
    return Answer::JSON(std::move(answer));
  });

  server.Handle(std::string(kUsageCheckPath), [this](const Recorded& req) {
    const int64_t volume = BodyInt64(req, "volume_id");
    std::lock_guard lock(mu_);
    // Volumes never passed to SetUploadAllowed may upload. A request without a usable volume_id is
    // looked up as volume 0.
    auto it = upload_allowed_.find(volume);
    const bool allowed = it == upload_allowed_.end() || it->second;
    return Answer::JSON({{"code", 0}, {"used_bytes", "0"}, {"quota_bytes", "1099511627776"}, {"upload_allowed", allowed}});
  });

  server.Handle(std::string(kDeviceDeletePath), [this](const Recorded& req) {
    // The handler runs without mu_, so it may use this object's methods. A refusal returns before
    // the counter moves: the first delete that succeeds gets trash id 1000, however many were
    // refused before.
    std::function<int32_t(const base::json&)> handler;
    {
      std::lock_guard lock(mu_);
      handler = on_device_delete_;
    }
    if (handler) {
      if (int32_t code = handler(Body(req)); code != 0) return Answer::Code(code, "device delete refused");
    }
    std::lock_guard lock(mu_);
    const int64_t trash = next_trash_id_++;
    return Answer::JSON({{"code", 0},
                         {"trash_id", Int64(req, trash)},
                         {"status", 1},
                         {"success_count", Int64(req, 1)},
                         {"failed_count", Int64(req, 0)}});
  });

  server.Handle(std::string(kMetricsReportPath), [this](const Recorded& req) {
    const base::json& b = Body(req);
    // Counts items without looking inside them: 3 records and 2 lifecycle events give 5. A report
    // with neither list is still kept.
    int32_t accepted = 0;
    if (auto r = b.find("records"); r != b.end() && r->is_array()) accepted += static_cast<int32_t>(r->size());
    if (auto e = b.find("lifecycle_events"); e != b.end() && e->is_array()) accepted += static_cast<int32_t>(e->size());
    std::lock_guard lock(mu_);
    metric_reports_.push_back(b);
    return Answer::JSON({{"code", 0}, {"accepted_count", accepted}, {"invalid_count", 0}});
  });

  server.Handle(std::string(kChangeReportPath), [this](const Recorded& req) {
    const base::json& b = Body(req);
    std::unique_lock lock(mu_);
    std::vector<int32_t> failed;
    // The swap empties failed_indexes_, so the positions hold for one report only, even if that
    // report brings no events.
    failed.swap(failed_indexes_);
    std::set<int32_t> failed_set(failed.begin(), failed.end());
    std::vector<base::json> accepted;
    if (auto events = b.find("events"); events != b.end() && events->is_array()) {
      for (size_t i = 0; i < events->size(); ++i) {
        // With position 1 set to fail and events a, b, c, a and c are accepted, b is neither
        // recorded nor observed, and the answer carries failedIndexes [1].
        if (!failed_set.count(static_cast<int32_t>(i))) accepted.push_back((*events)[i]);
      }
    }
    // Recorded before the lock goes, so an observer that calls ChangeEvents finds the whole report
    // there, not just the events up to its own.
    change_events_.insert(change_events_.end(), accepted.begin(), accepted.end());
    auto observer = on_change_event_;
    lock.unlock();
    if (observer) {
      for (const base::json& e : accepted) observer(e);
    }
    base::json answer = {{"code", 0}};
    if (!failed.empty()) answer["failedIndexes"] = failed;
    return Answer::JSON(answer);
  });
}

}  // namespace fake_backend
