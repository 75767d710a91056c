// Object fetchers for tests of the download chain and the applier, and
// parts of the future local cloud emulator's object storage.
//
// MemoryFetcher serves objects held in memory, with scripted announced
// lengths (a length the body then breaks, or none at all), small reads,
// bodies that stall until released and failures per path. HttpFetcher
// fetches over HTTP with libcurl from a URL chosen per object (the loopback
// servers in testing/), streaming the body as it arrives: a 404 answer is
// ErrObjectNotFound, closing the body ends the transfer at once.
//
// Thread safety: both fetchers and their bodies are safe for concurrent use.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "orvel-drive/client/core/applier/download.h"

namespace fake_objects {

// How many bodies a fetcher handed out and how many of them were closed.
struct BodyStats {
  int opened = 0;
  int closed = 0;
};

inline constexpr int64_t kAnnounceContent = -2;

struct MemoryObject {
  std::string content;
  // The content length the storage announces: kAnnounceContent (the
  // content's own), -1 (none) or a given number.
  int64_t announced = kAnnounceContent;
  std::string etag = "etag-1";
  std::string version = "v1";
  size_t chunk = SIZE_MAX;  // at most this many bytes per read
  bool stall = false;       // the first read waits for Release or Close
};

class MemoryFetcher final : public orveldrive::applier::ObjectFetcher {
 public:
  MemoryFetcher();
  void Put(const std::string& logical_path, MemoryObject obj);
  // Fetches of the path fail with err (ErrObjectNotFound, a network error...).
  void Fail(const std::string& logical_path, base::Error err);
  // Lets stalled bodies go on.
  void Release();
  // Waits (bounded) until n bodies are stalled in a read.
  bool WaitStalled(int n, std::chrono::milliseconds limit);
  BodyStats Stats() const;
  int Fetches(const std::string& logical_path) const;

  base::Result<orveldrive::applier::FetchResult> Fetch(const base::Context& ctx,
                                                       const orveldrive::applier::FetchSpec& spec) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class HttpFetcher final : public orveldrive::applier::ObjectFetcher {
 public:
  using UrlFunc = std::function<std::string(const orveldrive::applier::FetchSpec&)>;
  explicit HttpFetcher(UrlFunc url_for);
  BodyStats Stats() const;

  base::Result<orveldrive::applier::FetchResult> Fetch(const base::Context& ctx,
                                                       const orveldrive::applier::FetchSpec& spec) override;

  struct Counters;

 private:
  UrlFunc url_for_;
  std::shared_ptr<Counters> counters_;
};

}  // namespace fake_objects
