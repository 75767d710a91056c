/*
 * Turns a byte stream into checked one-line payloads and writes payloads back as single lines. The
 * reader scans a fixed buffer for line feeds, gathers longer lines in a string, and holds a stream
 * error back until the bytes before it are used up. The writer passes each message through one
 * turn: encode, validate, append the line feed, write. A write that could stall under a context
 * that can end moves to a background task, which then owns the turn; an atomic progress value
 * settles whether the caller or that task got there first.
 */
#include "orvel-daemon/internal/jsonrpc2line/jsonrpc2line.h"

#include <condition_variable>
#include <cstring>
#include <limits>
#include <optional>

#include "base/panic.h"
#include "base/sentinel.h"
#include "base/text.h"
#include "orvel-daemon/internal/errcode/errcode.h"

namespace orveldaemon::jsonrpc2line {

const base::Error ErrInvalidLine = base::KeepSentinel(errcode::New("JSONRPC2_LINE_INVALID", "jsonrpc2line: invalid JSON-RPC line"));
const base::Error ErrLineTooLong = base::KeepSentinel(errcode::New("JSONRPC2_LINE_TOO_LONG", "jsonrpc2line: JSON-RPC line is too long"));
const base::Error ErrWriteOutcomeUncertain =
    base::KeepSentinel(errcode::New("JSONRPC2_WRITE_OUTCOME_UNCERTAIN", "jsonrpc2line: JSON-RPC write outcome is uncertain"));

// ---------------------------------------------------------------------------
// Reader

namespace {

const base::Error ErrNoProgress = base::NewSentinel("multiple Read calls return no data or error");

// One byte more than the maximum, kept between 16 and 65536: a maximum of 10 gives 16, 1000 gives
// 1001, 64 MiB gives 65536.
size_t BufferSize(int64_t max) {
  size_t size = max < 65535 ? size_t(max) + 1 : 65536;
  return size < 16 ? 16 : size;
}

}  // namespace

Reader::Reader(std::shared_ptr<base::ByteReader> in, ReaderConfig config)
    : in_(std::move(in)),
      config_(std::move(config)),
      max_(config_.MaxPayloadBytes > 0 ? config_.MaxPayloadBytes : kDefaultMaxPayloadBytes),
      buf_(BufferSize(max_)) {}

base::Result<std::string> Reader::ReadLine() {
  const size_t cap = buf_.size();
  const uint64_t max = uint64_t(max_);
  // One byte above the maximum leaves room for the carriage return of a CRLF ending. With a
  // maximum of 4, "abcd\r\n" has 5 bytes before the line feed, loses the return and passes;
  // "abcde\n" gets past this limit too but fails the check against max.
  const uint64_t limit = max_ == std::numeric_limits<int64_t>::max() ? max : max + 1;
  std::string line;
  int idle_reads = 0;
  for (;;) {
    char* start = buf_.data() + r_;
    size_t avail = w_ - r_;
    if (const void* nl = avail ? std::memchr(start, '\n', avail) : nullptr) {
      size_t len = static_cast<const char*>(nl) - start;
      // Consumed before the length check, so after this refusal reading goes on behind the line
      // feed.
      r_ += len + 1;
      if (line.size() + len > limit) return ErrLineTooLong;
      line.append(start, len);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > max) return ErrLineTooLong;
      return line;
    }
    // A full buffer without a line feed is moved into line, which frees the whole buffer for the
    // next read.
    if (avail == cap) {
      r_ = w_ = 0;
      if (line.size() + avail > limit) return ErrLineTooLong;
      line.append(start, avail);
      continue;
    }
    // Reached only when no complete line is left in the buffer, so lines that arrived together
    // with the error are handed out first. Taking the error clears it, and a later call reads the
    // stream again.
    if (pending_err_) {
      base::Error err = std::move(pending_err_);
      pending_err_ = {};
      if (err != base::ErrEOF) {
        r_ = w_ = 0;
        return base::Errorf("read JSON-RPC line: {}", err);
      }
      // The end is clean only if no byte of a further line was seen.
      if (line.empty() && avail == 0) return base::ErrEOF;
      r_ = w_ = 0;
      if (line.size() + avail > max) return ErrLineTooLong;
      line.append(start, avail);
      if (config_.RequireDelimiter) return base::ErrUnexpectedEOF;
      return line;
    }
    // Moving the unread bytes to the front keeps the space behind them above zero; otherwise w_
    // could reach the end of the buffer and the read would ask for nothing.
    if (r_ > 0) {
      std::memmove(buf_.data(), start, avail);
      r_ = 0;
      w_ = avail;
    }
    base::IOResult got = in_->Read(buf_.data() + w_, cap - w_);
    w_ += got.n;
    if (got.err) {
      pending_err_ = got.err;
    } else if (got.n == 0 && ++idle_reads >= 100) {
      pending_err_ = ErrNoProgress;
    }
  }
}

base::Result<std::string> Reader::Read(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  for (;;) {
    BASE_TRY(std::string line, ReadLine());
    if (config_.StrictUTF8 && !base::ValidUTF8(line)) return base::Errorf("{}: payload is not UTF-8", ErrInvalidLine);
    // ReadLine already removed one return before the line feed and trimming comes later, so
    // "a\r\n" passes while "a\r\r\n" is refused.
    if (config_.RejectEmbeddedCarriageReturn && line.find('\r') != std::string::npos) {
      return base::Errorf("{}: payload contains a carriage return", ErrInvalidLine);
    }
    std::string_view payload = base::TrimUnicodeSpace(line);
    if (payload.empty()) {
      if (config_.RejectBlankLines) return base::Errorf("{}: blank line", ErrInvalidLine);
      continue;
    }
    if (config_.RejectBatch && payload.front() == '[') {
      return base::Errorf("{}: JSON-RPC batches are not allowed", ErrInvalidLine);
    }
    if (config_.Validate) {
      if (base::Error err = config_.Validate(payload)) return err;
    }
    // payload is a view into line, so a trimmed payload has to be copied out before line goes
    // away.
    if (payload.size() == line.size()) return line;
    return std::string(payload);
  }
}

// ---------------------------------------------------------------------------
// Writer

namespace {

// Both sides try to leave kPending by compare-exchange, the task towards kStarted and the caller
// towards kCanceled, so exactly one of them wins.
enum Progress : uint32_t { kPending = 0, kStarted = 1, kCanceled = 2, kFinished = 3 };

// One physical write handed to a task, and its result.
struct WriteTask {
  std::atomic<uint32_t> progress{kPending};
  std::mutex mu;
  std::condition_variable_any cv;
  // Guarded by mu; empty until Deliver sets it, which is what the waiting caller tests.
  std::optional<WriteResult> result;

  void Deliver(WriteResult r) {
    {
      std::lock_guard<std::mutex> lock(mu);
      result = std::move(r);
    }
    cv.notify_all();
  }
};

}  // namespace

// Held by shared pointer because a background write may outlive the Writer. turn orders whole
// messages, while mu guards only write_err, so a recorded failure can be read while a stalled
// write holds the turn.
struct Writer::Shared {
  std::shared_ptr<base::ByteWriter> out;
  WriterConfig config;
  base::Turn turn;
  std::mutex mu;
  base::Error write_err;  // the first failure recorded stays

  base::Error Recorded() {
    std::lock_guard<std::mutex> lock(mu);
    return write_err;
  }
  void Record(const base::Error& err) {
    std::lock_guard<std::mutex> lock(mu);
    if (!write_err) write_err = err;
  }

  base::Error Validate(std::string_view payload) const {
    if (config.StrictUTF8 && !base::ValidUTF8(payload)) return base::Errorf("{}: payload is not UTF-8", ErrInvalidLine);
    if (config.RejectEmbeddedCarriageReturn && payload.find('\r') != std::string_view::npos) {
      return base::Errorf("{}: payload contains a carriage return", ErrInvalidLine);
    }
    // Refused whatever the configuration, since a line feed inside the payload would split it into
    // two messages.
    if (payload.find('\n') != std::string_view::npos) return base::Errorf("{}: payload contains a newline", ErrInvalidLine);
    if (config.Validate) {
      if (base::Error err = config.Validate(payload)) return err;
    }
    // Measured before the line feed is added: with a limit of 4, "abcd" passes and goes out as 5
    // bytes.
    if (config.MaxPayloadBytes > 0 && payload.size() > uint64_t(config.MaxPayloadBytes)) return ErrLineTooLong;
    return {};
  }

  WriteResult FrameWrite(const std::string& frame) {
    base::IOResult r;
    if (auto crash = base::RunRecovering([&] { r = out->Write(frame); })) {
      r.err = base::MakePanicError(std::move(*crash));
    }
    return Settle(frame, r);
  }

  // The frame written at once if the stream can take it without waiting;
  // nothing when it cannot.
  std::optional<WriteResult> TryFrameWrite(const std::string& frame) {
    base::IOResult r;
    if (auto crash = base::RunRecovering([&] { r = out->TryWrite(frame); })) {
      r.err = base::MakePanicError(std::move(*crash));
    }
    // Only a refusal that took no bytes may be retried in full. After a partial write a retry
    // would repeat bytes, so that case is settled as uncertain.
    if (r.n == 0 && r.err == base::ErrWouldBlock) return std::nullopt;
    return Settle(frame, r);
  }

  // Committed needs no error and every byte accepted. Anything else is recorded, so each later
  // message is refused before it can land behind a broken line.
  WriteResult Settle(const std::string& frame, const base::IOResult& r) {
    if (!r.err && r.n == frame.size()) return {WriteOutcome::kCommitted, {}};
    base::Error err = r.err ? r.err : base::ErrShortWrite;
    if (config.FailClosedWrites) err = base::Join({ErrWriteOutcomeUncertain, err});
    Record(err);
    return {WriteOutcome::kUncertain, err};
  }
};

Writer::Writer(std::shared_ptr<base::ByteWriter> out, WriterConfig config) : shared_(std::make_shared<Shared>()) {
  shared_->out = std::move(out);
  shared_->config = std::move(config);
}

WriteResult Writer::Write(const base::Context& ctx, std::string_view payload) { return Run(ctx, &payload, nullptr); }

WriteResult Writer::EncodeAndWrite(const base::Context& ctx, const EncodeFunc& encode) {
  return Run(ctx, nullptr, &encode);
}

WriteResult Writer::Run(const base::Context& ctx, const std::string_view* payload, const EncodeFunc* encode) {
  auto pre = [](base::Error err) { return WriteResult{WriteOutcome::kPreWrite, std::move(err)}; };
  Shared& s = *shared_;
  if (ctx.Done()) return pre(ctx.Err());
  if (encode && !*encode) return pre(base::NewError("jsonrpc2line: encode function is nil"));
  // A writer that failed refuses at once, also while a stalled write still
  // holds the turn.
  if (base::Error rec = s.Recorded()) return pre(rec);
  if (base::Error err = s.turn.Take(ctx)) return pre(err);

  auto refuse = [&](base::Error err) {
    s.turn.Give();
    return pre(std::move(err));
  };
  // Waiting for the turn can take long, and the previous holder may have failed meanwhile, so both
  // checks are repeated. Refusals from here on must give the turn back.
  if (ctx.Done()) return refuse(ctx.Err());
  if (base::Error rec = s.Recorded()) return refuse(rec);
  std::string frame;
  if (encode) {
    auto encoded = (*encode)();
    if (!encoded.ok()) return refuse(encoded.error());
    if (ctx.Done()) return refuse(ctx.Err());
    frame = std::move(*encoded);
  } else {
    frame.assign(payload->data(), payload->size());
  }
  if (base::Error err = s.Validate(frame)) return refuse(err);
  frame.push_back('\n');

  // A context that cannot end leaves nothing to watch, so the caller simply waits for the write.
  if (!ctx.CanEnd()) {
    WriteResult r = s.FrameWrite(frame);
    s.turn.Give();
    return r;
  }
  // A write that needs no waiting cannot stall, so no context has to be
  // watched while it runs: it is made here, without a task.
  if (std::optional<WriteResult> r = s.TryFrameWrite(frame)) {
    s.turn.Give();
    return *r;
  }

  // From here the task gives the turn back, also when the caller leaves early; nothing below may
  // give it a second time.
  auto task = std::make_shared<WriteTask>();
  base::GoRecovering(
      [shared = shared_, task, frame = std::move(frame)] {
        uint32_t expected = kPending;
        // The caller canceled first: nothing is written, and only the turn has to be released.
        if (!task->progress.compare_exchange_strong(expected, kStarted)) {
          task->progress.store(kFinished);
          task->Deliver({WriteOutcome::kPreWrite, {}});
          shared->turn.Give();
          return;
        }
        WriteResult r = shared->FrameWrite(frame);
        task->progress.store(kFinished);
        task->Deliver(std::move(r));
        shared->turn.Give();
      },
      nullptr);

  {
    std::unique_lock<std::mutex> lock(task->mu);
    // The wait returns false only if the context ended while no result was there; a result that is
    // present wins over an ended context.
    if (task->cv.wait(lock, ctx.stop_token(), [&] { return task->result.has_value(); })) return *task->result;
  }
  uint32_t expected = kPending;
  // The task had not begun, and this exchange keeps it from writing, so the message certainly did
  // not go out.
  if (task->progress.compare_exchange_strong(expected, kCanceled)) return pre(ctx.Err());
  // The write ended just as the context did. kFinished is stored before the result is delivered,
  // so a short wait gets the real outcome.
  if (expected == kFinished) {
    std::unique_lock<std::mutex> lock(task->mu);
    task->cv.wait(lock, [&] { return task->result.has_value(); });
    return *task->result;
  }
  // The write is under way: none, part or all of the line may reach the peer.
  if (!s.config.FailClosedWrites) return {WriteOutcome::kUncertain, ctx.Err()};
  base::Error err = base::Join({ErrWriteOutcomeUncertain, ctx.Err()});
  // Recorded while the write still runs, so later messages are refused at once and need not wait
  // for the turn.
  s.Record(err);
  return {WriteOutcome::kUncertain, err};
}

}  // namespace orveldaemon::jsonrpc2line
