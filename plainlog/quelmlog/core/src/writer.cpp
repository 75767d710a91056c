/*
 * Appends records to paged log files, passing each through optional compression and then optional
 * encryption in memory before writing it out. A file opens with a header and a table block of page
 * offsets; full blocks link forward to further ones. For each record the rotation policy chooses
 * between the current page, a new page and a new file. Bytes wait in the main buffer and overflow
 * blocks, and written_ counts how many of them the file already has. A page header needs empty
 * buffers, so a switch must flush or clear them first.
 */
#include "plainlog/quelmlog/core/src/writer.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/io.h"

namespace plainlog::quelmlog {

namespace {

// Page offsets are stored in 32 bits, so no page may be recorded beyond 4294967295.
constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::uint32_t>::max();

// For broken internal conditions only: it ends the process, where I/O failures are returned as
// errors.
[[noreturn]] void AssertFail(const char* what) {
  std::fprintf(stderr, "plainlog: assertion failed: %s\n", what);
  std::abort();
}

// Stores the low byte first on any host: 0x0102 becomes 02 01 00 00. GetU32 reads the same order.
void PutU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t GetU32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
// Adds in 64 bits and stops at the top instead of wrapping: 4294967290 plus 10 gives 4294967295. A
// wrapped count would look small to the size limit.
std::uint32_t SaturatingAdd(std::uint32_t a, std::uint64_t b) {
  std::uint64_t s = std::uint64_t(a) + b;
  return s > kMaxOffset ? std::uint32_t(kMaxOffset) : std::uint32_t(s);
}

// Whole positioned reads and writes. A read returns how many bytes it got
// (short only at the end of the file).
base::Result<std::size_t> PreadFull(int fd, std::uint8_t* p, std::size_t n, off_t off, const std::string& path) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, p + got, n - got, off + off_t(got));
    if (r < 0) {
      // A signal came before any byte was read, so the same read is tried again.
      if (errno == EINTR) continue;
      return base::ErrnoError("quelmlog: read " + path, errno);
    }
    // End of file. The short count is no error here; callers compare it with what they asked for.
    if (r == 0) break;
    got += std::size_t(r);
  }
  return got;
}

base::Error PwriteFull(int fd, const std::uint8_t* p, std::size_t n, off_t off, const std::string& path) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd, p + done, n - done, off + off_t(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("quelmlog: write " + path, errno);
    }
    // No progress and no error; stopping here avoids an endless loop.
    if (r == 0) return base::NewError("quelmlog: write " + path + ": failed to write whole buffer");
    done += std::size_t(r);
  }
  return {};
}

base::Error Sync(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return base::ErrnoError("quelmlog: sync " + path, errno);
  return {};
}

// Headers and table blocks are written at explicit offsets, which leaves the file position alone,
// but page data goes through writev at that position. It must therefore be moved to the end before
// a page begins.
base::Error SeekEnd(int fd, const std::string& path) {
  if (::lseek(fd, 0, SEEK_END) < 0) return base::ErrnoError("quelmlog: seek " + path, errno);
  return {};
}

base::Result<std::uint64_t> FileLength(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::ErrnoError("quelmlog: stat " + path, errno);
  return std::uint64_t(st.st_size);
}

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's
// civil_from_days), exact for every 64-bit day count we can meet.
CivilDate CivilFromDays(std::int64_t z) {
  // Counts in years that begin in March, so a leap day comes last. Day 0 becomes 719468: era 4,
  // day 135080 of the era, year 369 of it, day 306 of that year. This gives March-based month 10,
  // which is January, and the year moves from 1969 to 1970.
  z += 719468;
  // Division truncates toward zero, so negative days are shifted first to land in the era below.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = unsigned(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = unsigned(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{m <= 2 ? y + 1 : y, m, d};
}

// Rounds down where plain division rounds toward zero: -1 by 86400 gives -1, so the second before
// 1970 falls on the day before. b must not be zero.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// An empty directory is the working directory, as for any relative path.
std::string JoinPath(const std::string& dir, const std::string& file) {
  if (dir.empty()) return file;
  if (dir.back() == '/') return dir + file;
  return dir + "/" + file;
}

}  // namespace

CivilDate DateOf(UnixTime t) { return CivilFromDays(FloorDiv(t, 86400)); }

// The hour in UTC, 0 to 23, also before 1970: for -1 the day starts at -86400, leaving 86399
// seconds, hour 23.
int HourOf(UnixTime t) { return int((t - FloorDiv(t, 86400) * 86400) / 3600); }

// Month and day have no leading zeros: name app, index 0 and 5 March 2024 give
// app-0-2024-3-5.quelmlog.
std::string FormatLogName(const Name& name, std::uint32_t index, UnixTime t) {
  CivilDate d = DateOf(t);
  return name.str() + "-" + std::to_string(index) + "-" + std::to_string(d.year) + "-" + std::to_string(d.month) +
         "-" + std::to_string(d.day) + ".quelmlog";
}

// Takes 1 to 32 ASCII letters, digits or underscores. With no slash a name cannot lead to another
// directory, and with no dash it stays distinct from the fields after it in the file name.
base::Result<Name> Name::New(std::string_view text) {
  if (text.empty() || text.size() > 32) return base::NewError("quelmlog: invalid name");
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return base::NewError("quelmlog: invalid name");
  }
  return Name(std::string(text));
}

base::Result<AppVersion> AppVersion::New(std::string_view text) {
  // PutHeader stores the length in a single byte, so 255 is the longest that fits. An empty
  // version is accepted.
  if (text.size() >= 256) return base::NewError("quelmlog: application version too long");
  return AppVersion(std::string(text));
}

ChunkBehavior DefaultRotationPolicy(const Config&, UnixTime page_time, UnixTime record_time, std::uint32_t,
                                    std::uint32_t, std::span<const std::uint8_t>) {
  CivilDate p = DateOf(page_time), r = DateOf(record_time);
  // A later day starts a new file, with the index back at 0. A record dated before its page, as
  // after the clock was set back, stays on the current page.
  if (r > p) return ChunkBehavior::NewFile(0);
  if (r < p) return ChunkBehavior::Append();
  // Compares clock hours, not elapsed time: a page from 09:59 and a record at 13:00 differ by 4
  // and start a new page, while 09:00 and 12:59 differ by 3 and do not.
  if (HourOf(record_time) - HourOf(page_time) >= 4) return ChunkBehavior::NewPage();
  return ChunkBehavior::Append();
}

Config::Config(std::string dir, Name n) : directory(std::move(dir)), name(std::move(n)) {}

base::Error CoreError::TooLarge(std::uint64_t size) {
  return base::MakeError<CoreError>(kTooLarge, "TooLarge(" + std::to_string(size) + ")");
}
base::Error CoreError::HeaderLimit(std::size_t epk_len, std::size_t key_nonce_len) {
  return base::MakeError<CoreError>(kHeaderLimit, "HeaderLimit { epk_len: " + std::to_string(epk_len) +
                                                      ", key_nonce_len: " + std::to_string(key_nonce_len) + " }");
}
base::Error CoreError::Locked() { return base::MakeError<CoreError>(kLocked, "Locked"); }
base::Error CoreError::TooManyNewFile() { return base::MakeError<CoreError>(kTooManyNewFile, "TooManyNewFile"); }

// The output sink over the main buffer and the overflow chunks.
class Writer::Buffer final : public compress::BufMut {
 public:
  explicit Buffer(Writer& w) : w_(w) {}

  std::span<std::uint8_t> ChunkMut() override {
    // Offers the free tail of the last block, or a new block when that is full. Only the last
    // block takes new bytes, so block order is byte order.
    Block* last = &Last();
    if (last->len == last->cap) last = &NewBlock(kMainBufferSize);
    return {last->data.get() + last->len, last->cap - last->len};
  }

  void Advance(std::size_t n) override {
    Block& last = Last();
    // The caller reports how much of the offered span it filled. A larger count would make later
    // steps read past the block.
    if (last.len + n > last.cap) AssertFail("self.pos + cnt <= buf.len()");
    last.len += n;
  }

  void PutSlice(std::span<const std::uint8_t> data) {
    Block& last = Last();
    // Fills the last block, then puts the remainder in one new block large enough for it. With 100
    // bytes free and 250 to store, 100 go into the old block and 150 into the new one.
    std::size_t first = std::min(data.size(), last.cap - last.len);
    if (first) std::memcpy(last.data.get() + last.len, data.data(), first);
    last.len += first;
    std::size_t rest = data.size() - first;
    if (rest == 0) return;
    Block& b = NewBlock(std::max(rest, kMainBufferSize));
    std::memcpy(b.data.get(), data.data() + first, rest);
    b.len = rest;
  }

 private:
  Block& Last() { return w_.overflow_.empty() ? w_.main_ : w_.overflow_.back(); }
  Block& NewBlock(std::size_t cap) {
    Block b;
    b.data = std::make_unique<std::uint8_t[]>(cap);  // zeroed
    b.cap = cap;
    w_.overflow_.push_back(std::move(b));
    return w_.overflow_.back();
  }
  Writer& w_;
};

// What OpenFile found, kept apart from the writer so that a failed open leaves the current file in
// use. It does not close fd itself; the receiver takes that over.
struct Writer::OpenedFile {
  int fd = -1;
  std::string path;
  std::uint32_t index = 0;
  std::uint32_t table_offset = 0;
  std::uint32_t page_offset = 0;
};

// The main buffer is allocated once and reused from page to page; ClearPending only resets its
// length.
Writer::Writer(Config config) : config_(std::move(config)) {
  main_.data = std::make_unique<std::uint8_t[]>(kMainBufferSize);
  main_.cap = kMainBufferSize;
}

// Closes without flushing, so Flush must be called before if the output still held by the
// compressor is to be kept.
Writer::~Writer() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::unique_ptr<Writer>> Writer::New(Config config) {
  return NewWithTime(std::move(config), UnixTime(::time(nullptr)));
}

base::Result<std::unique_ptr<Writer>> Writer::NewWithTime(Config config, UnixTime now) {
  std::unique_ptr<Writer> w(new Writer(std::move(config)));
  BASE_TRY(OpenedFile f, w->OpenFile(now));
  w->fd_ = f.fd;
  w->path_ = std::move(f.path);
  w->table_offset_ = f.table_offset;
  w->file_size_ = f.page_offset;
  w->page_bytes_ = 0;
  w->page_time_ = now;
  // Only fills the buffer; the page header reaches the file with the first record or flush.
  w->PutHeader();
  return w;
}

// PutHeader places the exchange bytes in the main buffer without a bounds check of its own and
// relies on these limits. Exactly 2048 and 1024 still pass.
base::Error Writer::CheckHeaderLimits() const {
  if (!config_.scheme) return {};
  std::size_t epk = config_.scheme->exchange->EpkLength();
  std::size_t kn = config_.scheme->cipher->KeyNonceLength();
  if (epk > 2048 || kn > 1024) return CoreError::HeaderLimit(epk, kn);
  return {};
}

base::Result<Writer::OpenedFile> Writer::OpenFile(UnixTime t) {
  // Checked before any file is touched, so the header always fits later.
  BASE_RETURN_IF_ERROR(CheckHeaderLimits());
  // Tries one index after another while files are locked by others, up to kLockCandidates of them.
  // Any other outcome ends the loop.
  for (int i = 0;; ++i) {
    OpenedFile f;
    f.index = config_.index + std::uint32_t(i);
    f.path = JoinPath(config_.directory, FormatLogName(config_.name, f.index, t));
    int fd = ::open(f.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return base::ErrnoError("quelmlog: open " + f.path, errno);
    // Closes the descriptor on each way out, including the continue to the next candidate. It
    // holds a reference, so setting fd to -1 at the end disarms it.
    struct Closer {
      int& fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } closer{fd};

    if (config_.exclusive_lock) {
      int rc;
      do rc = ::flock(fd, LOCK_EX | LOCK_NB);
      while (rc != 0 && errno == EINTR);
      if (rc != 0) {
        // Saved at once, since later calls may overwrite errno.
        int e = errno;
        if (e == EWOULDBLOCK && config_.next_file_when_locked) {
          if (i + 1 >= kLockCandidates) return CoreError::Locked();
          continue;
        }
        return base::ErrnoError("quelmlog: lock " + f.path, e);
      }
    }

    std::uint8_t head[kFileHeaderSize];
    BASE_TRY(std::size_t got, PreadFull(fd, head, sizeof head, 0, f.path));
    // The table block starts at 8, with its link at 12 and its first slot at 16. A file is
    // continued only if its header is whole, carries the mark and has that slot filled; otherwise
    // its contents are discarded and it is started afresh.
    if (got == kFileHeaderSize && std::memcmp(head, "QmfH", 4) == 0 && GetU32(head + 16) != 0) {
      f.table_offset = 8;
      BASE_TRY(f.page_offset, Allocate(fd, f.table_offset, f.path));
    } else {
      if (got > 0 && ::ftruncate(fd, 0) != 0) return base::ErrnoError("quelmlog: truncate " + f.path, errno);
      std::uint8_t fresh[kFileHeaderSize] = {};
      std::memcpy(fresh, "QmfH", 4);
      std::memcpy(fresh + 8, "Qptb", 4);
      // The first page follows directly behind the header.
      PutU32(fresh + 16, kFileHeaderSize);
      BASE_RETURN_IF_ERROR(PwriteFull(fd, fresh, sizeof fresh, 0, f.path));
      f.table_offset = 8;
      f.page_offset = kFileHeaderSize;
    }
    BASE_RETURN_IF_ERROR(SeekEnd(fd, f.path));
    if (config_.synchronise) BASE_RETURN_IF_ERROR(Sync(fd, f.path));
    // Stored only once the file is ready, so after skipping locked files the index names the one
    // really in use.
    config_.index = f.index;
    f.fd = fd;
    fd = -1;  // handed over
    return f;
  }
}

// Enters the present end of the file in the page table. table_offset is read and updated: it moves
// to the block where the search ended, so the next call does not walk the full ones again.
base::Result<std::uint32_t> Writer::Allocate(int fd, std::uint32_t& table_offset, const std::string& path) {
  BASE_TRY(std::uint64_t length, FileLength(fd, path));
  std::uint8_t block[kTableBlockSize];
  std::uint32_t off = table_offset;
  BASE_TRY(std::size_t got, PreadFull(fd, block, sizeof block, off, path));
  if (got != sizeof block) return base::NewError("quelmlog: read " + path + ": table block cut short");
  for (;;) {
    std::uint32_t next = GetU32(block + 4);
    if (next == 0) break;
    // Blocks are only ever appended, so a link that does not point forward
    // to a whole table block is damage: the chain ends here and the link is
    // cleared when this block is written back.
    std::uint8_t candidate[kTableBlockSize];
    bool good = next > off && std::uint64_t(next) + kTableBlockSize <= length;
    if (good) {
      BASE_TRY(std::size_t n, PreadFull(fd, candidate, sizeof candidate, next, path));
      good = n == sizeof candidate && std::memcmp(candidate, "Qptb", 4) == 0;
    }
    if (!good) {
      PutU32(block + 4, 0);
      break;
    }
    off = next;
    std::memcpy(block, candidate, sizeof block);
  }
  table_offset = off;
  if (length > kMaxOffset) return CoreError::TooLarge(length);

  for (std::size_t s = 0; s < kTableSlots; ++s) {
    std::uint8_t* slot = block + 8 + 4 * s;
    // Zero marks a free slot. No page can start at 0, where the file header is, so the two cannot
    // be confused.
    if (GetU32(slot) != 0) continue;
    PutU32(slot, std::uint32_t(length));
    BASE_RETURN_IF_ERROR(PwriteFull(fd, block, sizeof block, off, path));
    return std::uint32_t(length);
  }

  // The block is full: append a new one whose first page follows it.
  if (length + kTableBlockSize > kMaxOffset) return CoreError::TooLarge(length + kTableBlockSize);
  std::uint8_t fresh[kTableBlockSize] = {};
  std::memcpy(fresh, "Qptb", 4);
  // The new block will sit at the old end of the file, so its first page starts one block size
  // later.
  PutU32(fresh + 8, std::uint32_t(length + kTableBlockSize));
  BASE_RETURN_IF_ERROR(PwriteFull(fd, fresh, sizeof fresh, off_t(length), path));
  // The new block goes to disk before the link to it is written, so an interruption between the
  // two leaves an unlinked block and not a link to missing data.
  if (config_.synchronise) BASE_RETURN_IF_ERROR(Sync(fd, path));
  PutU32(block + 4, std::uint32_t(length));
  BASE_RETURN_IF_ERROR(PwriteFull(fd, block, sizeof block, off, path));
  table_offset = std::uint32_t(length);
  return std::uint32_t(length);
}

void Writer::PutHeader() {
  // The header is built at the start of the main buffer and would overwrite bytes still waiting
  // there.
  if (main_.len != 0 || !overflow_.empty()) AssertFail("page header into a non-empty buffer");
  std::uint8_t* h = main_.data.get();
  std::memset(h, 0, kPageHeaderFixedSize);
  // Bytes 0 to 3 hold the mark, 6 and 7 the compressor and scheme marks, 8 to 15 the time with the
  // low byte first, and 16 the version length. The version text follows the fixed part, then the
  // exchange bytes.
  std::memcpy(h, "QMPG", 4);
  h[6] = config_.compressor ? config_.compressor->Mark() : 0;
  h[7] = config_.scheme ? config_.scheme->mark : 0;
  std::uint64_t t = std::uint64_t(page_time_);
  for (int i = 0; i < 8; ++i) h[8 + i] = std::uint8_t(t >> (8 * i));
  const std::string& version = config_.app_version ? config_.app_version->str() : std::string();
  h[16] = std::uint8_t(version.size());
  std::memcpy(h + kPageHeaderFixedSize, version.data(), version.size());
  main_.len = kPageHeaderFixedSize + version.size();

  // Compressor and cipher are started anew for each page. The header is not encrypted: callers
  // take their mark after it is in the buffer.
  if (config_.compressor) config_.compressor->New();
  if (config_.scheme) {
    auto& s = *config_.scheme;
    std::size_t epk = s.exchange->EpkLength();
    std::vector<std::uint8_t> material(s.cipher->KeyNonceLength());
    s.exchange->Exchange({h + main_.len, epk}, material);
    main_.len += epk;
    s.cipher->New(material);
    // Wipes the key material once the cipher has been set up; unlike a plain memset, this call is
    // not optimized away.
    OPENSSL_cleanse(material.data(), material.size());
  }
}

// Counts bytes already sent as well, until ClearPending. Comparing it with written_ therefore
// tells whether anything is left to write.
std::size_t Writer::BufferedBytes() const {
  std::size_t n = main_.len;
  for (const Block& b : overflow_) n += b.len;
  return n;
}

void Writer::ClearPending() {
  // Lengths and written_ must go back to zero together, because written_ is a position within
  // these buffers.
  main_.len = 0;
  overflow_.clear();
  written_ = 0;
}

// Encrypts in place, in buffer order, from byte mark on. Bytes before the mark are the header or
// were encrypted earlier and must not pass through the cipher again. With 100 bytes in the main
// buffer, 50 in overflow and mark 80, the last 20 and then all 50 are processed.
void Writer::EncryptFrom(std::size_t mark) {
  if (!config_.scheme) return;
  std::size_t pos = 0;
  auto run = [&](Block& b) {
    std::size_t begin = std::max(mark, pos), end = pos + b.len;
    if (begin < end) config_.scheme->cipher->Process({b.data.get() + (begin - pos), end - begin});
    pos = end;
  };
  run(main_);
  for (Block& b : overflow_) run(b);
}

base::Error Writer::WritePending() {
  for (;;) {
    iovec iov[32];
    int count = 0;
    std::size_t pos = 0;
    auto add = [&](const Block& b) {
      // Rebuilt on each round, so a short write resumes where it stopped: with blocks of 100 and
      // 50 and written_ at 120, only the last 30 bytes are offered. Pieces beyond 32 wait for the
      // next round.
      std::size_t begin = std::max(written_, pos), end = pos + b.len;
      if (begin < end && count < 32) iov[count++] = {b.data.get() + (begin - pos), end - begin};
      pos = end;
    };
    add(main_);
    for (const Block& b : overflow_) add(b);
    if (count == 0) break;
    ssize_t n = ::writev(fd_, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("quelmlog: write " + path_, errno);
    }
    if (n == 0) return base::NewError("quelmlog: write " + path_ + ": failed to write whole buffer");
    // Bytes that reached the file are never sent again, even if a later
    // part of this write fails.
    written_ += std::size_t(n);
    file_size_ = SaturatingAdd(file_size_, std::uint64_t(n));
    page_bytes_ = SaturatingAdd(page_bytes_, std::uint64_t(n));
  }
  // Reached only when all is written. After an error the buffers stay, and the next call continues
  // from written_.
  ClearPending();
  return {};
}

base::Error Writer::SwitchToNext(UnixTime t) {
  // Works on a copy, so table_offset_ keeps its value if Allocate fails. The buffers must already
  // be flushed, or PutHeader aborts.
  std::uint32_t table = table_offset_;
  BASE_TRY(std::uint32_t page, Allocate(fd_, table, path_));
  table_offset_ = table;
  BASE_RETURN_IF_ERROR(SeekEnd(fd_, path_));
  file_size_ = page;
  page_bytes_ = 0;
  page_time_ = t;
  PutHeader();
  return {};
}

base::Error Writer::Flush() {
  // Taken before the compressor adds its output, so bytes left over from an earlier failed write,
  // already encrypted, are not encrypted twice.
  std::size_t mark = BufferedBytes();
  if (config_.compressor) {
    Buffer out(*this);
    config_.compressor->Flush(out);
  }
  if (BufferedBytes() == written_) return {};
  EncryptFrom(mark);
  return WritePending();
}

base::Error Writer::WriteMaybeFlush(UnixTime record_time, std::span<const std::uint8_t> record, bool flush) {
  // A longer record is cut to the limit without an error, and the policy too sees the cut form.
  record = record.first(std::min(record.size(), kMaxRecordBytes));
  int new_files = 0;
  // After a new file the policy is asked again, now against the fresh page; after a new page it is
  // not.
  for (;;) {
    ChunkBehavior b =
        config_.rotation_policy(config_, page_time_, record_time, file_size_, page_bytes_, record);
    if (b.kind == ChunkBehavior::kNewFile) {
      std::uint32_t old_index = config_.index;
      // Set first because OpenFile begins its search at this index.
      config_.index = b.index;
      (void)Flush();  // best effort: the old file keeps what it can
      auto opened = OpenFile(record_time);
      if (!opened) {
        // Nothing changed: the writer stays on its old file and page, with
        // whatever the failed flush left pending.
        config_.index = old_index;
        return opened.error();
      }
      // Drops what the flush could not write: those bytes belong to the old page, and PutHeader
      // needs empty buffers.
      ClearPending();
      ::close(fd_);
      fd_ = opened->fd;
      path_ = std::move(opened->path);
      table_offset_ = opened->table_offset;
      file_size_ = opened->page_offset;
      page_bytes_ = 0;
      page_time_ = record_time;
      PutHeader();
      // Stops a policy that keeps asking for new files. The writer stays on the last file opened,
      // and the record is not written.
      if (++new_files >= kMaxNewFilesPerRecord) return CoreError::TooManyNewFile();
      continue;
    }
    if (b.kind == ChunkBehavior::kNewPage) {
      BASE_RETURN_IF_ERROR(Flush());
      BASE_RETURN_IF_ERROR(SwitchToNext(record_time));
    }
    break;
  }

  // Zero means no limit. The size is checked before this record is added, so with a limit of 1000
  // a file at 1000 still takes one more and may end above it.
  if (config_.max_size != 0 && file_size_ > config_.max_size) return CoreError::TooLarge(file_size_);

  std::size_t mark = BufferedBytes();
  Buffer out(*this);
  if (config_.compressor) {
    config_.compressor->Process(record, out);
    if (flush) config_.compressor->Flush(out);
  } else {
    // Without a compressor nothing is held back, so flush makes no difference.
    out.PutSlice(record);
  }
  // The compressor may keep the record and give out nothing yet. If no header or leftover is
  // waiting either, there is nothing to write.
  if (BufferedBytes() == written_) return {};
  EncryptFrom(mark);
  return WritePending();
}

}  // namespace plainlog::quelmlog
