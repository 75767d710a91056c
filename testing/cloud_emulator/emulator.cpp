/*
 * Runs a fake object storage, a fake backend and optionally the control interface as one cloud,
 * with its state kept in a folder. An edit changes the store, then appends a change to the
 * backend's feed, which marks the state dirty so that a saver thread rewrites state.json; events
 * and deletes sent by devices reach the same feed through callbacks. ops_mu_ keeps an edit's
 * several steps together, mu_ guards the volume list, fault list and saver flags, and save_mu_
 * lets one save run at a time. Where both are needed, ops_mu_ is taken before mu_. Start loads the
 * saved state before it serves, and Stop saves once more after the servers have stopped.
 */
#include "testing/cloud_emulator/emulator.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "base/crypto.h"
#include "base/io.h"
#include "base/text.h"
#include "testing/cloud_emulator/control.h"
#include "testing/fake_backend/subscription_routes.h"

namespace cloud_emulator {
namespace {

// Kinds of feed events (the values the core's pull reads).
constexpr int32_t kWritten = 1;
constexpr int32_t kDeleted = 6;
// A move is one change holding both the new key and the old one, not a delete followed by a write.
constexpr int32_t kMoved = 8;
// Refusal of a device delete of a node that is not there.
constexpr int32_t kNodeNotFound = 40440;
// Credentials the storage accepts; the gateway hands them out in a cycle.
constexpr int kCredentials = 64;

// Wall-clock time, since feed times have to keep their meaning across restarts; a steady clock
// would not.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Feeds the blob to the hasher piece by piece instead of loading it as one string. A version
// without data gets the SHA-256 of empty input.
std::string Sha256OfVersion(const fake_zorb::Version& v) {
  base::Sha256Hasher h;
  if (v.blob.data) {
    v.blob.data->Read(0, v.blob.size, [&](std::string_view piece) {
      h.Update(piece);
      return true;
    });
  }
  return base::HexEncode(h.Finish());
}

// A logical path without its leading and trailing slashes; empty, "." and
// ".." segments are refused.
base::Result<std::string> CleanPath(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Reached by "" and also by "/" or "//", which the trimming above reduces to nothing.
  if (path.empty()) return base::NewError("cloud_emulator: a path is required");
  size_t start = 0;
  // Walks the segments between slashes. "/a/b/" was trimmed to "a/b" and passes; "a//b" has an
  // empty middle segment and is refused, as is "a/../b".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") {
      return base::Errorf("cloud_emulator: invalid path {}", base::Quote(path));
    }
    start = end + 1;
  }
  return std::string(path);
}

}  // namespace

// Volume 7 gives "p7/". The closing slash matters when keys are listed by prefix: without it "p7"
// would also match the keys of volume 70.
std::string Emulator::VolumePrefix(int64_t volume) { return "p" + std::to_string(volume) + "/"; }

Emulator::Emulator(Options options) : opt_(std::move(options)) {}

// Stop has to run before the members go: the saver thread uses them, and destroying a thread that
// is still joinable ends the process.
Emulator::~Emulator() { Stop(); }

base::Result<std::unique_ptr<Emulator>> Emulator::Start(Options options) {
  if (options.state_dir.empty()) return base::NewError("cloud_emulator: a state folder is required");
  std::error_code ec;
  // Creates the state folder together with its objects subfolder; folders that already exist are
  // no error.
  std::filesystem::create_directories(options.state_dir + "/objects", ec);
  if (ec) return base::Errorf("cloud_emulator: make {}: {}", options.state_dir, ec.message());
  std::unique_ptr<Emulator> e(new Emulator(std::move(options)));
  // Load comes first because Serve starts the servers on the ports it found and imports the
  // sections it kept. If either fails, the destructor's Stop copes with members that were not
  // created yet.
  BASE_RETURN_IF_ERROR(e->Load());
  BASE_RETURN_IF_ERROR(e->Serve());
  return e;
}

base::Error Emulator::Load() {
  // The volumes from the options are a starting set. Once state.json has a volumes array, that
  // array replaces them, even when it is empty.
  volumes_ = opt_.volumes;
  const std::string path = opt_.state_dir + "/state.json";
  // No state file is the normal first start: the options stand and the loaded sections stay empty.
  if (::access(path.c_str(), F_OK) != 0) return nullptr;
  BASE_TRY(base::json state, fake_backend::ReadStateFile(path));
  if (!state.is_object()) return base::Errorf("cloud_emulator: {} is not a JSON object", path);
  if (auto v = state.find("volumes"); v != state.end() && v->is_array()) {
    volumes_.clear();
    for (const auto& j : *v) volumes_.push_back({j.value("id", int64_t{0}), j.value("name", "")});
  }
  const base::json ports = state.value("ports", base::json::object());
  // Ports go the other way round from volumes: a port given in the options wins, and the saved one
  // fills in for 0. An emulator restarted with port 0 thus asks for its previous port, and URLs
  // handed out earlier keep their meaning.
  if (opt_.backend_port == 0) opt_.backend_port = ports.value("backend", uint16_t{0});
  if (opt_.zorb_port == 0) opt_.zorb_port = ports.value("zorb", uint16_t{0});
  if (opt_.control_port == 0) opt_.control_port = ports.value("control", uint16_t{0});
  // These are kept aside because the servers that import them do not exist until Serve.
  loaded_feed_ = state.value("feed", base::json::object());
  loaded_store_ = state.value("store", base::json::object());
  loaded_devices_ = state.value("devices", base::json::object());
  return nullptr;
}

base::Error Emulator::Serve() {
  fake_zorb::Options zo;
  zo.buckets = {bucket_};
  zo.dir = opt_.state_dir + "/objects";
  zo.http.port = opt_.zorb_port;
  zo.credentials.clear();
  // Numbered from 1 to 64, so the storage knows the full set before the gateway hands out the
  // first one.
  for (int n = 1; n <= kCredentials; ++n) {
    const std::string i = std::to_string(n);
    zo.credentials.push_back({"AKFAKE" + i, "fake-secret-" + i, "fake-session-" + i});
  }
  BASE_TRY(zorb_, fake_zorb::Server::Start(std::move(zo)));
  // An empty section is skipped, as on a first start.
  if (!loaded_store_.empty()) BASE_RETURN_IF_ERROR(zorb_->store().Import(loaded_store_));

  fake_backend::Options bo;
  bo.http.port = opt_.backend_port;
  heartbeat_ = std::make_unique<fake_heartbeat::Server>(std::move(bo));
  fake_backend::Server& backend = heartbeat_->backend();
  if (!loaded_feed_.empty()) BASE_RETURN_IF_ERROR(backend.changefeed().Import(loaded_feed_));
  if (!loaded_devices_.empty()) BASE_RETURN_IF_ERROR(backend.subscription().Import(loaded_devices_));
  // Registered after the import, so that loading saved devices does not mark the state dirty.
  backend.subscription().OnChange([this] { MarkDirty(); });
  if (!opt_.proxy_config.empty()) backend.proxy().SetConfig(opt_.proxy_config);
  if (opt_.credential_lifetime.count() > 0) backend.proxy().SetCredentialLifetime(opt_.credential_lifetime);
  backend.proxy().SetCredentialBucket(bucket_, "");
  // The same constant sized the storage's list above; a longer cycle here would hand out
  // credentials the storage does not know.
  backend.proxy().SetCredentialCycle(kCredentials);
  // Tells the storage when an issued key expires, so both servers agree on its lifetime. The raw
  // pointer requires the storage to outlive the backend's requests, which is why Stop ends the
  // backend first.
  backend.proxy().OnCredentialIssued(
      [zorb = zorb_.get()](const std::string& key, base::Time expires_at) { zorb->SetCredentialExpiry(key, expires_at); });
  for (const VolumeSpec& v : volumes_) backend.proxy().AddVolume(FakeVolumeOf(v));
  // Built in layers: the standard policy, then a pull interval of 1000 ms, then the caller's
  // patch. The patch comes last, so it can override the interval too.
  policy_ = fake_heartbeat::HeartbeatRoutes::StandardPolicy(false);
  policy_["change_log_sync_config"]["idle_pull_interval_ms"] = 1000;
  policy_.merge_patch(opt_.policy);
  heartbeat_->heartbeat().SetPolicy(policy_);
  backend.proxy().OnChangeEvent([this](const base::json& e) { OnChangeEvent(e); });
  backend.proxy().OnDeviceDelete([this](const base::json& b) { return OnDeviceDelete(b); });

  if (opt_.control) {
    // Started after the backend and the storage, because its routes call straight into both.
    BASE_TRY(control_, ControlServer::Start(*this, opt_.control_port));
  }
  // A requested port of 0 is replaced by the one actually bound, so that Save records real ports
  // for the next start.
  opt_.backend_port = backend.port();
  opt_.zorb_port = zorb_->port();
  if (control_) opt_.control_port = control_->port();
  // Saving here means state.json, with its URLs, exists by the time Start returns, and a folder
  // that cannot be written fails the start.
  BASE_RETURN_IF_ERROR(Save());
  // The thread starts after the last step that can fail, so an error return above leaves no thread
  // to join.
  saver_ = std::thread([this] { SaveLoop(); });
  return nullptr;
}

void Emulator::Stop() {
  {
    std::lock_guard lock(mu_);
    // A second call returns at once, so the destructor may follow an explicit Stop.
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
  }
  wake_.notify_all();
  // The saver returns without a save of its own when it sees stopping_; the Save at the end covers
  // what it left.
  if (saver_.joinable()) saver_.join();
  // Servers stop from the outside in: control calls the backend and the storage, and the backend's
  // callbacks use the storage.
  if (control_) control_->Stop();
  if (heartbeat_) heartbeat_->backend().Stop();
  if (zorb_) zorb_->Stop();
  // Save needs both servers, and after a failed Load neither exists. Running it once they have
  // stopped takes in the last requests.
  if (zorb_ && heartbeat_) {
    if (base::Error err = Save()) std::fprintf(stderr, "cloud_emulator: %s\n", err.text().c_str());
  }
}

base::Error Emulator::Save() {
  // The saver thread, the control route and Stop can all ask for a save; the lock keeps two of
  // them from writing state.json at the same time.
  std::lock_guard save(save_mu_);
  BASE_TRY(base::json store, zorb_->store().Export());
  base::json volumes = base::json::array();
  // Volumes() locks mu_, so Save must be called without it.
  for (const VolumeSpec& v : Volumes()) volumes.push_back({{"id", v.id}, {"name", v.name}});
  base::json state = {
      {"volumes", std::move(volumes)},
      {"ports", {{"backend", opt_.backend_port}, {"zorb", opt_.zorb_port}, {"control", opt_.control_port}}},
      {"urls", {{"backend", BackendURL()}, {"zorb", ZorbURL()}, {"control", ControlURL()}}},
      {"feed", heartbeat_->backend().changefeed().Export()},
      {"devices", heartbeat_->backend().subscription().Export()},
      {"store", std::move(store)},
  };
  return fake_backend::WriteStateFile(opt_.state_dir + "/state.json", state);
}

// Takes mu_ itself, so callers release it first, as SetVolume does by closing its inner scope.
void Emulator::MarkDirty() {
  {
    std::lock_guard lock(mu_);
    dirty_ = true;
  }
  wake_.notify_all();
}

void Emulator::SaveLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    // The predicate also covers a change marked before the wait began, whose notification would
    // otherwise be missed.
    wake_.wait(lock, [&] { return stopping_ || dirty_; });
    if (stopping_) return;
    // Changes come in bursts: gather a second's worth into one write.
    wake_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; });
    // Cleared before the save and under the lock: a change arriving while Save runs sets it again
    // and gets another round. Clearing it afterwards would lose that change.
    dirty_ = false;
    // Save locks mu_ through Volumes(), so holding it here would deadlock; it would also block
    // MarkDirty for the length of a disk write.
    lock.unlock();
    if (base::Error err = Save()) std::fprintf(stderr, "cloud_emulator: %s\n", err.text().c_str());
    lock.lock();
  }
}

std::string Emulator::BackendURL() const { return heartbeat_->BaseURL(); }
std::string Emulator::ZorbURL() const { return zorb_->BaseUrl(); }
std::string Emulator::ControlURL() const {
  // An empty string when the control interface is switched off; Save writes it that way too.
  return control_ ? "http://127.0.0.1:" + std::to_string(control_->port()) : std::string();
}

fake_backend::FakeVolume Emulator::FakeVolumeOf(const VolumeSpec& v) const {
  fake_backend::FakeVolume fv;
  fv.volume_id = v.id;
  fv.name = v.name;
  fv.account_id = opt_.account_id;
  // "p7" without the closing slash, unlike VolumePrefix, which gives "p7/"; a change to one needs
  // the same change in the other.
  fv.prefix_path = "p" + std::to_string(v.id);
  fv.zorb_endpoint = zorb_->BaseUrl();
  fv.zorb_region = zorb_->region();
  return fv;
}

base::Error Emulator::SetVolume(VolumeSpec volume) {
  if (volume.id <= 0) return base::Errorf("cloud_emulator: bad volume id {}", volume.id);
  if (volume.name.empty()) return base::NewError("cloud_emulator: a volume needs a name");
  // Held over both the list and the proxy update, so a RemoveVolume running at the same time
  // cannot leave the two disagreeing.
  std::lock_guard op(ops_mu_);
  bool known = false;
  {
    std::lock_guard lock(mu_);
    for (VolumeSpec& v : volumes_) {
      if (v.id == volume.id) {
        v.name = volume.name;
        known = true;
      }
    }
    if (!known) volumes_.push_back(volume);
  }
  fake_backend::ProxyRoutes& proxy = heartbeat_->backend().proxy();
  // A known volume is updated in place. It is added when it is new, or when UpdateVolume returns
  // false.
  if (!known || !proxy.UpdateVolume(FakeVolumeOf(volume))) proxy.AddVolume(FakeVolumeOf(volume));
  MarkDirty();
  return nullptr;
}

// Takes the volume off the list and out of the proxy but leaves its objects in the store. KeyOf
// and Listing refuse the id from then on; as keys derive from the id, adding the same id again
// brings the files back into view.
base::Error Emulator::RemoveVolume(int64_t volume) {
  std::lock_guard op(ops_mu_);
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(volumes_.begin(), volumes_.end(), [&](const VolumeSpec& v) { return v.id == volume; });
    if (it == volumes_.end()) return base::Errorf("cloud_emulator: no volume {}", volume);
    volumes_.erase(it);
  }
  heartbeat_->backend().proxy().RemoveVolume(volume);
  MarkDirty();
  return nullptr;
}

void Emulator::AddNodeAttribute(int64_t volume, std::string path, std::string key, std::string value) {
  heartbeat_->backend().proxy().AddNodeAttribute({volume, std::move(path), std::move(key), std::move(value)});
}

void Emulator::SetUploadAllowed(int64_t volume, bool allowed) {
  heartbeat_->backend().proxy().SetUploadAllowed(volume, allowed);
}

void Emulator::SetCredentialLifetime(std::chrono::seconds ttl) {
  heartbeat_->backend().proxy().SetCredentialLifetime(ttl);
}

void Emulator::RequireFullSync(int64_t volume) { heartbeat_->backend().changefeed().RequireFullSync(volume); }

base::Error Emulator::SetDeviceEnabled(const std::string& device_id, bool enabled) {
  fake_backend::SubscriptionRoutes& routes = heartbeat_->backend().subscription();
  // Works on a copy of the record and writes the whole of it back, so fields other than enabled
  // and the update time carry over.
  std::optional<fake_backend::DeviceRecord> record = routes.Device(device_id);
  if (!record) return base::Errorf("cloud_emulator: no device {}", base::Quote(device_id));
  record->enabled = enabled;
  record->updated_at_ms = base::UnixMillis(base::SystemClock().Now());
  routes.SetDevice(device_id, *record);
  MarkDirty();
  return nullptr;
}

base::Error Emulator::ChangePolicy(const base::json& patch) {
  // Merging a patch that is not an object would replace the entire policy with it.
  if (!patch.is_object()) return base::NewError("cloud_emulator: a policy change is a JSON object");
  std::lock_guard op(ops_mu_);
  // A merge patch touches just what it names: {"change_log_sync_config": {"idle_pull_interval_ms":
  // 50}} leaves the other settings alone, and a null removes a member. ops_mu_ guards policy_
  // here.
  policy_.merge_patch(patch);
  heartbeat_->heartbeat().SetPolicy(policy_);
  return nullptr;
}

std::vector<VolumeSpec> Emulator::Volumes() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so callers can loop over it without holding mu_.
  return volumes_;
}

bool Emulator::HasVolume(int64_t volume) const {
  std::lock_guard lock(mu_);
  return std::any_of(volumes_.begin(), volumes_.end(), [&](const VolumeSpec& v) { return v.id == volume; });
}

// Maps a volume and a logical path to a storage key: volume 7 with "/docs/a.txt" gives
// "p7/docs/a.txt". With dir set, "docs" gives "p7/docs/", the key of a folder's marker object.
base::Result<std::string> Emulator::KeyOf(int64_t volume, std::string_view path, bool dir) const {
  if (!HasVolume(volume)) return base::Errorf("cloud_emulator: no volume {}", volume);
  BASE_TRY(std::string clean, CleanPath(path));
  return VolumePrefix(volume) + clean + (dir ? "/" : "");
}

void Emulator::AppendChange(int64_t volume, fake_backend::FeedChange change) {
  // A time of 1 or less counts as not set and is replaced by the current time.
  if (change.event_time_ms <= 1) change.event_time_ms = NowMs();
  heartbeat_->backend().changefeed().Append(volume, std::move(change));
  MarkDirty();
}

// Callers pass a prefix that ends in a slash, so that "p7/docs/" does not match "p7/docs2/x". The
// keys are copied out, which lets callers change the store while they go through them.
std::vector<std::string> Emulator::KeysUnder(const std::string& prefix) const {
  std::vector<std::string> keys;
  for (const auto& [key, v] : zorb_->store().KeysAfter(bucket_, "", prefix)) keys.push_back(key);
  return keys;
}

void Emulator::RemoveKeys(int64_t volume, std::vector<std::string> keys, const std::string& device) {
  // Deepest first, so that a folder's marker goes after what it held.
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    // Files come before markers, then longer keys before shorter ones. A nested key is longer than
    // its parent's marker, so the order is "p7/a/b/x", "p7/a/b/", "p7/a/". The final comparison by
    // text makes the order of equal lengths repeatable.
    const bool da = a.ends_with('/'), db = b.ends_with('/');
    if (da != db) return !da;
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  for (const std::string& key : keys) {
    // A key for which Delete returns 0 gets no feed change.
    if (zorb_->store().Delete(bucket_, key, "") == 0) continue;
    AppendChange(volume, {.object_key = key, .event_type = kDeleted, .is_deleted = true, .source_device_id = device});
  }
}

// Translates an event reported to the backend into a feed change without touching the store.
// Events that are not objects or have no usable volume id are dropped silently.
void Emulator::OnChangeEvent(const base::json& e) {
  if (!e.is_object()) return;
  auto volume = base::Int64FromJSON(e.value("volumeId", base::json(0)));
  if (!volume.ok() || *volume == 0) return;
  fake_backend::FeedChange c;
  c.object_key = e.value("objectKey", "");
  c.origin_key = e.value("originKey", "");
  if (auto ov = base::Int64FromJSON(e.value("originVolumeId", base::json(0))); ov.ok()) c.origin_volume_id = *ov;
  c.event_type = e.value("eventType", kWritten);
  // A missing time reads as 0, which AppendChange then replaces with the current time.
  if (auto t = base::Int64FromJSON(e.value("eventTimeMs", base::json(0))); t.ok()) c.event_time_ms = *t;
  c.etag = e.value("etag", "");
  c.version_id = e.value("versionId", "");
  if (auto s = base::Int64FromJSON(e.value("size", base::json(0))); s.ok()) c.size = *s;
  c.source_device_id = e.value("sourceDeviceId", "");
  AppendChange(*volume, std::move(c));
}

// Takes a full storage key rather than a logical path. A key ending in a slash deletes whatever
// lies under it, another key just that object. The result is 0, or kNodeNotFound when there was
// nothing to delete.
int32_t Emulator::OnDeviceDelete(const base::json& b) {
  auto volume = base::Int64FromJSON(b.value("volume_id", base::json(0)));
  const std::string key = b.value("object_key", "");
  const std::string device = b.value("device_id", "");
  if (!volume.ok() || key.empty()) return kNodeNotFound;
  std::lock_guard ops(ops_mu_);
  std::vector<std::string> keys;
  if (key.ends_with('/')) {
    keys = KeysUnder(key);
  } else if (zorb_->store().Get(bucket_, key)) {
    keys.push_back(key);
  }
  if (keys.empty()) return kNodeNotFound;
  // The calling device is recorded as the source, whereas Delete records the emulator's own device
  // id.
  RemoveKeys(*volume, std::move(keys), device);
  return 0;
}

base::Result<RemoteEntry> Emulator::WriteFile(int64_t volume, std::string_view path, std::string data) {
  BASE_TRY(std::string key, KeyOf(volume, path, false));
  std::lock_guard ops(ops_mu_);
  // Read before the next line moves the data away.
  const int64_t size = static_cast<int64_t>(data.size());
  BASE_TRY(auto v, zorb_->Seed(bucket_, key, std::move(data)));
  AppendChange(volume, {.object_key = key,
                        .event_type = kWritten,
                        .etag = v->etag,
                        .version_id = v->id,
                        .size = size,
                        .source_device_id = opt_.device_id});
  return RemoteEntry{false, v->blob.size, Sha256OfVersion(*v), v->etag, v->id};
}

base::Error Emulator::MakeFolder(int64_t volume, std::string_view path) {
  BASE_TRY(std::string key, KeyOf(volume, path, true));
  std::lock_guard ops(ops_mu_);
  // An existing marker makes this a success with no feed change, so repeating the call is
  // harmless. A folder that exists merely through its files has no marker yet and gets one.
  if (zorb_->store().Get(bucket_, key)) return nullptr;
  BASE_TRY(auto v, zorb_->Seed(bucket_, key, ""));
  AppendChange(volume, {.object_key = key,
                        .event_type = kWritten,
                        .etag = v->etag,
                        .version_id = v->id,
                        .size = 0,
                        .source_device_id = opt_.device_id});
  return nullptr;
}

base::Error Emulator::Rename(int64_t volume, std::string_view from, std::string_view to) {
  BASE_TRY(std::string from_key, KeyOf(volume, from, false));
  BASE_TRY(std::string to_key, KeyOf(volume, to, false));
  if (from_key == to_key) return base::NewError("cloud_emulator: a rename needs two different paths");
  // The added slash limits this to real nesting: "a" to "a/b" is refused, while "a" to "ab" is
  // allowed.
  if (to_key.starts_with(from_key + "/")) return base::NewError("cloud_emulator: a folder cannot move into itself");
  std::lock_guard ops(ops_mu_);
  // The moves are listed in full before the first one runs, because the loop below changes the
  // very keys being listed.
  std::vector<std::pair<std::string, std::string>> moves;
  if (zorb_->store().Get(bucket_, from_key)) {
    moves.emplace_back(from_key, to_key);
  } else {
    for (const std::string& key : KeysUnder(from_key + "/")) {
      // from_key has no closing slash, so the rest of the key begins with one: moving "p7/a" to
      // "p7/b" turns "p7/a/x" into "p7/b" + "/x". The marker "p7/a/" becomes "p7/b/" in the same
      // way.
      moves.emplace_back(key, to_key + key.substr(from_key.size()));
    }
  }
  if (moves.empty()) return base::Errorf("cloud_emulator: nothing at {}", base::Quote(from));
  // The target counts as taken when it is a file or when something lies under it as a folder; a
  // rename does not merge folders.
  if (zorb_->store().Get(bucket_, to_key) || !KeysUnder(to_key + "/").empty()) {
    return base::Errorf("cloud_emulator: {} exists", base::Quote(to));
  }
  for (const auto& [src, dst] : moves) {
    auto current = zorb_->store().Get(bucket_, src);
    // ops_mu_ does not lock the store itself, so a listed key may be gone by now.
    if (!current) continue;
    // The new object reuses the blob, attributes and etag of the old one. It is put before the
    // source is deleted, so a refused Put leaves that source in place.
    auto v = zorb_->store().Put(bucket_, dst, current->blob, current->attrs, current->etag, {},
                                std::chrono::system_clock::now());
    if (!v) return base::Errorf("cloud_emulator: copy to {} refused", base::Quote(dst));
    zorb_->store().Delete(bucket_, src, "");
    AppendChange(volume, {.object_key = dst,
                          .origin_key = src,
                          .origin_volume_id = volume,
                          .event_type = kMoved,
                          .etag = (*v)->etag,
                          .version_id = (*v)->id,
                          .size = static_cast<int64_t>((*v)->blob.size),
                          .source_device_id = opt_.device_id});
  }
  return nullptr;
}

base::Error Emulator::Delete(int64_t volume, std::string_view path) {
  BASE_TRY(std::string key, KeyOf(volume, path, false));
  std::lock_guard ops(ops_mu_);
  std::vector<std::string> keys;
  if (zorb_->store().Get(bucket_, key)) keys.push_back(key);
  // The key has no closing slash, so a file is found by the exact lookup above, and a folder's
  // marker and contents by this prefix.
  for (std::string& k : KeysUnder(key + "/")) keys.push_back(std::move(k));
  if (keys.empty()) return base::Errorf("cloud_emulator: nothing at {}", base::Quote(path));
  RemoveKeys(volume, std::move(keys), opt_.device_id);
  return nullptr;
}

base::Result<RemoteTree> Emulator::Tree(int64_t volume) const { return Listing(volume, true); }

// The same listing without hashes, which spares reading the content of every file.
base::Result<RemoteTree> Emulator::Shape(int64_t volume) const { return Listing(volume, false); }

base::Result<RemoteTree> Emulator::Listing(int64_t volume, bool hash) const {
  if (!HasVolume(volume)) return base::Errorf("cloud_emulator: no volume {}", volume);
  const std::string prefix = VolumePrefix(volume);
  RemoteTree tree;
  for (const auto& [key, v] : zorb_->store().KeysAfter(bucket_, "", prefix)) {
    std::string rel = key.substr(prefix.size());
    const bool dir = rel.ends_with('/');
    if (dir) rel.pop_back();
    // The volume's own root key "p7/" leaves an empty name and is not an entry.
    if (rel.empty()) continue;
    // Adds the parent folders that a key implies: "a/b/x.txt" yields "a" and "a/b". try_emplace
    // leaves an existing entry alone, so a folder already recorded with its marker keeps that
    // flag.
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
      tree.try_emplace(rel.substr(0, slash), RemoteEntry{.dir = true});
    }
    if (dir) {
      // Plain assignment, so a folder first added as an implied parent gains its marker flag
      // whichever key is listed first.
      tree[rel] = RemoteEntry{.dir = true, .marker = true};
    } else {
      tree[rel] = RemoteEntry{false, v->blob.size, hash ? Sha256OfVersion(*v) : "", v->etag, v->id};
    }
  }
  return tree;
}

base::Result<std::string> Emulator::ReadFile(int64_t volume, std::string_view path) const {
  // CleanPath strips closing slashes, so "docs/" looks up "p7/docs" and does not return the
  // folder's marker.
  BASE_TRY(std::string key, KeyOf(volume, path, false));
  auto v = zorb_->store().Get(bucket_, key);
  if (!v) return base::Errorf("cloud_emulator: nothing at {}", base::Quote(path));
  return fake_zorb::Server::Content(*v);
}

base::Result<FaultInfo> Emulator::AddFault(std::string_view service, fakehttp::Rule rule) {
  int index = -1;
  if (service == "zorb") {
    index = zorb_->faults().Add(std::move(rule));
  } else if (service == "backend") {
    index = heartbeat_->backend().http().faults().Add(std::move(rule));
  } else {
    return base::Errorf("cloud_emulator: unknown service {} (zorb or backend)", base::Quote(service));
  }
  // A negative index is how Add reports a pattern it could not compile; nothing is recorded then.
  if (index < 0) return base::NewError("cloud_emulator: the fault's pattern is not a valid RE2 expression");
  // Each service numbers its own rules, so an index means something only together with the service
  // name. The count starts at 0 here and is filled in by Faults.
  FaultInfo info{std::string(service), index, 0};
  std::lock_guard lock(mu_);
  faults_.push_back(info);
  return info;
}

std::vector<FaultInfo> Emulator::Faults() const {
  std::vector<FaultInfo> out;
  {
    std::lock_guard lock(mu_);
    out = faults_;
  }
  // The counts are fetched from the services after mu_ is released, on the copied list.
  for (FaultInfo& f : out) {
    // AddFault lets in just two service names, so whatever is not "zorb" is the backend.
    f.matched = f.service == "zorb" ? zorb_->faults().Matched(f.index)
                                    : heartbeat_->backend().http().faults().Matched(f.index);
  }
  return out;
}

void Emulator::ClearFaults() {
  zorb_->faults().Clear();
  heartbeat_->backend().http().faults().Clear();
  std::lock_guard lock(mu_);
  // The recorded indexes refer to rules that were just cleared, so the list has to go with them.
  faults_.clear();
}

}  // namespace cloud_emulator
