// The Zstandard codec of the message channel. On the sending side it
// decides whether a message is worth compressing (4 KiB at least, saving
// an eighth at least) and compresses it at level 1; on the receiving side
// it checks that a representation is exactly one Zstandard frame and
// decodes it into exactly the announced number of bytes.
//
// Two counting limiters bound the work across the process: compressions
// in flight and the worst-case bytes they hold, decompressions in flight
// and the decoded bytes they hold. Neither ever makes a caller wait: a
// compression that finds no room sends the message uncompressed, a
// decompression that finds none is refused. Every reservation is handed
// out as a `Reservation`, given back once.
//
// An endpoint (sender or receiver) without a codec sends IDENTITY only and
// refuses ZSTD input.
//
// Large messages (2 MiB and more) are compressed by the library's helper
// threads, 1 MiB a job, while a pooled thread hashes the frame as it comes
// out; the frame is one standard frame with the same window and block
// size. One such compression runs at a time for the process (it owns the
// helpers); others meanwhile run on their calling threads.
//
// Thread safety: one codec serves every thread of the process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-daemon/internal/messagechannel/fragment.h"
#include "orvel-daemon/internal/messagechannel/reservation.h"

namespace orveldaemon::messagechannel {

inline constexpr size_t kCompressionMinMessageBytes = 4096;
inline constexpr uint64_t kCompressionSavingsDivisor = 8;
inline constexpr int64_t kMaxConcurrentCompressionJobs = 8;

struct CompressionConfig {
  int64_t max_message_bytes = 0;
  int64_t max_concurrent_encodes = 0;
  int64_t max_concurrent_decodes = 0;
  uint64_t max_decoded_bytes = 0;
};

// An owned byte buffer allocated once at its final size, never zeroed.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(size_t capacity) : data_(new char[capacity]), capacity_(capacity) {}
  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  void set_size(size_t n) { size_ = n; }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

// The representation a message travels in. For ZSTD the frame lives in
// `buffer` and `reservation` holds the encode reservation until the send
// ends; for IDENTITY `data` is the caller's bytes. `sha256` is the digest
// of `data` when the codec took it while writing the frame.
struct EncodedMessage {
  std::string_view data;
  MessageEncoding encoding = MessageEncoding::kIdentity;
  ByteBuffer buffer;
  Reservation reservation;
  std::optional<base::Sha256Digest> sha256;
};

// Decoded bytes, exactly message_bytes long; the decode reservation stays
// held until `reservation` is released or the value is destroyed.
struct DecodedMessage {
  ByteBuffer buffer;
  Reservation reservation;
  std::string_view bytes() const { return buffer.view(); }
};

// Counts jobs and bytes; grants or refuses at once.
class CompressionLimiter {
 public:
  CompressionLimiter(int64_t max_jobs, uint64_t max_bytes) : max_jobs_(max_jobs), max_bytes_(max_bytes) {}
  bool TryAcquire(uint64_t bytes);
  // Giving back more than was taken stops the process.
  void Release(uint64_t bytes);
  LimiterLoad Load() const;

 private:
  mutable std::mutex mu_;
  const int64_t max_jobs_;
  const uint64_t max_bytes_;
  int64_t jobs_ = 0;
  uint64_t bytes_ = 0;
};

class CompressionCodec {
 public:
  ~CompressionCodec();
  CompressionCodec(const CompressionCodec&) = delete;
  CompressionCodec& operator=(const CompressionCodec&) = delete;

  // Never fails: anything in the way (small or incompressible message, no
  // room, ended context) gives IDENTITY.
  EncodedMessage Encode(const base::Context& ctx, std::string_view raw) const;
  // MESSAGE_DECODE_FAILED, DECODE_CAPACITY_EXCEEDED or the context's error;
  // on error nothing stays reserved.
  base::Result<DecodedMessage> Decode(const base::Context& ctx, std::string_view encoded,
                                      uint64_t message_bytes) const;

  int64_t max_message_bytes() const { return max_message_bytes_; }
  LimiterLoad EncodeLoad() const { return encode_limiter_.Load(); }
  LimiterLoad DecodeLoad() const { return decode_limiter_.Load(); }

 private:
  friend base::Result<std::shared_ptr<CompressionCodec>> NewCompressionCodec(const CompressionConfig& cfg);

 public:
  struct Pools;  // defined in the .cpp

 private:
  CompressionCodec(const CompressionConfig& cfg, uint64_t max_encoded, std::unique_ptr<Pools> pools);

  const int64_t max_message_bytes_;
  const int window_log_max_;
  std::unique_ptr<Pools> pools_;
  mutable CompressionLimiter encode_limiter_;
  mutable CompressionLimiter decode_limiter_;
};

// CONFIG_INVALID for a setting out of range or a failed zstd setup.
base::Result<std::shared_ptr<CompressionCodec>> NewCompressionCodec(const CompressionConfig& cfg);

// As the methods, for an endpoint that may have no codec.
EncodedMessage EncodeRepresentation(const CompressionCodec* codec, const base::Context& ctx, std::string_view raw);
base::Result<DecodedMessage> DecodeRepresentation(const CompressionCodec* codec, const base::Context& ctx,
                                           std::string_view encoded, uint64_t message_bytes);

// The length rules of the two encodings (FRAGMENT_INVALID).
base::Error ValidateEncodingLengths(int32_t encoding, uint64_t total_bytes, uint64_t message_bytes);
// Exactly one Zstandard frame, structurally sound, nothing before or after
// it (MESSAGE_DECODE_FAILED).
base::Error ValidateSingleZSTDFrame(std::string_view encoded);

// Endpoint options: what a sender or receiver is built with.
struct EndpointSettings {
  std::shared_ptr<CompressionCodec> codec;
};
using EndpointOption = std::function<base::Error(EndpointSettings&)>;

EndpointOption WithCompression(std::shared_ptr<CompressionCodec> codec);
// Applies the options in order; refuses a codec smaller than the endpoint.
base::Result<std::shared_ptr<CompressionCodec>> ResolveEndpointOptions(int64_t max_message_bytes,
                                                                        const std::vector<EndpointOption>& options);

}  // namespace orveldaemon::messagechannel
