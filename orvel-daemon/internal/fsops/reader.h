// The line-range reader behind Commands::Read: a window of lines of an
// open file and the file's line count, read whole or streamed in chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "orvel-daemon/internal/fsops/fsops.h"

namespace orveldaemon::fsops::internal {

inline constexpr size_t kReadChunkBytes = 128 * 1024;

struct ReadConfig {
  int64_t fast_path_max_bytes;
  int64_t streaming_small_threshold;
  int64_t streaming_small_lines;
  int64_t max_line_bytes;  // 0: no cut
};
ReadConfig EffectiveReadConfig(const ReadTuning& tuning);

// Whether a file of size bytes of which wanted lines are asked for is
// streamed rather than read whole.
bool UseStreaming(const ReadConfig& cfg, int64_t size, int64_t wanted);

struct LineRangeData {
  std::string content;
  int64_t lines = 0;  // lines collected
  int64_t total = 0;  // line feeds plus one
};

// Lines [offset, end) of the file open at fd, read from its start: whole
// (one buffer of at most size bytes) or in kReadChunkBytes chunks to its end.
base::Result<LineRangeData> ReadWhole(const base::Context& ctx, int fd, int64_t size, int64_t offset, int64_t end,
                                      const ReadConfig& cfg);
base::Result<LineRangeData> ReadStreamed(const base::Context& ctx, int fd, int64_t size, int64_t offset, int64_t end,
                                         const ReadConfig& cfg);

// The number of line feeds in [p, p + n).
int64_t CountLineFeeds(const char* p, size_t n);

}  // namespace orveldaemon::fsops::internal
