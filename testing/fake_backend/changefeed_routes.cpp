#include "testing/fake_backend/changefeed_routes.h"

namespace fake_backend {
namespace {

std::optional<int64_t> FieldInt64(const Recorded& req, const char* key) {
  if (!req.json || !req.json->is_object()) return std::nullopt;
  auto it = req.json->find(key);
  if (it == req.json->end()) return std::nullopt;
  auto v = base::Int64FromJSON(*it);
  if (!v.ok()) return std::nullopt;
  return *v;
}

base::json Number(bool strings, int64_t v) {
  if (strings) return std::to_string(v);
  return v;
}

}  // namespace

void ChangeFeedRoutes::Register(Server& server) {
  server.Handle(std::string(kPullChangesPath), [this](const Recorded& req) { return Answer::JSON(Page(req)); });
  server.Handle(std::string(kAckCursorPath), [this](const Recorded& req) { return Answer::JSON(Ack(req)); });
}

int64_t ChangeFeedRoutes::Append(int64_t volume_id, FeedChange change) {
  std::lock_guard lock(mu_);
  auto& feed = feeds_[volume_id];
  if (change.updated_seq == 0) change.updated_seq = feed.empty() ? 1 : feed.back().updated_seq + 1;
  feed.push_back(std::move(change));
  return feed.back().updated_seq;
}

void ChangeFeedRoutes::ScriptPage(int64_t volume_id, base::json page) {
  std::lock_guard lock(mu_);
  scripted_[volume_id].push_back(std::move(page));
}

void ChangeFeedRoutes::RequireFullSync(int64_t volume_id) {
  std::lock_guard lock(mu_);
  full_sync_[volume_id] = true;
}

void ChangeFeedRoutes::SetNumbersAsStrings(bool on) {
  std::lock_guard lock(mu_);
  strings_ = on;
}

std::vector<int64_t> ChangeFeedRoutes::AckedCursors(int64_t volume_id) const {
  std::lock_guard lock(mu_);
  auto it = acked_.find(volume_id);
  return it == acked_.end() ? std::vector<int64_t>{} : it->second;
}

int64_t ChangeFeedRoutes::LastSeq(int64_t volume_id) const {
  std::lock_guard lock(mu_);
  auto it = feeds_.find(volume_id);
  return it == feeds_.end() || it->second.empty() ? 0 : it->second.back().updated_seq;
}

base::json ChangeFeedRoutes::Export() const {
  std::lock_guard lock(mu_);
  base::json feeds = base::json::object();
  for (const auto& [volume, changes] : feeds_) {
    base::json list = base::json::array();
    for (const FeedChange& c : changes) {
      base::json j = ChangeJSON(c, false);
      if (!c.size) j.erase("size");
      list.push_back(std::move(j));
    }
    feeds[std::to_string(volume)] = std::move(list);
  }
  base::json acked = base::json::object();
  for (const auto& [volume, seqs] : acked_) acked[std::to_string(volume)] = seqs;
  return {{"feeds", std::move(feeds)}, {"acked", std::move(acked)}};
}

base::Error ChangeFeedRoutes::Import(const base::json& state) {
  if (!state.is_object()) return base::NewError("fake_backend: a change feed state is a JSON object");
  std::map<int64_t, std::vector<FeedChange>> feeds;
  std::map<int64_t, std::vector<int64_t>> acked;
  try {
    const base::json feed_state = state.value("feeds", base::json::object());
    const base::json acked_state = state.value("acked", base::json::object());
    for (const auto& [volume, list] : feed_state.items()) {
      auto& feed = feeds[std::stoll(volume)];
      for (const auto& j : list) {
        FeedChange c;
        c.object_key = j.at("objectKey").get<std::string>();
        c.origin_key = j.value("originKey", "");
        c.origin_volume_id = j.value("originVolumeId", int64_t{0});
        c.event_type = j.value("eventType", 0);
        c.is_deleted = j.value("isDeleted", false);
        c.updated_seq = j.at("updatedSeq").get<int64_t>();
        c.event_time_ms = j.value("eventTimeMs", int64_t{1});
        c.etag = j.value("etag", "");
        c.version_id = j.value("versionId", "");
        if (j.contains("size")) c.size = j["size"].get<int64_t>();
        c.source_device_id = j.value("sourceDeviceId", "");
        feed.push_back(std::move(c));
      }
    }
    for (const auto& [volume, seqs] : acked_state.items()) {
      acked[std::stoll(volume)] = seqs.get<std::vector<int64_t>>();
    }
  } catch (const std::exception& e) {
    return base::Errorf("fake_backend: change feed state: {}", e.what());
  }
  std::lock_guard lock(mu_);
  feeds_ = std::move(feeds);
  acked_ = std::move(acked);
  return nullptr;
}

base::json ChangeFeedRoutes::ChangeJSON(const FeedChange& c, bool strings) const {
  base::json j = {{"objectKey", c.object_key},
                  {"eventType", c.event_type},
                  {"isDeleted", c.is_deleted},
                  {"updatedSeq", Number(strings, c.updated_seq)},
                  {"eventTimeMs", Number(strings, c.event_time_ms)}};
  if (!c.origin_key.empty()) j["originKey"] = c.origin_key;
  if (c.origin_volume_id != 0) j["originVolumeId"] = Number(strings, c.origin_volume_id);
  if (!c.etag.empty()) j["etag"] = c.etag;
  if (!c.version_id.empty()) j["versionId"] = c.version_id;
  if (c.size) j["size"] = Number(strings, *c.size);
  if (!c.source_device_id.empty()) j["sourceDeviceId"] = c.source_device_id;
  return j;
}

base::json ChangeFeedRoutes::Page(const Recorded& req) {
  int64_t volume = FieldInt64(req, "volumeId").value_or(0);
  std::optional<int64_t> after = FieldInt64(req, "afterSeq");
  int64_t limit = FieldInt64(req, "limit").value_or(0);
  std::lock_guard lock(mu_);
  if (auto it = scripted_.find(volume); it != scripted_.end() && !it->second.empty()) {
    base::json page = std::move(it->second.front());
    it->second.pop_front();
    return page;
  }
  const bool strings = strings_ || req.Header("Quon-Js-Conv") == "str";
  int64_t cursor = after.value_or(0);
  base::json states = base::json::array();
  bool more = false;
  for (const FeedChange& c : feeds_[volume]) {
    if (after && c.updated_seq <= *after) continue;
    if (limit > 0 && static_cast<int64_t>(states.size()) >= limit) {
      more = true;
      break;
    }
    states.push_back(ChangeJSON(c, strings));
    cursor = c.updated_seq;
  }
  bool full = full_sync_[volume];
  full_sync_[volume] = false;
  return {{"code", 0},         {"message", "success"}, {"states", std::move(states)},
          {"nextCursor", Number(strings, cursor)}, {"hasMore", more}, {"needFullSync", full}};
}

base::json ChangeFeedRoutes::Ack(const Recorded& req) {
  int64_t volume = FieldInt64(req, "volumeId").value_or(0);
  auto seq = FieldInt64(req, "ackedSeq");
  std::lock_guard lock(mu_);
  if (!seq) return {{"code", 400}, {"message", "ackedSeq required"}};
  acked_[volume].push_back(*seq);
  return {{"code", 0}, {"message", "success"}};
}

}  // namespace fake_backend
