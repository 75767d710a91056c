// One JSON-RPC payload per line over a pair of byte streams (a child's
// standard output and standard input): each message is one JSON text and a
// single line feed, no length header. Payloads are bytes here; the only
// JSON-RPC rule known is the refusal of batch lines.
//
// The writer tells for every message whether it certainly did not reach the
// stream (`kPreWrite`), certainly did (`kCommitted`), or may have in part
// (`kUncertain`: a write began and did not end cleanly), so callers that
// must not repeat a request the peer may have seen can tell.
//
// Reading watches the context only before it starts: a read blocked on the
// stream ends when the stream delivers, ends or fails. A physical write
// ignores the context too; a caller whose context ends mid-write gets
// `kUncertain` while the write goes on in the background, holding the write
// turn, so no later line interleaves with it. A line that the stream takes
// at once (ByteWriter::TryWrite) is written on the caller's task.
//
// Thread safety: one task reads a Reader; any number of tasks may write
// through one Writer, and lines never interleave.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "base/task.h"

namespace orveldaemon::jsonrpc2line {

// Coded errors ("JSONRPC2_LINE_INVALID", "JSONRPC2_LINE_TOO_LONG",
// "JSONRPC2_WRITE_OUTCOME_UNCERTAIN").
extern const base::Error ErrInvalidLine;            // "jsonrpc2line: invalid JSON-RPC line"
extern const base::Error ErrLineTooLong;            // "jsonrpc2line: JSON-RPC line is too long"
extern const base::Error ErrWriteOutcomeUncertain;  // "jsonrpc2line: JSON-RPC write outcome is uncertain"

inline constexpr int64_t kDefaultMaxPayloadBytes = 64 << 20;

using ValidateFunc = std::function<base::Error(std::string_view payload)>;

struct ReaderConfig {
  // Largest payload without the line feed; 0 or less: 64 MiB.
  int64_t MaxPayloadBytes = 0;
  bool RejectBatch = false;
  bool RejectBlankLines = false;
  // A last line cut off by the end of the stream is "unexpected EOF".
  bool RequireDelimiter = false;
  bool StrictUTF8 = false;
  bool RejectEmbeddedCarriageReturn = false;
  ValidateFunc Validate;
};

struct WriterConfig {
  // Largest payload; 0 or less: no limit.
  int64_t MaxPayloadBytes = 0;
  bool StrictUTF8 = false;
  bool RejectEmbeddedCarriageReturn = false;
  ValidateFunc Validate;
  // A write abandoned mid-way (its context ended) also makes the writer
  // refuse every later message, with ErrWriteOutcomeUncertain.
  bool FailClosedWrites = false;
};

enum class WriteOutcome : uint8_t {
  kPreWrite = 0,   // nothing of this message reached the stream
  kCommitted = 1,  // the whole line, line feed included, was accepted
  kUncertain = 2,  // a write began and did not end cleanly
};

struct WriteResult {
  WriteOutcome Outcome = WriteOutcome::kPreWrite;
  base::Error Err;  // never nil with kUncertain
};

class Reader {
 public:
  Reader(std::shared_ptr<base::ByteReader> in, ReaderConfig config);

  // The next payload, trimmed of white space, a fresh copy. base::ErrEOF at
  // a clean end, base::ErrUnexpectedEOF for a cut-off last line with
  // RequireDelimiter, ErrLineTooLong, ErrInvalidLine with detail, or
  // "read JSON-RPC line: %w" for a failing stream.
  base::Result<std::string> Read(const base::Context& ctx);

 private:
  base::Result<std::string> ReadLine();

  std::shared_ptr<base::ByteReader> in_;
  ReaderConfig config_;
  int64_t max_;
  std::vector<char> buf_;
  size_t r_ = 0;
  size_t w_ = 0;
  base::Error pending_err_;
};

using EncodeFunc = std::function<base::Result<std::string>()>;

class Writer {
 public:
  Writer(std::shared_ptr<base::ByteWriter> out, WriterConfig config);

  WriteResult Write(const base::Context& ctx, std::string_view payload);
  // Encodes while holding the write turn, so messages are encoded in the
  // order they are written.
  WriteResult EncodeAndWrite(const base::Context& ctx, const EncodeFunc& encode);

 private:
  struct Shared;
  WriteResult Run(const base::Context& ctx, const std::string_view* payload, const EncodeFunc* encode);

  std::shared_ptr<Shared> shared_;
};

}  // namespace orveldaemon::jsonrpc2line
