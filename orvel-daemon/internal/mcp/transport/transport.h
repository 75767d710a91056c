// A single-use transport of the MCP client library over one byte stream
// (in practice a server process's standard output and input): one JSON-RPC
// message per line each way, read by a background task with the strict line
// reader and written with the strict line writer.
//
// A Transport connects once, successfully or not; a second Connect is
// ErrTransportUsed. It fails closed: the stream is closed on any read error
// and on any write whose outcome is uncertain, and every operation on a
// closed stream gives the library's "connection closed" error. The stream's
// close error is joined to the error that caused the close.
//
// The reader task decodes one line ahead at most: it reads the next line
// only after the previous message has been taken, and learns of that when
// the next read begins. A message that arrives
// just as a read's context ends is kept for the next read.
//
// Thread safety: Connect, Close and the connection's operations may be
// called from any thread; reads are taken one at a time, writes are
// serialised by the line writer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "orvel-daemon/internal/jsonrpc2line/jsonrpc2line.h"
#include "orvel-daemon/internal/mcp/sdk/jsonrpc.h"

namespace orveldaemon::mcp::transport {

// The line framing's errors, the same values.
extern const base::Error& ErrInvalidMessage;
extern const base::Error& ErrMessageTooLarge;
extern const base::Error& ErrWriteOutcomeUncertain;
// "mcp transport: transport already used"
extern const base::Error ErrTransportUsed;

using WriteOutcome = jsonrpc2line::WriteOutcome;
using WriteResult = jsonrpc2line::WriteResult;
inline constexpr WriteOutcome WriteOutcomePreWrite = WriteOutcome::kPreWrite;
inline constexpr WriteOutcome WriteOutcomeCommitted = WriteOutcome::kCommitted;
inline constexpr WriteOutcome WriteOutcomeUncertain = WriteOutcome::kUncertain;

// The stream's faces; all three are required.
struct Stream {
  std::shared_ptr<base::ByteReader> reader;
  std::shared_ptr<base::ByteWriter> writer;
  std::function<base::Error()> closer;
};

enum class BatchPolicy : uint8_t { kRejectBatches = 1 };

// Called after every write attempt of a connection.
using WriteObserver = std::function<void(const base::Context&, const sdk::Message&, const WriteResult&)>;

struct Options {
  // Largest payload of one line, the newline not counted, both ways.
  int64_t MaxMessageBytes = 0;
  BatchPolicy batch_policy = BatchPolicy::kRejectBatches;
  WriteObserver observe_write;
};

class Transport final : public sdk::OwnedTransport {
 public:
  static base::Result<std::shared_ptr<Transport>> New(Stream stream, Options options);

  base::Result<std::shared_ptr<sdk::Connection>> Connect(const base::Context& ctx) override;
  // Closes the stream; the result of the one real close, however often
  // and from wherever it is called.
  base::Error Close() override;

  struct Owner;

 private:
  Transport(Stream stream, Options options);

  Stream stream_;
  Options options_;
  std::shared_ptr<Owner> owner_;
  std::mutex mu_;
  bool connect_called_ = false;
};

}  // namespace orveldaemon::mcp::transport
