// The quelmlog writer: appends a host's log records to page-structured files.
//
// Files lie in one directory and are named "<name>-<index>-<y>-<m>-<d>.quelmlog"
// after the UTC date of the time that opened them. A file starts with a
// 152-byte header holding the first page-table block; table blocks (32 page
// offsets each) are chained towards the end of the file. Each page has a
// header (time, application version, compression and scheme marks, the
// ephemeral public key when encrypted) followed by one raw DEFLATE stream,
// encrypted as one key stream when the writer has a scheme. Records are fed
// into the stream unframed. All numbers are little-endian.
//
// A writer holds an exclusive advisory lock (flock) on its current file from
// opening to release; with `next_file_when_locked`, a locked file sends it to
// the next index, ten indices in all.
//
// Errors: operating-system failures carry their errno (base::ErrnoOf); the
// writer's own failures carry a `CoreError` (base::As<CoreError>).
//
// REQUIRES external synchronisation: one thread at a time per writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "plainlog/quelmlog/src/compress/compress.h"
#include "plainlog/quelmlog/src/encrypt/encrypt.h"

namespace plainlog::quelmlog {

inline constexpr std::size_t kFileHeaderSize = 152;
inline constexpr std::size_t kTableBlockSize = 144;
inline constexpr std::size_t kTableSlots = 32;
inline constexpr std::size_t kPageHeaderFixedSize = 20;
inline constexpr std::size_t kMainBufferSize = 16384;
inline constexpr std::size_t kMaxRecordBytes = 16384;
inline constexpr int kLockCandidates = 10;
inline constexpr int kMaxNewFilesPerRecord = 32;

// 1 to 32 bytes of ASCII letters, digits and "_".
class Name {
 public:
  static base::Result<Name> New(std::string_view text);
  const std::string& str() const { return text_; }

 private:
  explicit Name(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Any text shorter than 256 bytes.
class AppVersion {
 public:
  static base::Result<AppVersion> New(std::string_view text);
  const std::string& str() const { return text_; }

 private:
  explicit AppVersion(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Unix seconds, read in UTC.
using UnixTime = std::int64_t;

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
  friend auto operator<=>(const CivilDate&, const CivilDate&) = default;
};
CivilDate DateOf(UnixTime t);
int HourOf(UnixTime t);

// "<name>-<index>-<year>-<month>-<day>.quelmlog"
std::string FormatLogName(const Name& name, std::uint32_t index, UnixTime t);

struct ChunkBehavior {
  enum Kind : std::uint8_t { kAppend = 0, kNewPage = 1, kNewFile = 2 };
  Kind kind = kAppend;
  std::uint32_t index = 0;  // first index to try, for kNewFile
  static ChunkBehavior Append() { return {kAppend, 0}; }
  static ChunkBehavior NewPage() { return {kNewPage, 0}; }
  static ChunkBehavior NewFile(std::uint32_t index) { return {kNewFile, index}; }
};

struct Config;
// (config, page time, record time, file size count, page byte count, record)
using RotationPolicy = std::function<ChunkBehavior(const Config&, UnixTime, UnixTime, std::uint32_t, std::uint32_t,
                                                   std::span<const std::uint8_t>)>;

// A later date: a new file from index 0; the same date four or more hours
// (by hour of day) after the page began: a new page; else append.
ChunkBehavior DefaultRotationPolicy(const Config&, UnixTime page_time, UnixTime record_time, std::uint32_t,
                                    std::uint32_t, std::span<const std::uint8_t>);

struct Config {
  Config(std::string directory, Name name);

  std::optional<AppVersion> app_version;
  std::unique_ptr<compress::Compress> compressor;
  std::string directory;
  Name name;
  RotationPolicy rotation_policy = DefaultRotationPolicy;
  std::optional<encrypt::EncryptScheme> scheme;
  std::uint32_t max_size = 0;  // 0: no limit
  std::uint32_t index = 0;
  bool exclusive_lock = false;
  bool next_file_when_locked = false;
  bool synchronise = false;  // fsync headers and new table blocks
  bool flush_on_write = false;
};

// The writer's own failures.
class CoreError : public base::ErrorNode {
 public:
  enum Kind { kTooLarge, kHeaderLimit, kLocked, kTooManyNewFile };
  static base::Error TooLarge(std::uint64_t size);
  static base::Error HeaderLimit(std::size_t epk_len, std::size_t key_nonce_len);
  static base::Error Locked();
  static base::Error TooManyNewFile();

  CoreError(Kind kind, std::string text) : ErrorNode(std::move(text), std::string(), {}), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

class Writer {
 public:
  static base::Result<std::unique_ptr<Writer>> New(Config config);
  static base::Result<std::unique_ptr<Writer>> NewWithTime(Config config, UnixTime now);
  // Closes the file (releasing its lock) without flushing.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes one record (only its first 16 KiB); with `flush`, the compressor
  // is flushed behind it so it is in the file on success. After a failure
  // the output stays pending for the next write or flush; no byte reaches
  // the file twice.
  base::Error WriteMaybeFlush(UnixTime record_time, std::span<const std::uint8_t> record, bool flush);
  base::Error Flush();

  const Config& config() const { return config_; }
  // Path of the current file.
  const std::string& path() const { return path_; }

 private:
  class Buffer;
  struct OpenedFile;

  explicit Writer(Config config);
  base::Result<OpenedFile> OpenFile(UnixTime t);
  base::Result<std::uint32_t> Allocate(int fd, std::uint32_t& table_offset, const std::string& path);
  void PutHeader();
  base::Error SwitchToNext(UnixTime t);
  base::Error WritePending();
  void EncryptFrom(std::size_t mark);
  std::size_t BufferedBytes() const;
  void ClearPending();
  base::Error CheckHeaderLimits() const;
  struct Block {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t cap = 0;
    std::size_t len = 0;
  };

  Config config_;
  UnixTime page_time_ = 0;
  std::vector<Block> overflow_;  // chunks behind the main buffer
  Block main_;                   // 16 KiB, reused
  std::size_t written_ = 0;      // pending bytes that already reached the file
  int fd_ = -1;
  std::string path_;
  std::uint32_t table_offset_ = 0;
  std::uint32_t file_size_ = 0;
  std::uint32_t page_bytes_ = 0;
};

}  // namespace plainlog::quelmlog
