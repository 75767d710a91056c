/*
 * Implements streams over memory and file descriptors, and helpers that drain them or wrap errno.
 * Readers report their end as ErrEOF, which ReadUpTo turns into a normal finish while passing
 * other errors on. Failed system calls go through ErrnoError, so ErrnoOf can recover the number
 * from a chain.
 */
#include "base/io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/sentinel.h"

namespace base {

const Error ErrShortWrite = NewSentinel("short write");
const Error ErrEOF = NewSentinel("EOF");
const Error ErrUnexpectedEOF = NewSentinel("unexpected EOF");
const Error ErrClosed = NewSentinel("file already closed");
const Error ErrWouldBlock = NewSentinel("write would block");

Error FdWriter::Write(std::string_view p) {
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", errno);
    }
    // Zero sets no errno, and retrying it could loop forever.
    if (n == 0) return ErrShortWrite;
    done += size_t(n);
  }
  return {};
}

const Error ErrSeekNotSupported = NewSentinel("seek not supported");
const Error ErrResetNotSupported = NewSentinel("reset not supported");

Result<int64_t> Body::Seek(int64_t, Whence) { return ErrSeekNotSupported; }
Error Body::Reset() { return ErrResetNotSupported; }

IOResult StringBody::Read(char* p, size_t len) {
  // Seek may have put pos_ beyond the end; testing first keeps the unsigned subtraction below from
  // wrapping.
  if (pos_ >= data_.size()) return {0, ErrEOF};
  size_t n = std::min(len, data_.size() - pos_);
  std::memcpy(p, data_.data() + pos_, n);
  pos_ += n;
  return {n, {}};
}

Result<int64_t> StringBody::Seek(int64_t offset, Whence whence) {
  int64_t base = whence == Whence::kStart ? 0 : whence == Whence::kCurrent ? int64_t(pos_) : int64_t(data_.size());
  // With 11 bytes, offset -2 from kEnd gives 9. Positions past the end are accepted, and Read then
  // reports ErrEOF.
  int64_t to = base + offset;
  if (to < 0) return NewError("seek: negative position");
  pos_ = size_t(to);
  return to;
}

Error StringBody::Reset() {
  pos_ = 0;
  return {};
}

int64_t StringBody::Remaining() const { return pos_ >= data_.size() ? 0 : int64_t(data_.size() - pos_); }

FileBody::~FileBody() {
  if (owns_ && fd_ >= 0) ::close(fd_);
}

IOResult FileBody::Read(char* p, size_t len) {
  if (fd_ < 0) return {0, ErrClosed};
  for (;;) {
    ssize_t n = ::read(fd_, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {0, ErrnoError("read", errno)};
    // A zero return for len 0 says nothing about the end of the file.
    if (n == 0 && len > 0) return {0, ErrEOF};
    return {size_t(n), {}};
  }
}

Error FileBody::Close() {
  if (fd_ < 0) return ErrClosed;
  int fd = fd_;
  // Cleared before closing, even if that fails: the number may soon belong to another file, which
  // a second close would hit.
  fd_ = -1;
  if (owns_ && ::close(fd) != 0) return ErrnoError("close", errno);
  return {};
}

Result<int64_t> FileBody::Seek(int64_t offset, Whence whence) {
  if (fd_ < 0) return ErrClosed;
  int w = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
  off_t to = ::lseek(fd_, off_t(offset), w);
  if (to < 0) return ErrnoError("seek", errno);
  return int64_t(to);
}

int64_t FileBody::Remaining() const {
  if (fd_ < 0) return -1;
  // Moving by 0 reads the offset without changing it; on a pipe this fails and the result is -1.
  off_t off = ::lseek(fd_, 0, SEEK_CUR);
  struct stat st {};
  if (off < 0 || ::fstat(fd_, &st) != 0 || off > st.st_size) return -1;
  return int64_t(st.st_size - off);
}

IOResult LimitedBody::Read(char* p, size_t len) {
  if (left_ <= 0) return {0, ErrEOF};
  IOResult r = inner_.Read(p, std::min<size_t>(len, size_t(left_)));
  // Counts the bytes delivered, not those asked for, so a short read does not use up the limit.
  left_ -= int64_t(r.n);
  return r;
}

ReadAllResult ReadUpTo(ByteReader& r, size_t max) {
  ReadAllResult out;
  char buf[16384];
  while (out.data.size() < max) {
    IOResult got = r.Read(buf, std::min(sizeof buf, max - out.data.size()));
    // Appended before the error is looked at, since a read may bring both bytes and an error.
    out.data.append(buf, got.n);
    if (got.err) {
      if (!Is(got.err, ErrEOF)) out.err = got.err;
      break;
    }
  }
  return out;
}

// A chunk of 0 becomes 1; otherwise Read would return no bytes and no error without end.
StringByteReader::StringByteReader(std::string data, size_t chunk, Error end)
    : data_(std::move(data)), chunk_(chunk ? chunk : 1), end_(end ? std::move(end) : ErrEOF) {}

IOResult StringByteReader::Read(char* p, size_t len) {
  if (pos_ >= data_.size()) return {0, end_};
  size_t n = std::min({len, chunk_, data_.size() - pos_});
  std::memcpy(p, data_.data() + pos_, n);
  pos_ += n;
  return {n, {}};
}

Writer& StderrWriter() {
  // Never deleted, so it can still be used while static objects are destroyed.
  static FdWriter* w = new FdWriter(2);
  return *w;
}

Error ErrnoError(std::string_view context, int err) {
  std::string text(context);
  text += ": ";
  text += std::strerror(err);
  return MakeError<ErrnoErrorNode>(std::move(text), err);
}

int ErrnoOf(const Error& err) {
  const auto* e = As<ErrnoErrorNode>(err);
  return e ? e->err() : 0;
}

Error MemoryWriter::Write(std::string_view p) {
  {
    std::lock_guard lock(mu_);
    text_.append(p);
  }
  // Notifies after the lock is released, so a woken waiter need not block on mu_ again.
  changed_.notify_all();
  return {};
}

std::string MemoryWriter::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

size_t MemoryWriter::Count(std::string_view needle) const {
  std::lock_guard lock(mu_);
  return CountLocked(needle);
}

// The caller must hold mu_, which is not recursive; this is why the predicate in WaitFor cannot
// use Count. Stepping by the needle's length finds "xx" twice in "xxxx", and an empty needle would
// never advance.
size_t MemoryWriter::CountLocked(std::string_view needle) const {
  if (needle.empty()) return 0;
  size_t n = 0;
  for (size_t at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + needle.size())) ++n;
  return n;
}

bool MemoryWriter::WaitFor(std::string_view needle, size_t n, Duration timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return CountLocked(needle) >= n; });
}

std::vector<std::string> MemoryWriter::Lines(std::string_view needle) const {
  // Works on a copy, so writers are not held up during the scan.
  std::string t = Text();
  std::vector<std::string> out;
  // A final '\n' adds no empty last line, while an unterminated last line still counts.
  for (size_t start = 0; start < t.size();) {
    size_t end = t.find('\n', start);
    if (end == std::string::npos) end = t.size();
    std::string_view line(t.data() + start, end - start);
    if (line.find(needle) != std::string_view::npos) out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

}  // namespace base
