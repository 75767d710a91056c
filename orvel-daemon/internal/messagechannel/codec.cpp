/*
 * Turns messages into single ZSTD frames and back, within fixed bounds on memory and concurrent
 * work. Encoding is optional: when a message is small, capacity is taken, compression fails or the
 * saving is too slight, Encode hands back the raw bytes marked as identity. Decoding is strict: it
 * checks the claimed size, reserves capacity, walks the frame's blocks and checks the window
 * before it allocates the output. Both directions borrow library contexts from a shared pool and
 * attach the capacity they reserved to the result. The functions at the end check the lengths and
 * settings that go with a message.
 */
#include "orvel-daemon/internal/messagechannel/codec.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include "base/task.h"
#include "orvel-daemon/internal/messagechannel/errors.h"

namespace orveldaemon::messagechannel {

namespace {

// Level 1 favours speed over ratio.
constexpr int kCompressionLevel = 1;
// A window of 2^22 bytes, 4 MiB.
constexpr int kCompressionWindowLog = 22;
// The share of each helper thread of the one parallel compression.
constexpr int kParallelJobBytes = 1 << 20;
// From 2 MiB up a message fills at least two jobs; below that the helpers would have nothing to
// share.
constexpr size_t kParallelMinBytes = 2 * kParallelJobBytes;

// The helper threads: one per core this process may run on, at least 3
// (the sender and the hash of the frame mostly wait on them), at most 8.
int ParallelWorkers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask respects a process confined to some of the machine's cores. If the call
  // fails, hardware_concurrency stands in, and its possible answer of 0 is lifted to 3 by the
  // clamp. So 2 cores give 3 helpers, 6 give 6 and 64 give 8.
  const int cores = sched_getaffinity(0, sizeof(set), &set) == 0
                        ? CPU_COUNT(&set)
                        : static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores, 3, 8);
}

base::Error ZstdError(size_t rc) { return base::NewError(ZSTD_getErrorName(rc)); }

// The largest window log whose window fits in max_bytes.
int WindowLogFor(int64_t max_bytes) {
  // For 10 MiB the loop stops at 23, since 2^23 is 8 MiB and 2^24 would be 16 MiB. The bound of 62
  // keeps the shift within int64_t.
  int log = 0;
  while (log < 62 && (int64_t{1} << (log + 1)) <= max_bytes) ++log;
  return log;
}

// For bookkeeping that has already gone wrong: carrying on would leave the limits meaningless, so
// the process ends instead of returning an error.
[[noreturn]] void BrokenInvariant(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Least significant byte first: the bytes 01 02 03 give 0x030201.
uint32_t Le24(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16; }

// Hashes a frame on a pooled thread while it is being written: the writer
// tells how far it has got, the hasher follows. Destroyed unfinished, it
// stops and waits for the hasher to let go of the frame.
class FrameHasher {
 public:
  // Only the pointer is kept, so the frame's memory must neither move nor be freed while the
  // hasher lives. The state is shared with the task because the task may still be leaving its last
  // Fire when the owner wakes and lets go.
  explicit FrameHasher(const char* frame) : st_(std::make_shared<State>(frame)) {
    base::GoRecovering(
        [st = st_] {
          st->Run();
          st->finished.Fire();
        },
        [st = st_](const base::PanicInfo&) {
          // Set before finished fires, so whoever has waited for that signal can read the plain
          // flag.
          st->failed = true;
          st->finished.Fire();
        });
  }
  ~FrameHasher() {
    if (st_->finished.Fired()) return;
    // The flag goes up before the wake-up; the other way round the hasher could wake, see no stop
    // and sleep again, and the wait below would not end.
    st_->stop.store(true);
    st_->wake.Notify();
    (void)st_->finished.Wait(base::Context::Background());
  }
  FrameHasher(const FrameHasher&) = delete;
  FrameHasher& operator=(const FrameHasher&) = delete;

  // The frame's first n bytes are written.
  void Wrote(size_t n) {
    // The release store pairs with the acquire load in Run, so a hasher that sees n also sees the
    // n bytes written before it. n is the total so far, not the size of the latest piece.
    st_->written.store(n, std::memory_order_release);
    st_->wake.Notify();
  }
  // After the last Wrote: the digest of what was written (none if the
  // hasher crashed).
  std::optional<base::Sha256Digest> Finish() {
    st_->last.store(true, std::memory_order_release);
    st_->wake.Notify();
    (void)st_->finished.Wait(base::Context::Background());
    if (st_->failed) return std::nullopt;
    return st_->digest;
  }

 private:
  struct State {
    explicit State(const char* f) : frame(f) {}
    void Run() {
      size_t hashed = 0;
      for (;;) {
        if (stop.load()) return;
        // The flag must be read before the count. Read the other way round, the hasher could see
        // 100 bytes, then miss a Wrote(150) and still see the flag, and finish a digest that lacks
        // the last 50.
        const bool last_seen = last.load(std::memory_order_acquire);
        const size_t upto = written.load(std::memory_order_acquire);
        // Progress reports may run together: after Wrote(1000) and Wrote(2500) the hasher may take
        // 2500 bytes at once, or 1000 and then 1500. The digest is the same.
        if (upto > hashed) {
          hasher.Update(std::string_view(frame + hashed, upto - hashed));
          hashed = upto;
        } else if (last_seen) {
          // Reached only when the flag was seen and nothing is left to hash.
          digest = hasher.Finish();
          return;
        } else {
          (void)wake.Wait(base::Context::Background());
        }
      }
    }

    const char* const frame;
    std::atomic<size_t> written{0};
    std::atomic<bool> last{false};
    std::atomic<bool> stop{false};
    base::WakeSignal wake;
    base::DoneSignal finished;
    base::Sha256Hasher hasher;
    // Neither this nor failed is atomic; the task writes them before finished fires and the owner
    // reads them after waiting for it.
    base::Sha256Digest digest{};
    bool failed = false;
  };
  std::shared_ptr<State> st_;
};

// Compresses raw into frame on the context's helper threads while a
// pooled thread hashes what they have finished. 0 when compression fails
// or the frame grows past `limit` (it would not pay), the frame then left
// unfinished.
size_t CompressParallel(ZSTD_CCtx* c, std::string_view raw, ByteBuffer& frame, size_t limit,
                        std::optional<base::Sha256Digest>* digest) {
  // The content size goes into the header, as a one-shot compression writes it.
  ZSTD_CCtx_setPledgedSrcSize(c, raw.size());
  ZSTD_inBuffer in{raw.data(), raw.size(), 0};
  ZSTD_outBuffer out{frame.data(), frame.capacity(), 0};
  // Every early return below destroys the hasher, which waits for its task, so the caller can free
  // the frame straight afterwards.
  FrameHasher hasher(frame.data());
  for (;;) {
    // Ending the frame in the first call would compress it in one
    // blocking call; the input goes in first.
    const ZSTD_EndDirective op = in.pos < in.size ? ZSTD_e_continue : ZSTD_e_end;
    // Only with ZSTD_e_end does a result of 0 mean that the frame is complete; with
    // ZSTD_e_continue the value is a hint, which is why the loop's exit tests both.
    const size_t left = ZSTD_compressStream2(c, &out, &in, op);
    // Checking the limit on each pass stops a message that compresses badly early on, instead of
    // after all of it. A frame of exactly limit bytes is accepted.
    if (ZSTD_isError(left) || out.pos > limit) return 0;
    // Comes before the exit test, so the final bytes are reported before Finish is called.
    hasher.Wrote(out.pos);
    if (op == ZSTD_e_end && left == 0) break;
  }
  *digest = hasher.Finish();
  return out.pos;
}

}  // namespace

// Compression and decompression contexts, reused. The limiters bound how
// many are in use at once, so each pool holds at most that many; beside
// them one context with helper threads, made when first wanted.
struct CompressionCodec::Pools {
  // Guards the two lists and the parallel fields. A context that has been taken belongs to its
  // taker alone and is used without the lock.
  std::mutex mu;
  std::vector<ZSTD_CCtx*> cctx;
  std::vector<ZSTD_DCtx*> dctx;
  ZSTD_CCtx* parallel = nullptr;
  bool parallel_taken = false;
  bool parallel_unavailable = false;  // a library without threads
  int window_log_max = 0;

  // Contexts on loan are not in the lists, so no Encode or Decode may still be running when the
  // codec goes. Freeing a null parallel context does nothing.
  ~Pools() {
    for (ZSTD_CCtx* c : cctx) ZSTD_freeCCtx(c);
    for (ZSTD_DCtx* d : dctx) ZSTD_freeDCtx(d);
    ZSTD_freeCCtx(parallel);
  }

  static base::Result<ZSTD_CCtx*> NewCCtx() {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    if (c == nullptr) return base::NewError("out of memory");
    // Frames carry their content size but no checksum.
    for (auto [param, value] : {std::pair{ZSTD_c_compressionLevel, kCompressionLevel},
                                std::pair{ZSTD_c_windowLog, kCompressionWindowLog},
                                std::pair{ZSTD_c_checksumFlag, 0}, std::pair{ZSTD_c_contentSizeFlag, 1}}) {
      size_t rc = ZSTD_CCtx_setParameter(c, param, value);
      if (ZSTD_isError(rc)) {
        ZSTD_freeCCtx(c);
        return ZstdError(rc);
      }
    }
    return c;
  }

  base::Result<ZSTD_DCtx*> NewDCtx() const {
    ZSTD_DCtx* d = ZSTD_createDCtx();
    if (d == nullptr) return base::NewError("out of memory");
    size_t rc = ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, window_log_max);
    if (ZSTD_isError(rc)) {
      ZSTD_freeDCtx(d);
      return ZstdError(rc);
    }
    return d;
  }

  ZSTD_CCtx* TakeCCtx() {
    {
      std::lock_guard lock(mu);
      if (!cctx.empty()) {
        ZSTD_CCtx* c = cctx.back();
        cctx.pop_back();
        return c;
      }
    }
    // Made outside the lock, so other threads can take and return contexts meanwhile. Failure is
    // reported as null.
    auto c = NewCCtx();
    return c.ok() ? *c : nullptr;
  }
  void PutCCtx(ZSTD_CCtx* c) {
    std::lock_guard lock(mu);
    cctx.push_back(c);
  }
  // The parallel context, or null while another compression has it.
  ZSTD_CCtx* TakeParallel() {
    std::lock_guard lock(mu);
    // Null sends Encode down the single-threaded path; it never waits for the parallel context.
    if (parallel_taken || parallel_unavailable) return nullptr;
    if (parallel == nullptr) {
      // Made under the lock, unlike the pooled ones, so that two callers can't both make one.
      // Running out of memory here sets no flag, so a later message tries again, whereas a refused
      // parameter rules the parallel path out for good.
      auto c = NewCCtx();
      if (!c.ok()) return nullptr;
      for (auto [param, value] :
           {std::pair{ZSTD_c_nbWorkers, ParallelWorkers()}, std::pair{ZSTD_c_jobSize, kParallelJobBytes}}) {
        if (ZSTD_isError(ZSTD_CCtx_setParameter(*c, param, value))) {
          ZSTD_freeCCtx(*c);
          parallel_unavailable = true;
          return nullptr;
        }
      }
      parallel = *c;
    }
    parallel_taken = true;
    return parallel;
  }
  // A compression cut off midway leaves the context unfit for another
  // frame: reset and reused, the library can hand its helpers a job that
  // was waiting to be queued and whose description the reset cleared. It
  // is freed instead, which lets its helpers finish first, and made anew
  // when next wanted.
  void PutParallel(ZSTD_CCtx* c, bool finished) {
    // Freeing waits for the helper threads, so it is done before the lock is taken. Until
    // parallel_taken is cleared below, TakeParallel returns before it looks at the old pointer.
    if (!finished) ZSTD_freeCCtx(c);
    std::lock_guard lock(mu);
    if (!finished) parallel = nullptr;
    parallel_taken = false;
  }
  ZSTD_DCtx* TakeDCtx() {
    {
      std::lock_guard lock(mu);
      if (!dctx.empty()) {
        ZSTD_DCtx* d = dctx.back();
        dctx.pop_back();
        return d;
      }
    }
    auto d = NewDCtx();
    return d.ok() ? *d : nullptr;
  }
  void PutDCtx(ZSTD_DCtx* d) {
    std::lock_guard lock(mu);
    dctx.push_back(d);
  }
};

// Takes one job and its bytes together or nothing at all, and doesn't wait.
bool CompressionLimiter::TryAcquire(uint64_t bytes) {
  std::lock_guard lock(mu_);
  if (jobs_ >= max_jobs_) return false;
  // Written as a subtraction because bytes_ + bytes could wrap around. With a maximum of 100 and
  // 70 held, 30 is granted and 31 refused; the first test keeps the subtraction from going below
  // zero.
  if (bytes > max_bytes_ || bytes_ > max_bytes_ - bytes) return false;
  ++jobs_;
  bytes_ += bytes;
  return true;
}

void CompressionLimiter::Release(uint64_t bytes) {
  std::lock_guard lock(mu_);
  // A release must give back the same byte count that was acquired, or the remaining total is
  // wrong.
  if (jobs_ <= 0 || bytes > bytes_) BrokenInvariant("messagechannel: compressionLimiter released more than acquired");
  --jobs_;
  bytes_ -= bytes;
}

LimiterLoad CompressionLimiter::Load() const {
  std::lock_guard lock(mu_);
  return {jobs_, bytes_};
}

base::Result<std::shared_ptr<CompressionCodec>> NewCompressionCodec(const CompressionConfig& cfg) {
  if (cfg.max_message_bytes <= 0) {
    return Errorf(kConfigInvalid, "compression MaxMessageBytes must be positive, got {}", cfg.max_message_bytes);
  }
  auto check_jobs = [](const char* name, int64_t n) -> base::Error {
    if (n <= 0) return Errorf(kConfigInvalid, "compression {} must be positive, got {}", name, n);
    if (n > kMaxConcurrentCompressionJobs) {
      return Errorf(kConfigInvalid, "compression {} {} exceeds hard limit {}", name, n, kMaxConcurrentCompressionJobs);
    }
    return {};
  };
  if (base::Error err = check_jobs("MaxConcurrentEncodes", cfg.max_concurrent_encodes)) return err;
  if (base::Error err = check_jobs("MaxConcurrentDecodes", cfg.max_concurrent_decodes)) return err;
  // With a smaller budget a message of the largest permitted size could never be decoded, even
  // with nothing else running.
  if (cfg.max_decoded_bytes < static_cast<uint64_t>(cfg.max_message_bytes)) {
    return Errorf(kConfigInvalid, "compression MaxDecodedBytes {} is below MaxMessageBytes {}", cfg.max_decoded_bytes,
                  cfg.max_message_bytes);
  }
  auto pools = std::make_unique<CompressionCodec::Pools>();
  pools->window_log_max = std::min(WindowLogFor(cfg.max_message_bytes), int{ZSTD_WINDOWLOG_MAX});
  // Making one context of each kind now turns a setting the library refuses into a construction
  // error instead of a failure on the first message. On an early return the pools object frees
  // what it already holds.
  auto c = CompressionCodec::Pools::NewCCtx();
  if (!c.ok()) return NewErrorWithCause(kConfigInvalid, c.error(), "construct ZSTD encoder");
  pools->cctx.push_back(*c);
  auto d = pools->NewDCtx();
  if (!d.ok()) return NewErrorWithCause(kConfigInvalid, d.error(), "construct ZSTD decoder");
  pools->dctx.push_back(*d);
  // Becomes the byte budget for all encodes running at once. One message of the largest size
  // therefore always fits, but may leave no room beside it, and the others then go out as
  // identity.
  size_t max_encoded = ZSTD_compressBound(static_cast<size_t>(cfg.max_message_bytes));
  if (ZSTD_isError(max_encoded) || max_encoded < static_cast<uint64_t>(cfg.max_message_bytes)) {
    return NewError(kConfigInvalid, "compression maximum encoded size overflow");
  }
  return std::shared_ptr<CompressionCodec>(new CompressionCodec(cfg, max_encoded, std::move(pools)));
}

// Members are initialised in the order the class declares them, so window_log_max_ has to be
// declared before pools_: it reads from the pointer that pools_ moves away.
CompressionCodec::CompressionCodec(const CompressionConfig& cfg, uint64_t max_encoded, std::unique_ptr<Pools> pools)
    : max_message_bytes_(cfg.max_message_bytes),
      window_log_max_(pools->window_log_max),
      pools_(std::move(pools)),
      encode_limiter_(cfg.max_concurrent_encodes, max_encoded),
      decode_limiter_(cfg.max_concurrent_decodes, cfg.max_decoded_bytes) {}

// Defined here because destroying pools_ needs the full definition of Pools.
CompressionCodec::~CompressionCodec() = default;

// Has no error result: whatever goes wrong, the message can still be sent as it is. The identity
// form is a view of raw, so the caller must keep raw alive as long as the result.
EncodedMessage CompressionCodec::Encode(const base::Context& ctx, std::string_view raw) const {
  EncodedMessage identity{raw, MessageEncoding::kIdentity, {}, {}, {}};
  const size_t n = raw.size();
  if (n < kCompressionMinMessageBytes) return identity;
  const size_t m = ZSTD_compressBound(n);
  if (ZSTD_isError(m) || m < n) return identity;
  if (!encode_limiter_.TryAcquire(m)) return identity;
  // The release calls back into this codec, so the codec must outlive any message that carries the
  // reservation.
  Reservation reservation([this, m] { encode_limiter_.Release(m); });
  if (ctx.Done()) return identity;  // the reservation goes back here
  // Rounded up, so the saving is at least one byte and the frame is strictly shorter than the
  // message, as ValidateEncodingLengths demands of ZSTD. Were the divisor 8, 1001 bytes would need
  // a saving of 126, giving a limit of 875.
  const uint64_t saving = (n + kCompressionSavingsDivisor - 1) / kCompressionSavingsDivisor;
  const size_t limit = n - saving;  // the longest frame that pays
  ByteBuffer frame(m);
  std::optional<base::Sha256Digest> digest;
  size_t written = 0;
  if (ZSTD_CCtx* parallel = n >= kParallelMinBytes ? pools_->TakeParallel() : nullptr) {
    written = CompressParallel(parallel, raw, frame, limit, &digest);
    // A result of 0 also covers a frame abandoned at the limit, so the context counts as
    // unfinished and is freed instead of kept.
    pools_->PutParallel(parallel, written != 0);
    if (written == 0) return identity;
  } else {
    ZSTD_CCtx* cctx = pools_->TakeCCtx();
    if (cctx == nullptr) return identity;
    written = ZSTD_compress2(cctx, frame.data(), m, raw.data(), n);
    // The context goes back even after a failure, because ZSTD_compress2 starts a new frame on
    // each call and forgets what was left of the last.
    pools_->PutCCtx(cctx);
    if (ZSTD_isError(written) || written > limit) return identity;
  }
  frame.set_size(written);
  // Braced initialisers run left to right, so the view is taken before frame is moved from. The
  // reservation travels with the message and keeps its capacity counted until the message lets it
  // go. The digest is empty after single-threaded compression or a crashed hasher, so readers must
  // allow for none.
  EncodedMessage out{frame.view(), MessageEncoding::kZstd, std::move(frame), std::move(reservation), digest};
  return out;
}

base::Result<DecodedMessage> CompressionCodec::Decode(const base::Context& ctx, std::string_view encoded,
                                                      uint64_t message_bytes) const {
  // The size is the sender's claim, so it is bounded before it is used to reserve or allocate.
  if (message_bytes > static_cast<uint64_t>(max_message_bytes_)) {
    return Errorf(kMessageDecodeFailed, "message_bytes {} exceeds codec maximum {}", message_bytes, max_message_bytes_);
  }
  if (base::Error err = ctx.Err()) return err;
  // Unlike encoding there is no other form to fall back on, so a full limiter is an error, with a
  // code of its own that callers can tell from a bad frame.
  if (!decode_limiter_.TryAcquire(message_bytes)) return NewError(kDecodeCapacityExceeded, "decode capacity exhausted");
  Reservation reservation([this, message_bytes] { decode_limiter_.Release(message_bytes); });
  if (base::Error err = ValidateSingleZSTDFrame(encoded)) return err;
  // The decoder's window limit, applied to the header the walk has read.
  ZSTD_frameHeader header{};
  ZSTD_getFrameHeader(&header, encoded.data(), encoded.size());
  // The window parameter set on the context governs streaming decompression, while the call below
  // works in one pass, so the limit is enforced by hand. With a log of 23, a window of 8 MiB
  // passes and anything larger is refused.
  if (header.windowSize > (uint64_t{1} << window_log_max_)) {
    // The library encodes an error as the negated code cast to size_t; building one that way gives
    // its own wording for the message.
    return NewErrorWithCause(kMessageDecodeFailed, ZstdError(static_cast<size_t>(-ZSTD_error_frameParameter_windowTooLarge)),
                             "decode ZSTD message");
  }
  ZSTD_DCtx* dctx = pools_->TakeDCtx();
  if (dctx == nullptr) return NewErrorWithCause(kMessageDecodeFailed, base::NewError("out of memory"), "decode ZSTD message");
  // Sized to the claim: a frame that holds more fails in the decompressor for lack of room, and
  // one that holds less is caught by the length check.
  ByteBuffer out(message_bytes);
  size_t got = ZSTD_decompressDCtx(dctx, out.data(), message_bytes, encoded.data(), encoded.size());
  pools_->PutDCtx(dctx);
  if (ZSTD_isError(got)) return NewErrorWithCause(kMessageDecodeFailed, ZstdError(got), "decode ZSTD message");
  if (got != message_bytes) return Errorf(kMessageDecodeFailed, "decoded length {} != message_bytes {}", got, message_bytes);
  // Decompression doesn't watch the context, so one that ended meanwhile is noticed here and the
  // output dropped.
  if (base::Error err = ctx.Err()) return err;
  out.set_size(got);
  return DecodedMessage{std::move(out), std::move(reservation)};
}

EncodedMessage EncodeRepresentation(const CompressionCodec* codec, const base::Context& ctx, std::string_view raw) {
  if (codec == nullptr) return EncodedMessage{raw, MessageEncoding::kIdentity, {}, {}, {}};
  return codec->Encode(ctx, raw);
}

base::Result<DecodedMessage> DecodeRepresentation(const CompressionCodec* codec, const base::Context& ctx,
                                                  std::string_view encoded, uint64_t message_bytes) {
  // Without a codec, sending still works as identity, but a compressed message can't be read and
  // is refused.
  if (codec == nullptr) return NewError(kMessageDecodeFailed, "ZSTD is disabled for this endpoint");
  return codec->Decode(ctx, encoded, message_bytes);
}

base::Error ValidateEncodingLengths(int32_t encoding, uint64_t total_bytes, uint64_t message_bytes) {
  if (total_bytes == 0) return NewError(kFragmentInvalid, "total_bytes must be non-zero");
  if (message_bytes == 0) return NewError(kFragmentInvalid, "message_bytes must be non-zero");
  // A number that matches neither case falls out of the switch to the error at the end.
  switch (static_cast<MessageEncoding>(encoding)) {
    case MessageEncoding::kIdentity:
      if (total_bytes != message_bytes) {
        return Errorf(kFragmentInvalid, "IDENTITY total_bytes {} != message_bytes {}", total_bytes, message_bytes);
      }
      return {};
    case MessageEncoding::kZstd:
      // Equal lengths are refused too: for a message of 1000 bytes a frame of 999 passes and one
      // of 1000 does not.
      if (total_bytes >= message_bytes) {
        return Errorf(kFragmentInvalid, "ZSTD total_bytes {} must be less than message_bytes {}", total_bytes,
                      message_bytes);
      }
      return {};
  }
  return Errorf(kFragmentInvalid, "unsupported message_encoding {}", encoding);
}

// The one-pass decompressor accepts several frames in a row and skips skippable ones, so the walk
// makes sure that one ordinary frame fills the input exactly. It reads only headers and lengths;
// damaged block contents are left for the decompressor to find.
base::Error ValidateSingleZSTDFrame(std::string_view encoded) {
  ZSTD_frameHeader header{};
  size_t rc = ZSTD_getFrameHeader(&header, encoded.data(), encoded.size());
  if (ZSTD_isError(rc)) return NewErrorWithCause(kMessageDecodeFailed, ZstdError(rc), "parse ZSTD frame header");
  // A positive result is the number of bytes the header needs, not an error code.
  if (rc > 0) {
    return NewErrorWithCause(kMessageDecodeFailed,
                             base::Errorf("truncated frame header: {} bytes, need {}", encoded.size(), rc),
                             "parse ZSTD frame header");
  }
  if (header.frameType == ZSTD_skippableFrame) {
    return NewError(kMessageDecodeFailed, "ZSTD representation starts with a skippable frame");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(encoded.data());
  size_t pos = header.headerSize;
  const size_t n = encoded.size();
  for (;;) {
    // pos never passes n, because each step forward is checked first, so the unsigned subtraction
    // can't wrap around.
    if (n - pos < 3) return NewError(kMessageDecodeFailed, "ZSTD frame has a truncated block header");
    // Bit 0 marks the last block, the next two bits hold the type and the rest the size. The bytes
    // 45 00 00 in hex give 69: last is set, type is 2 and size is 8, so 8 bytes of content follow.
    const uint32_t bh = Le24(p + pos);
    pos += 3;
    const bool last = bh & 1;
    const uint32_t type = (bh >> 1) & 3;
    const uint32_t size = bh >> 3;
    if (type == 3) return NewError(kMessageDecodeFailed, "ZSTD frame has a reserved block type");
    // Type 1 is a run of one repeated byte, whose size is the length after decoding: a run of 1000
    // still takes up a single byte here.
    const size_t content = type == 1 ? 1 : size;
    if (n - pos < content) return NewError(kMessageDecodeFailed, "ZSTD frame has a truncated block");
    pos += content;
    if (last) break;
  }
  // Encode writes no checksum, but a frame that has one is accepted; its four bytes are only
  // stepped over here.
  if (header.checksumFlag) {
    if (n - pos < 4) return NewError(kMessageDecodeFailed, "ZSTD frame has a truncated checksum");
    pos += 4;
  }
  if (pos != n) return NewError(kMessageDecodeFailed, "ZSTD representation contains trailing frames or bytes");
  return {};
}

EndpointOption WithCompression(std::shared_ptr<CompressionCodec> codec) {
  return [codec = std::move(codec)](EndpointSettings& s) -> base::Error {
    // Checked when the option is applied, since WithCompression itself has no way to return an
    // error.
    if (!codec) return NewError(kConfigInvalid, "CompressionCodec must not be nil");
    s.codec = codec;
    return {};
  };
}

base::Result<std::shared_ptr<CompressionCodec>> ResolveEndpointOptions(int64_t max_message_bytes,
                                                                        const std::vector<EndpointOption>& options) {
  EndpointSettings s;
  // Options apply in order, so of two codecs the later one wins, and the first error stops the
  // rest. With no compression option the result is a null codec, which means compression is off.
  for (const EndpointOption& opt : options) {
    if (!opt) return NewError(kConfigInvalid, "EndpointOption must not be nil");
    if (base::Error err = opt(s)) return err;
  }
  // A codec with the lower limit would refuse to decode messages that the endpoint allows, for
  // instance 6 MiB with a codec limit of 4 MiB and an endpoint limit of 8 MiB. A higher codec
  // limit does no harm.
  if (s.codec && s.codec->max_message_bytes() < max_message_bytes) {
    return Errorf(kConfigInvalid, "CompressionCodec MaxMessageBytes {} is below endpoint MaxMessageBytes {}",
                  s.codec->max_message_bytes(), max_message_bytes);
  }
  return s.codec;
}

}  // namespace orveldaemon::messagechannel
