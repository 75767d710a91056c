#include "base/io.h"

#include <unistd.h>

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
