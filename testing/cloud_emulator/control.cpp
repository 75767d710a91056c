/*
 * Turns HTTP requests on the control port into calls on the Emulator. A request becomes a query
 * map and a JSON body, is matched on its method and whole path, and its result goes back through
 * Done or JSONAnswer, or through Refused on failure. The file route is the exception and answers
 * with raw bytes. The server keeps no state besides its reference to the Emulator, which therefore
 * has to outlive it, and locking is left to the Emulator's own methods.
 */
#include "testing/cloud_emulator/control.h"

#include <chrono>
#include <optional>
#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "testing/cloud_emulator/emulator.h"
#include "testing/fakehttp/url.h"

namespace cloud_emulator {
namespace {

// The newline after the JSON is for people reading the answer in a terminal; JSON parsers skip it.
fakehttp::Response JSONAnswer(const base::json& body, int status = 200) {
  fakehttp::Response res;
  res.status = status;
  res.headers.emplace_back("Content-Type", "application/json");
  res.SetBody(base::MarshalJSON(body) + "\n");
  return res;
}

// The default of 400 blames the request; callers pass 404 for something not found and 500 when a
// save fails.
fakehttp::Response Refused(const base::Error& err, int status = 400) {
  return JSONAnswer({{"error", err.text()}}, status);
}

// A field that must be true or false; nullopt when it is missing or not a
// boolean.
std::optional<bool> Flag(const base::json& body, const char* key) {
  // The type check keeps a quoted "true" or a 1 from counting as a boolean. The caller can then
  // tell a bad field from false, which a plain value() with a default would hide.
  auto it = body.find(key);
  if (it == body.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// A field that must be a whole number of seconds, 0 or more; nullopt when
// it is missing or not one.
std::optional<std::chrono::seconds> Seconds(const base::json& body, const char* key) {
  auto it = body.find(key);
  // The type is tested before the value is read, since get on a string would throw. So 60 gives 60
  // s and 0 is accepted, while 1.5, "60" and -1 give nullopt.
  if (it == body.end() || !it->is_number_integer() || it->get<int64_t>() < 0) return std::nullopt;
  return std::chrono::seconds(it->get<int64_t>());
}

// Called without fields it answers {"ok": true}; the default has to be a JSON object so that "ok"
// can be added to it.
fakehttp::Response Done(base::json fields = base::json::object()) {
  fields["ok"] = true;
  return JSONAnswer(fields);
}

// A missing key gives 0 ms; a value that is not a number throws, and Serve turns that into a 400.
std::chrono::milliseconds Millis(const base::json& j, const char* key) {
  return std::chrono::milliseconds(j.value(key, int64_t{0}));
}

// A fault rule from its JSON form.
fakehttp::Rule RuleOf(const base::json& j) {
  // Fields read under contains() stay as Rule's own constructor left them when the key is missing,
  // so "not given" remains distinct from 0. The others get the default written here: {"status":
  // 503} alone gives pattern ".*", from 1 and times 1.
  fakehttp::Rule r;
  r.method = j.value("method", "");
  r.pattern = j.value("pattern", ".*");
  r.query_param = j.value("query_param", "");
  r.from = j.value("from", 1);
  r.times = j.value("times", 1);
  if (j.contains("status")) r.status = j.value("status", 500);
  r.body = j.value("body", "");
  r.reset_at_once = j.value("reset", false);
  if (j.contains("reset_after")) r.reset_after = j.value("reset_after", uint64_t{0});
  if (j.contains("delay_ms")) r.before_headers = fakehttp::Delay::For(Millis(j, "delay_ms"));
  if (j.contains("after_body_delay_ms")) r.after_body = fakehttp::Delay::For(Millis(j, "after_body_delay_ms"));
  r.slow_chunk = j.value("slow_chunk", size_t{0});
  r.slow_interval = Millis(j, "slow_interval_ms");
  // stall_ms counts only together with stall_after; without stall_after it is ignored.
  if (j.contains("stall_after")) {
    r.stall_after = j.value("stall_after", uint64_t{0});
    r.stall = fakehttp::Delay::For(Millis(j, "stall_ms"));
  }
  return r;
}

}  // namespace

base::Result<std::unique_ptr<ControlServer>> ControlServer::Start(Emulator& emulator, uint16_t port) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<ControlServer> c(new ControlServer(emulator));
  fakehttp::Options o;
  o.port = port;
  // The handler keeps a raw pointer to the object on the heap. It stays valid when the unique_ptr
  // is moved out to the caller.
  ControlServer* self = c.get();
  BASE_TRY(c->http_, fakehttp::Server::Start(std::move(o), [self](fakehttp::Request& r) { return self->Serve(r); }));
  return c;
}

fakehttp::Response ControlServer::Serve(const fakehttp::Request& req) {
  const std::string path(req.path());
  std::map<std::string, std::string> query;
  // A query that cannot be parsed leaves the map empty, and insert keeps the entry already there
  // when a name repeats.
  if (auto q = fakehttp::ParseQuery(req.query())) query.insert(q->begin(), q->end());
  base::json body = base::json::object();
  // The body is parsed before the route is known, so malformed JSON gets 400 even on an unknown
  // path. An empty POST body counts as {}, and the body of a GET is ignored.
  if (req.method == "POST" && !req.body.empty()) {
    auto parsed = base::ParseJSON(req.body);
    if (!parsed.ok() || !parsed->is_object()) return Refused(base::NewError("cloud_emulator: the body is not a JSON object"));
    body = std::move(*parsed);
  }
  // Members of the wrong type are refused like missing ones.
  try {
    // The query wins over the body, so ?volume_id=7 with {"volume_id": 8} means 7. With neither
    // the id is 0, which SetVolume refuses. A non-numeric query value makes stoll throw, which the
    // catch below answers.
    auto volume = [&]() -> int64_t {
      if (auto it = query.find("volume_id"); it != query.end()) return std::stoll(it->second);
      return body.value("volume_id", int64_t{0});
    };
    if (req.method == "GET" && path == "/control/info") {
      base::json volumes = base::json::array();
      for (const VolumeSpec& v : emulator_.Volumes()) {
        volumes.push_back({{"volume_id", v.id}, {"name", v.name}, {"prefix", Emulator::VolumePrefix(v.id)}});
      }
      return JSONAnswer({{"backend_url", emulator_.BackendURL()},
                         {"zorb_url", emulator_.ZorbURL()},
                         {"control_url", emulator_.ControlURL()},
                         {"bucket", emulator_.bucket()},
                         {"account_id", emulator_.account_id()},
                         {"volumes", volumes}});
    }
    if (req.method == "GET" && path == "/control/tree") {
      auto tree = emulator_.Tree(volume());
      if (!tree.ok()) return Refused(tree.error());
      base::json entries = base::json::array();
      for (const auto& [p, e] : *tree) {
        base::json j = {{"path", p}, {"dir", e.dir}};
        // Folders carry just path and dir; size, hash, etag and version belong to file entries.
        if (!e.dir) {
          j["size"] = e.size;
          j["sha256"] = e.sha256;
          j["etag"] = e.etag;
          j["version_id"] = e.version_id;
        }
        entries.push_back(std::move(j));
      }
      return JSONAnswer({{"entries", entries}});
    }
    if (req.method == "GET" && path == "/control/file") {
      // A missing path parameter becomes an empty string, which ReadFile refuses, so it too ends
      // as a 404.
      auto data = emulator_.ReadFile(volume(), query["path"]);
      if (!data.ok()) return Refused(data.error(), 404);
      fakehttp::Response res;
      res.headers.emplace_back("Content-Type", "application/octet-stream");
      res.SetBody(std::move(*data));
      return res;
    }
    if (req.method == "POST" && path == "/control/write") {
      std::string content = body.value("content", "");
      // content_base64 replaces content when both are given; it is the way to send bytes that are
      // not valid JSON text.
      if (body.contains("content_base64")) {
        auto decoded = base::Base64Decode(body.value("content_base64", ""));
        if (!decoded.ok()) return Refused(decoded.error());
        content = std::move(*decoded);
      }
      auto e = emulator_.WriteFile(volume(), body.value("path", ""), std::move(content));
      if (!e.ok()) return Refused(e.error());
      return Done({{"size", e->size}, {"sha256", e->sha256}, {"etag", e->etag}, {"version_id", e->version_id}});
    }
    if (req.method == "POST" && path == "/control/mkdir") {
      // An Error converts to true when it holds a failure, so this branch is the refusal.
      if (base::Error err = emulator_.MakeFolder(volume(), body.value("path", ""))) return Refused(err);
      return Done();
    }
    if (req.method == "POST" && path == "/control/rename") {
      if (base::Error err = emulator_.Rename(volume(), body.value("from", ""), body.value("to", ""))) {
        return Refused(err);
      }
      return Done();
    }
    if (req.method == "POST" && path == "/control/delete") {
      if (base::Error err = emulator_.Delete(volume(), body.value("path", ""))) return Refused(err);
      return Done();
    }
    if (req.method == "POST" && path == "/control/volume") {
      if (base::Error err = emulator_.SetVolume({volume(), body.value("name", "")})) return Refused(err);
      return Done();
    }
    // Paths are compared whole, so /control/volume above does not catch this one.
    if (req.method == "POST" && path == "/control/volume/remove") {
      if (base::Error err = emulator_.RemoveVolume(volume())) return Refused(err);
      return Done();
    }
    if (req.method == "POST" && path == "/control/attribute") {
      emulator_.AddNodeAttribute(volume(), body.value("path", ""), body.value("key", ""), body.value("value", ""));
      return Done();
    }
    if (req.method == "POST" && path == "/control/quota") {
      const std::optional<bool> allowed = Flag(body, "upload_allowed");
      // The flag has no default: guessing one would switch uploads on or off for a request that
      // merely misspelled the key.
      if (!allowed) return Refused(base::NewError("cloud_emulator: a quota change names upload_allowed as true or false"));
      emulator_.SetUploadAllowed(volume(), *allowed);
      return Done();
    }
    if (req.method == "POST" && path == "/control/credentials") {
      const std::optional<std::chrono::seconds> ttl = Seconds(body, "ttl_seconds");
      if (!ttl) {
        return Refused(base::NewError("cloud_emulator: a credential change names ttl_seconds as a whole number of seconds"));
      }
      emulator_.SetCredentialLifetime(*ttl);
      return Done();
    }
    if (req.method == "POST" && path == "/control/full-sync") {
      emulator_.RequireFullSync(volume());
      return Done();
    }
    if (req.method == "POST" && path == "/control/device") {
      const std::optional<bool> enabled = Flag(body, "enabled");
      if (!enabled) return Refused(base::NewError("cloud_emulator: a device change names enabled as true or false"));
      if (base::Error err = emulator_.SetDeviceEnabled(body.value("device_id", ""), *enabled)) {
        return Refused(err);
      }
      return Done();
    }
    if (req.method == "POST" && path == "/control/policy") {
      // The whole body is the patch, with no wrapping member; an empty body is the patch {} and
      // changes no setting.
      if (base::Error err = emulator_.ChangePolicy(body)) return Refused(err);
      return Done();
    }
    if (req.method == "POST" && path == "/control/faults") {
      // The returned index identifies the rule within its service, and GET /control/faults lists
      // it with the same pair.
      auto info = emulator_.AddFault(body.value("service", ""), RuleOf(body));
      if (!info.ok()) return Refused(info.error());
      return Done({{"service", info->service}, {"index", info->index}});
    }
    if (req.method == "GET" && path == "/control/faults") {
      base::json list = base::json::array();
      for (const FaultInfo& f : emulator_.Faults()) {
        list.push_back({{"service", f.service}, {"index", f.index}, {"matched", f.matched}});
      }
      return JSONAnswer({{"faults", list}});
    }
    if (req.method == "POST" && path == "/control/faults/clear") {
      emulator_.ClearFaults();
      return Done();
    }
    if (req.method == "POST" && path == "/control/save") {
      // 500, because a failed write of the state is no mistake in the request.
      if (base::Error err = emulator_.Save()) return Refused(err, 500);
      return Done();
    }
  } catch (const std::exception& e) {
    // Catches what value() throws on a member of the wrong type and what stoll throws on a bad or
    // too large number.
    return Refused(base::Errorf("cloud_emulator: bad request: {}", e.what()));
  }
  // A known path with the wrong method ends here as well: GET /control/save answers 404 with "no
  // route GET /control/save".
  return Refused(base::Errorf("cloud_emulator: no route {} {}", req.method, path), 404);
}

}  // namespace cloud_emulator
