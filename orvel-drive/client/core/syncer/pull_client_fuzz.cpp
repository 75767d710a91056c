// Fuzz entry point of the page-reply decoder: any input is decoded without a
// crash or a leak, and a page it accepts, written back as a reply, decodes to
// the same page.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "orvel-drive/client/core/syncer/pull_client.h"

namespace orveldrive::syncer {

// A reply body that carries page (numbers as numbers, or as strings).
std::string EncodePullChangesReply(const PullChangesResult& page, bool strings) {
  auto num = [&](int64_t v) { return strings ? base::json(std::to_string(v)) : base::json(v); };
  base::json states = base::json::array();
  for (const ObjectState& s : page.States) {
    base::json j = {{"objectKey", s.ObjectKey},
                    {"originKey", s.OriginKey},
                    {"originVolumeId", num(s.OriginVolumeID)},
                    {"eventType", s.EventType},
                    {"isDeleted", s.IsDeleted},
                    {"updatedSeq", num(s.UpdatedSeq)},
                    {"eventTimeMs", num(s.EventTimeMs)},
                    {"etag", s.ETag},
                    {"versionId", s.VersionID},
                    {"sourceDeviceId", s.SourceDeviceID}};
    j["size"] = s.Size ? num(*s.Size) : base::json(nullptr);
    states.push_back(std::move(j));
  }
  return base::MarshalJSON(base::json{{"code", 0},
                                      {"states", std::move(states)},
                                      {"nextCursor", num(page.NextCursor)},
                                      {"hasMore", page.HasMore},
                                      {"needFullSync", page.NeedFullSync}});
}

}  // namespace orveldrive::syncer

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orveldrive::syncer;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto page = DecodePullChangesReply(input, "L1");
  if (!page.ok()) return 0;
  for (bool strings : {false, true}) {
    auto again = DecodePullChangesReply(EncodePullChangesReply(*page, strings), "L1");
    if (!again.ok() || !(*again == *page)) {
      std::fprintf(stderr, "re-encoded page decodes differently: %.*s\n", static_cast<int>(size), input.data());
      std::abort();
    }
  }
  return 0;
}
