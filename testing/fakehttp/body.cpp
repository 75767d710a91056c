// Response bodies: bytes in memory, in a file, or a slice of another body.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "testing/fakehttp/server.h"

namespace fakehttp {
namespace {

class SharedBytes final : public Body {
 public:
  explicit SharedBytes(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  uint64_t size() const override { return data_->size(); }
  bool Read(uint64_t offset, uint64_t length, const std::function<bool(std::string_view)>& sink) const override {
    // Reading at exactly the end succeeds with nothing and leaves the sink uncalled; an offset
    // past it fails.
    if (offset > data_->size()) return false;
    length = std::min<uint64_t>(length, data_->size() - offset);
    if (length == 0) return true;
    return sink(std::string_view(*data_).substr(size_t(offset), size_t(length)));
  }

 private:
  std::shared_ptr<const std::string> data_;
};

// Opens the file anew for each read, so the object holds no descriptor and concurrent reads do not
// disturb each other. The size is the one given by the caller, not looked up.
class FileBytes final : public Body {
 public:
  FileBytes(std::string path, uint64_t size) : path_(std::move(path)), size_(size) {}
  uint64_t size() const override { return size_; }
  bool Read(uint64_t offset, uint64_t length, const std::function<bool(std::string_view)>& sink) const override {
    if (offset > size_) return false;
    length = std::min(length, size_ - offset);
    // An empty read succeeds without touching the file.
    if (length == 0) return true;
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Pieces are at most 1 MiB, so large files are not loaded whole: with full reads, 2.5 MiB
    // reaches the sink as 1, 1 and 0.5 MiB.
    std::string buf(std::min<uint64_t>(length, 1 << 20), '\0');
    bool ok = true;
    while (ok && length > 0) {
      ssize_t n = ::pread(fd, buf.data(), size_t(std::min<uint64_t>(buf.size(), length)), off_t(offset));
      // Zero means the file ends before the promised size, which fails the read just as an error
      // does. An interrupted call is repeated.
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        ok = false;
        break;
      }
      // A sink that returns false stops the loop, and the read reports false.
      ok = sink(std::string_view(buf.data(), size_t(n)));
      offset += uint64_t(n);
      length -= uint64_t(n);
    }
    ::close(fd);
    return ok;
  }

 private:
  std::string path_;
  uint64_t size_;
};

class Slice final : public Body {
 public:
  Slice(std::shared_ptr<const Body> body, uint64_t offset, uint64_t length)
      : body_(std::move(body)), offset_(std::min(offset, body_->size())),
        length_(std::min(length, body_->size() - offset_)) {}
  uint64_t size() const override { return length_; }
  bool Read(uint64_t offset, uint64_t length, const std::function<bool(std::string_view)>& sink) const override {
    if (offset > length_) return false;
    // Moves the offset into the inner body and cuts the length at the slice's end: in that slice
    // of 20, a read at 5 for 100 becomes one at 85 for 15.
    return body_->Read(offset_ + offset, std::min(length, length_ - offset), sink);
  }

 private:
  std::shared_ptr<const Body> body_;
  uint64_t offset_;
  uint64_t length_;
};

}  // namespace

std::shared_ptr<const Body> MemoryBody(std::string data) {
  return std::make_shared<SharedBytes>(std::make_shared<const std::string>(std::move(data)));
}

std::shared_ptr<const Body> SharedBody(std::shared_ptr<const std::string> data) {
  return std::make_shared<SharedBytes>(std::move(data));
}

std::shared_ptr<const Body> FileBody(std::string path, uint64_t size) {
  return std::make_shared<FileBytes>(std::move(path), size);
}

std::shared_ptr<const Body> SliceBody(std::shared_ptr<const Body> body, uint64_t offset, uint64_t length) {
  return std::make_shared<Slice>(std::move(body), offset, length);
}

// A null body gives an empty string. If the read fails part-way, the text holds what had arrived
// until then.
std::string BodyText(const Body* body) {
  std::string out;
  if (body == nullptr) return out;
  out.reserve(size_t(body->size()));
  body->Read(0, body->size(), [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  return out;
}

}  // namespace fakehttp
