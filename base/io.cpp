#include "base/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace base {

const Error ErrShortWrite = NewError("short write");
const Error ErrEOF = NewError("EOF");
const Error ErrUnexpectedEOF = NewError("unexpected EOF");
const Error ErrClosed = NewError("file already closed");

Error FdWriter::Write(std::string_view p) {
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", errno);
    }
    if (n == 0) return ErrShortWrite;
    done += size_t(n);
  }
  return {};
}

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

}  // namespace base
