#include "orvel-daemon/internal/mcp/transport/transport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>

#include "base/panic.h"
#include "base/sentinel.h"
#include "base/spin.h"
#include "base/task.h"

namespace orveldaemon::mcp::transport {

const base::Error& ErrInvalidMessage = jsonrpc2line::ErrInvalidLine;
const base::Error& ErrMessageTooLarge = jsonrpc2line::ErrLineTooLong;
const base::Error& ErrWriteOutcomeUncertain = jsonrpc2line::ErrWriteOutcomeUncertain;
const base::Error ErrTransportUsed = base::NewSentinel("mcp transport: transport already used");

// The one owner of the stream's closing, shared by the transport and its
// connection. Its lock and condition also guard the connection's queue, so
// a close wakes every wait at once.
struct Transport::Owner {
  std::function<base::Error()> closer;
  std::mutex mu;
  std::condition_variable_any cv;
  bool closed = false;  // under mu
  std::once_flag once;
  base::Error close_err;

  bool Closed() {
    std::lock_guard lock(mu);
    return closed;
  }
  base::Error Close() {
    std::call_once(once, [&] {
      {
        std::lock_guard lock(mu);
        closed = true;
      }
      cv.notify_all();
      close_err = closer();
    });
    return close_err;
  }
};

namespace {

using Owner = Transport::Owner;

struct ReadResult {
  sdk::Message msg;
  base::Error err;
};

// A server in the middle of a run of calls sends its next message within a
// few local round trips of the last one: a read that found its message
// within this time looks that long for the next before it sleeps, so that
// a session's reader keeps pace with a busy server without a wake-up per
// message. A read that waited longer goes back to base's short look, so an
// idle server costs no more than before.
constexpr std::chrono::microseconds kBusyReadSpin{100};

struct LineConnState {
  std::shared_ptr<Owner> owner;
  std::unique_ptr<jsonrpc2line::Reader> reader;
  std::unique_ptr<jsonrpc2line::Writer> writer;
  WriteObserver observer;
  std::optional<ReadResult> incoming;  // under owner->mu
  // incoming.has_value(), for a look without the lock before a wait.
  std::atomic<bool> queued{false};
  std::mutex read_mu;
  std::optional<ReadResult> pending_read;  // under read_mu
  // A result was taken and the reader task not yet told (under read_mu).
  bool taken_untold = false;
  // How long the next read looks for its message before it sleeps
  // (kBusyReadSpin or base's kWaitSpin; under read_mu).
  std::chrono::nanoseconds read_spin = base::kWaitSpin;

  // Exactly one per connection: reads, decodes and hands over one message
  // at a time until it has handed over an error or the stream has closed.
  void ReadLoop() {
    const base::Context bg = base::Context::Background();
    for (;;) {
      ReadResult r;
      auto line = reader->Read(bg);
      if (!line.ok()) {
        r.err = line.error();
      } else if (auto msg = sdk::DecodeMessage(*line); msg.ok()) {
        r.msg = std::move(*msg);
      } else {
        r.err = base::Errorf("{}: decode JSON-RPC message: {}", ErrInvalidMessage, msg.error());
      }
      const bool last = bool(r.err);
      {
        std::unique_lock lock(owner->mu);
        owner->cv.wait(lock, [&] { return owner->closed || !incoming; });
        if (owner->closed) return;
        incoming = std::move(r);
        queued.store(true, std::memory_order_release);
      }
      owner->cv.notify_all();
      if (last) return;
      // The next line only once this one has been taken, which is often
      // a matter of moments.
      base::SpinFor([&] { return !queued.load(std::memory_order_acquire); });
      std::unique_lock lock(owner->mu);
      owner->cv.wait(lock, [&] { return owner->closed || !incoming; });
      if (owner->closed) return;
    }
  }
};

class LineConnection final : public sdk::Connection {
 public:
  explicit LineConnection(std::shared_ptr<LineConnState> s) : s_(std::move(s)) {}

  base::Result<sdk::Message> Read(const base::Context& ctx) override {
    if (base::Error err = ctx.Err()) return err;
    if (s_->owner->Closed()) return sdk::ErrConnectionClosed;
    std::lock_guard read_lock(s_->read_mu);
    if (s_->taken_untold) {
      // The reader task learns that its last result was taken only now,
      // so that waking it never delays the caller of the read before.
      s_->taken_untold = false;
      s_->owner->cv.notify_all();
    }
    std::optional<ReadResult> got;
    if (s_->pending_read) {
      got = std::move(s_->pending_read);
      s_->pending_read.reset();
      if (s_->owner->Closed()) return sdk::ErrConnectionClosed;
    } else {
      const auto waited_from = std::chrono::steady_clock::now();
      base::SpinFor([&] { return s_->queued.load(std::memory_order_acquire) || ctx.Done(); }, s_->read_spin);
      std::unique_lock lock(s_->owner->mu);
      if (s_->owner->closed) return sdk::ErrConnectionClosed;
      base::WaitUntil(ctx, s_->owner->cv, lock, [&] { return s_->owner->closed || s_->incoming.has_value(); });
      if (s_->owner->closed) return sdk::ErrConnectionClosed;
      if (!s_->incoming) return ctx.Err();
      got = std::move(s_->incoming);
      s_->incoming.reset();
      s_->queued.store(false, std::memory_order_release);
      lock.unlock();
      const bool busy = std::chrono::steady_clock::now() - waited_from <= kBusyReadSpin;
      s_->read_spin = busy ? std::chrono::nanoseconds(kBusyReadSpin) : std::chrono::nanoseconds(base::kWaitSpin);
      s_->taken_untold = true;
      if (ctx.Done()) {
        // Never lose a message to a reader that stopped waiting.
        s_->pending_read = std::move(got);
        return ctx.Err();
      }
    }
    if (!got->err) return std::move(got->msg);
    base::Error close_err = s_->owner->Close();
    return base::Join({got->err, close_err});
  }

  base::Error Write(const base::Context& ctx, const sdk::Message& msg) override {
    WriteResult result = DoWrite(ctx, msg);
    if (s_->observer) s_->observer(ctx, msg, result);
    if (result.Outcome == WriteOutcome::kUncertain) {
      base::Error err = result.Err;
      if (!base::Is(err, ErrWriteOutcomeUncertain)) err = base::Errorf("{}: {}", ErrWriteOutcomeUncertain, err);
      return base::Join({err, s_->owner->Close()});
    }
    return result.Err;
  }

  base::Error Close() override { return s_->owner->Close(); }
  std::string SessionID() override { return std::string(); }

 private:
  WriteResult DoWrite(const base::Context& ctx, const sdk::Message& msg) {
    if (base::Error err = ctx.Err()) return {WriteOutcome::kPreWrite, err};
    if (s_->owner->Closed()) return {WriteOutcome::kPreWrite, sdk::ErrConnectionClosed};
    return s_->writer->EncodeAndWrite(ctx, [&]() -> base::Result<std::string> {
      if (s_->owner->Closed()) return sdk::ErrConnectionClosed;
      auto text = sdk::EncodeMessage(msg);
      if (!text.ok()) return base::Errorf("encode JSON-RPC message: {}", text.error());
      if (s_->owner->Closed()) return sdk::ErrConnectionClosed;
      return std::move(*text);
    });
  }

  std::shared_ptr<LineConnState> s_;
};

}  // namespace

Transport::Transport(Stream stream, Options options)
    : stream_(std::move(stream)), options_(std::move(options)), owner_(std::make_shared<Owner>()) {
  owner_->closer = stream_.closer;
}

base::Result<std::shared_ptr<Transport>> Transport::New(Stream stream, Options options) {
  if (!stream.reader) return base::NewError("mcp transport: stream reader is nil");
  if (!stream.writer) return base::NewError("mcp transport: stream writer is nil");
  if (!stream.closer) return base::NewError("mcp transport: stream closer is nil");
  if (options.MaxMessageBytes <= 0) return base::NewError("mcp transport: max message bytes must be positive");
  if (options.batch_policy != BatchPolicy::kRejectBatches) {
    return base::NewError("mcp transport: unsupported batch policy " + std::to_string(int(options.batch_policy)));
  }
  return std::shared_ptr<Transport>(new Transport(std::move(stream), std::move(options)));
}

base::Error Transport::Close() { return owner_->Close(); }

base::Result<std::shared_ptr<sdk::Connection>> Transport::Connect(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (connect_called_) return ErrTransportUsed;
  connect_called_ = true;
  if (base::Error err = ctx.Err()) return base::Join({err, owner_->Close()});
  if (owner_->Closed()) return sdk::ErrConnectionClosed;

  jsonrpc2line::ReaderConfig rc;
  rc.MaxPayloadBytes = options_.MaxMessageBytes;
  rc.RejectBatch = true;
  rc.RejectBlankLines = true;
  rc.RequireDelimiter = true;
  rc.StrictUTF8 = true;
  rc.RejectEmbeddedCarriageReturn = true;
  jsonrpc2line::WriterConfig wc;
  wc.MaxPayloadBytes = options_.MaxMessageBytes;
  wc.StrictUTF8 = true;
  wc.RejectEmbeddedCarriageReturn = true;
  wc.FailClosedWrites = true;

  auto state = std::make_shared<LineConnState>();
  state->owner = owner_;
  state->reader = std::make_unique<jsonrpc2line::Reader>(stream_.reader, rc);
  state->writer = std::make_unique<jsonrpc2line::Writer>(stream_.writer, wc);
  state->observer = options_.observe_write;
  base::GoRecovering([state] { state->ReadLoop(); },
                     [state](const base::PanicInfo&) { (void)state->owner->Close(); });
  return std::shared_ptr<sdk::Connection>(std::make_shared<LineConnection>(std::move(state)));
}

}  // namespace orveldaemon::mcp::transport
