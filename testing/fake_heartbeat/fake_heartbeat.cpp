/*
 * Serves the two client routes from state that callers set ahead of time. The constructor
 * registers the handlers on a host, which then calls Heartbeat for each unscripted heartbeat
 * request. A policy that was set stays in force for later answers, while a command batch is used
 * up by the answer that carries it. Both live under mu_, so setters may run while requests are
 * served; the events route keeps no state.
 */
#include "testing/fake_heartbeat/fake_heartbeat.h"

#include <utility>

namespace fake_heartbeat {

using fake_backend::Answer;
using fake_backend::Recorded;

HeartbeatRoutes::HeartbeatRoutes(fake_backend::Server& host) {
  // The handler holds a bare this, so the routes object must stay at its address for as long as
  // host serves requests.
  host.Handle(std::string(kHeartbeatPath), [this](const Recorded& req) { return Heartbeat(req); });
  host.Handle(std::string(kEventsReportPath), [](const Recorded&) { return Answer::JSON({{"code", 0}}); });
}

base::json HeartbeatRoutes::StandardPolicy(bool strings) {
  // Only the fields wrapped in i64 change form: 1 << 30 goes out as "1073741824" with strings set,
  // as 1073741824 without. The other numbers stay JSON numbers either way.
  auto i64 = [strings](int64_t v) { return strings ? base::json(std::to_string(v)) : base::json(v); };
  return {
      {"config_version", i64(1)},
      {"client_enabled", true},
      {"max_upload_file_size_bytes", i64(int64_t{1} << 30)},
      {"max_upload_concurrency", 3},
      {"max_download_concurrency", 3},
      {"max_tree_scan_concurrency", 1},
      {"local_scan_config", {{"rate_limit_per_second", 50}}},
      {"heartbeat_interval_seconds", 30},
      {"audit_interval_seconds", 1800},
      {"audit_cooldown_seconds", 900},
      {"local_reconcile_interval_seconds", 900},
      {"volume_refresh_interval_seconds", 30},
      {"device_subscription_poll_interval_seconds", 300},
      {"runtime_snapshot_interval_seconds", 600},
      {"diagnostic_snapshot_row_limit", 20},
      {"exception_heartbeat_min_interval_seconds", 30},
      {"upload_apply_backlog_threshold_seconds", 600},
      {"scan_backlog_threshold_seconds", 1800},
      {"continuous_failure_threshold", 3},
      {"pull_changes_limit", 1000},
      {"pull_min_interval_ms", 100},
      {"change_log_sync_config", {{"idle_pull_interval_ms", 10000}, {"pull_changes_limit", 1000}, {"pull_min_interval_ms", 100}}},
      {"heartbeat_volume_stats_limit", 200},
      {"proxy_request_config", {{"head_timeout_seconds", 60}, {"flat_list_enabled", false}, {"tree_list_page_size", 500}}},
      {"sqlite_config", {{"max_read_connections", 1}}},
  };
}

void HeartbeatRoutes::SetPolicy(base::json policy) {
  std::lock_guard lock(mu_);
  policy_ = std::move(policy);
}

void HeartbeatRoutes::QueueCommands(base::json commands) {
  std::lock_guard lock(mu_);
  commands_.push_back(std::move(commands));
}

Answer HeartbeatRoutes::Heartbeat(const Recorded& req) {
  base::json body = {{"code", 0}, {"message", "success"}};
  std::lock_guard lock(mu_);
  // The conversion header matters only for the standard policy; one given to SetPolicy goes out
  // unchanged.
  body["policy"] = policy_ ? *policy_ : StandardPolicy(req.Header("Quon-Js-Conv") == "str");
  // With nothing queued the "commands" field is absent, whereas a queued empty array is sent and
  // uses up its turn.
  if (!commands_.empty()) {
    body["commands"] = std::move(commands_.front());
    commands_.pop_front();
  }
  return Answer::JSON(std::move(body));
}

Server::Server(fake_backend::Options options) : backend_(std::move(options)), heartbeat_(backend_) {}

}  // namespace fake_heartbeat
