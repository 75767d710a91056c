// The change feed's two operations: one page of a volume's changes after a
// cursor ("/v1/drive/sync/changes/pull_one") and the acknowledgement of a
// cursor ("/v1/drive/sync/cursor/ack").
//
// Each volume has a feed: changes appended in order, each with its
// "updatedSeq" (given, or the last seq + 1). A page request answers the
// changes after "afterSeq" (all without it), at most "limit" of them (all
// when 0 or absent), with "nextCursor" the seq of the last one answered (or
// the cursor asked for when none are left) and "hasMore". Ahead of the feed,
// pages scripted for a volume are answered as they are, in order, one per
// request. Envelopes, HTTP statuses and faults (pauses, stalls, resets) are
// scripted on the host (`Server::Script`, `Server::Fault`).
//
// 64-bit numbers go out as JSON numbers, or as decimal strings when the
// request asks for it ("Quon-Js-Conv: str") or the family is told to.
// Every acknowledged cursor is kept, per volume, in arrival order.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/fake_backend/fake_backend.h"

namespace fake_backend {

inline constexpr std::string_view kPullChangesPath = "/v1/drive/sync/changes/pull_one";
inline constexpr std::string_view kAckCursorPath = "/v1/drive/sync/cursor/ack";

// One change of a feed, as the server states it.
struct FeedChange {
  std::string object_key;
  std::string origin_key;         // empty: not sent
  int64_t origin_volume_id = 0;   // 0: not sent
  int32_t event_type = 0;
  bool is_deleted = false;
  int64_t updated_seq = 0;        // 0: the feed's last seq + 1
  int64_t event_time_ms = 1;
  std::string etag;               // empty: not sent
  std::string version_id;         // empty: not sent
  std::optional<int64_t> size;
  std::string source_device_id;   // empty: not sent
};

class ChangeFeedRoutes {
 public:
  explicit ChangeFeedRoutes(Server&) {}
  void Register(Server& server);

  // Appends a change to the volume's feed; returns its seq.
  int64_t Append(int64_t volume_id, FeedChange change);
  // The next page request of the volume gets page as it is (a whole reply
  // body), ahead of the feed.
  void ScriptPage(int64_t volume_id, base::json page);
  // The next page of the volume from the feed says "needFullSync": true.
  void RequireFullSync(int64_t volume_id);
  // 64-bit numbers as decimal strings in every answer.
  void SetNumbersAsStrings(bool on);

  // The change as a JSON object of the reply.
  base::json ChangeJSON(const FeedChange& c, bool strings) const;

  std::vector<int64_t> AckedCursors(int64_t volume_id) const;
  // The seq of the volume's last change (0 for an empty feed).
  int64_t LastSeq(int64_t volume_id) const;

  // Every feed and every acknowledged cursor as JSON, and back (replacing
  // what the family holds), so that a restarted emulator keeps them.
  base::json Export() const;
  base::Error Import(const base::json& state);

 private:
  base::json Page(const Recorded& req);
  base::json Ack(const Recorded& req);

  mutable std::mutex mu_;
  std::map<int64_t, std::vector<FeedChange>> feeds_;
  std::map<int64_t, std::deque<base::json>> scripted_;
  std::map<int64_t, bool> full_sync_;
  std::map<int64_t, std::vector<int64_t>> acked_;
  bool strings_ = false;
};

}  // namespace fake_backend
