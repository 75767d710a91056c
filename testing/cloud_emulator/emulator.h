// The local cloud emulator: everything orveldrive-core talks to in "full"
// mode, on 127.0.0.1, composed of the fakes of this folder's neighbours:
// the backend gateway (fake_backend: proxy routes, change feed, device
// subscription) with its heartbeat family (fake_heartbeat), and the object
// storage (fake_zorb: signed requests, versioned objects, conditional
// writes, multipart, listings) keeping its bytes in the state folder.
//
// One account with one or more volumes; volume v keeps its objects under
// "p<v>/" of one bucket. What the fakes do not do by themselves the
// emulator joins up:
//   - a change report of the core appends the change to the volume's feed
//     (so another device would see it), and a device delete removes the
//     node's objects from the store and appends their deletes;
//   - WriteFile, MakeFolder, Rename and Delete change the store "as another
//     device" and append the changes a pull of the core expects;
//   - faults (fakehttp rules) are added per service and counted.
// Objects, feeds and acknowledged cursors, the device subscription records,
// the volumes and the ports live in the state folder: a restart on the same
// folder serves them again, at the same addresses (state.json is rewritten after every change, at most
// once a second, and at Stop). Trash entries, quota accounting (a quota is
// only switched to exhausted and back) and the view rules' effects are not
// modelled: a deleted node is gone from the store.
//
//   auto emu = cloud_emulator::Emulator::Start({.state_dir = dir});
//   (*emu)->WriteFile(7, "notes/a.txt", "hello");   // reaches the core's folder
//   auto tree = (*emu)->Tree(7);                     // path -> size, SHA-256
//
// The control interface (control.h) serves the same operations as JSON
// over HTTP on a port of its own.
//
// Thread safety: every member may be used from any thread while requests
// are served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "testing/fake_backend/fake_backend.h"
#include "testing/fake_heartbeat/fake_heartbeat.h"
#include "testing/fake_zorb/fake_zorb.h"

namespace cloud_emulator {

struct VolumeSpec {
  int64_t id = 0;
  std::string name;
};

struct Options {
  // Required: the folder holding the objects and state.json.
  std::string state_dir;
  // The volumes of a fresh state folder (a used one keeps its own).
  std::vector<VolumeSpec> volumes = {{7, "docs"}};
  int64_t account_id = 34;
  // 0: the port of the last run on this state folder, else a free one.
  uint16_t backend_port = 0;
  uint16_t zorb_port = 0;
  uint16_t control_port = 0;
  bool control = true;  // serve the control interface
  // The source device of the emulator's own changes.
  std::string device_id = "emulator-device";
  // Merged over the standard heartbeat policy. By default the idle pull
  // interval is 1 s, so that remote changes arrive quickly.
  base::json policy = base::json::object();
  // Merged over the backend proxy's configuration (its refresh intervals,
  // for one: "discovery_refresh_interval_ms" sets how soon a core sees a
  // volume change).
  base::json proxy_config = base::json::object();
  // The lifetime of the storage credentials the backend issues (0: its
  // default of an hour); see SetCredentialLifetime.
  std::chrono::seconds credential_lifetime{0};
};

// One node of a volume's remote tree.
struct RemoteEntry {
  bool dir = false;
  uint64_t size = 0;
  std::string sha256;  // lower-case hex of the bytes (files)
  std::string etag;
  std::string version_id;
  bool marker = false;  // a directory with an object of its own
  friend bool operator==(const RemoteEntry&, const RemoteEntry&) = default;
};
// Logical path ("a/b.txt") to node; directories are their markers and the
// parents of every key.
using RemoteTree = std::map<std::string, RemoteEntry>;

struct FaultInfo {
  std::string service;  // "zorb" or "backend"
  int index = 0;        // the rule's index in that service's script
  int matched = 0;      // requests it matched so far
};

class ControlServer;

class Emulator {
 public:
  static base::Result<std::unique_ptr<Emulator>> Start(Options options);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Stops serving and writes the state one last time.
  void Stop();
  // Writes state.json now.
  base::Error Save();

  std::string BackendURL() const;
  std::string ZorbURL() const;
  std::string ControlURL() const;  // empty without the control interface
  const std::string& bucket() const { return bucket_; }
  const std::string& state_dir() const { return opt_.state_dir; }
  int64_t account_id() const { return opt_.account_id; }
  std::vector<VolumeSpec> Volumes() const;
  // The object key prefix of a volume's files ("p7/").
  static std::string VolumePrefix(int64_t volume);

  fake_backend::Server& backend() { return heartbeat_->backend(); }
  fake_heartbeat::HeartbeatRoutes& heartbeat() { return heartbeat_->heartbeat(); }
  fake_zorb::Server& zorb() { return *zorb_; }

  // Changes made as another device: the store changes and the volume's feed
  // gets the changes (source device Options::device_id). Paths are logical
  // ("a/b.txt"), without leading or trailing "/".
  base::Result<RemoteEntry> WriteFile(int64_t volume, std::string_view path, std::string data);
  base::Error MakeFolder(int64_t volume, std::string_view path);
  // A file, or a folder with everything below it.
  base::Error Rename(int64_t volume, std::string_view from, std::string_view to);
  base::Error Delete(int64_t volume, std::string_view path);

  base::Result<RemoteTree> Tree(int64_t volume) const;
  // The same without the contents' hashes (sha256 left empty): cheap enough
  // to poll while a large tree is moving.
  base::Result<RemoteTree> Shape(int64_t volume) const;
  base::Result<std::string> ReadFile(int64_t volume, std::string_view path) const;

  // Volume changes of the account: a new volume, or a new name of a known
  // one; the volume's objects and feed stay when it leaves the listing.
  base::Error SetVolume(VolumeSpec volume);
  base::Error RemoveVolume(int64_t volume);
  // A node attribute of a volume's logical path ("readonly" "true", say),
  // listed to the core from its next look at the attributes on.
  void AddNodeAttribute(int64_t volume, std::string path, std::string key, std::string value);
  // The storage quota of a volume: false makes the usage check refuse
  // uploads (the core's writes then fail with 507), true lets them go again.
  void SetUploadAllowed(int64_t volume, bool allowed);
  // The lifetime of the storage credentials issued from now on (0: the
  // backend's default of an hour); the storage refuses a credential past
  // its expiry with 400 "ExpiredToken".
  void SetCredentialLifetime(std::chrono::seconds ttl);
  // The volume's next feed page asks the core for a full resynchronisation
  // ("needFullSync"), as a server does that has lost track of its cursor.
  void RequireFullSync(int64_t volume);
  // Grants or withdraws sync to a device of the account, as its owner does
  // on the web; the core sees it at its next look at the subscription. An
  // error when the emulator has not seen the device.
  base::Error SetDeviceEnabled(const std::string& device_id, bool enabled);
  // Merges a patch (RFC 7396) over the runtime policy that the heartbeat
  // answers from now on.
  base::Error ChangePolicy(const base::json& patch);

  // A fault rule for "zorb" (subject: the object key) or "backend"
  // (subject: the path).
  base::Result<FaultInfo> AddFault(std::string_view service, fakehttp::Rule rule);
  std::vector<FaultInfo> Faults() const;
  void ClearFaults();

 private:
  explicit Emulator(Options options);
  base::Error Load();
  base::Error Serve();
  bool HasVolume(int64_t volume) const;
  fake_backend::FakeVolume FakeVolumeOf(const VolumeSpec& v) const;
  base::Result<std::string> KeyOf(int64_t volume, std::string_view path, bool dir) const;
  // Appends a change to a volume's feed.
  void AppendChange(int64_t volume, fake_backend::FeedChange change);
  void OnChangeEvent(const base::json& event);
  int32_t OnDeviceDelete(const base::json& body);
  // Removes every version of the keys and appends their deletes, children
  // before their folder's marker.
  void RemoveKeys(int64_t volume, std::vector<std::string> keys, const std::string& device);
  std::vector<std::string> KeysUnder(const std::string& prefix) const;
  base::Result<RemoteTree> Listing(int64_t volume, bool hash) const;
  void MarkDirty();
  void SaveLoop();

  Options opt_;
  const std::string bucket_ = "orvel-drive";
  std::unique_ptr<fake_zorb::Server> zorb_;
  std::unique_ptr<fake_heartbeat::Server> heartbeat_;
  std::unique_ptr<ControlServer> control_;
  base::json loaded_feed_;
  base::json loaded_store_;
  base::json loaded_devices_;

  mutable std::mutex ops_mu_;  // one change of the emulator's own at a time

  mutable std::mutex mu_;
  std::vector<VolumeSpec> volumes_;
  std::vector<FaultInfo> faults_;
  base::json policy_;  // guarded by ops_mu_ once serving
  bool dirty_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
  std::condition_variable wake_;
  std::mutex save_mu_;  // one writer of state.json at a time
  std::thread saver_;
};

}  // namespace cloud_emulator
