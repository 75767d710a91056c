#include "orvel-daemon/internal/subprocess/stdio.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/io.h"

namespace orveldaemon::subprocess {

namespace {

constexpr const char* kStreamNames[3] = {"stdin", "stdout", "stderr"};

base::Error CloseFile(FileRef& slot) {
  if (!slot) return {};
  base::Error err = slot->Close();
  slot.reset();
  return base::Is(err, base::ErrClosed) ? base::Error() : err;
}

base::Error CloseStream(std::shared_ptr<platform::FdStream>& slot) {
  if (!slot) return {};
  base::Error err = slot->Close();
  slot.reset();
  return base::Is(err, base::ErrClosed) ? base::Error() : err;
}

}  // namespace

base::Error Stdio::Open(int index, StreamMode mode, const FileRef& file) {
  const char* name = kStreamNames[index];
  size_t i = size_t(index);
  if (file && mode != StreamMode::kFile) {
    return base::NewError(fmt::format("subprocess: {} stream file requires StreamFile", name));
  }
  switch (mode) {
    case StreamMode::kUnset:
      return base::NewError(fmt::format("subprocess: {} stream mode is required", name));
    case StreamMode::kInherit:
      child_[i] = File::Std(index);
      return {};
    case StreamMode::kPipe: {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) {
        return base::Errorf("subprocess: open {} pipe: {}", name, base::ErrnoError("pipe", errno));
      }
      int child_end = index == 0 ? fds[0] : fds[1];
      int parent_end = index == 0 ? fds[1] : fds[0];
      child_[i] = std::make_shared<File>(child_end);
      owned_[i] = true;
      parent_[i] = std::make_shared<platform::FdStream>(parent_end);
      return {};
    }
    case StreamMode::kNull: {
      auto f = platform::process::OpenFile("/dev/null", index == 0 ? O_RDONLY : O_WRONLY);
      if (!f) return base::Errorf("subprocess: open {} null device: {}", name, f.error());
      child_[i] = *f;
      owned_[i] = true;
      return {};
    }
    case StreamMode::kFile:
      if (!file) return base::NewError(fmt::format("subprocess: {} stream file is required", name));
      child_[i] = file;
      return {};
  }
  return base::NewError(fmt::format("subprocess: unknown {} stream mode {}", name, int(mode)));
}

base::Result<Stdio> OpenStdio(const StdioSpec& spec) {
  Stdio s;
  const Stream* streams[3] = {&spec.stdin_stream, &spec.stdout_stream, &spec.stderr_stream};
  for (int i = 0; i < 3; ++i) {
    if (base::Error err = s.Open(i, streams[i]->mode, streams[i]->file)) {
      return base::Join({err, s.Close()});
    }
  }
  return s;
}

base::Error Stdio::CloseChild() {
  std::vector<base::Error> errs;
  for (size_t i = 0; i < 3; ++i) {
    if (owned_[i]) errs.push_back(CloseFile(child_[i]));
  }
  return base::Join(std::move(errs));
}

base::Error Stdio::Close() {
  std::vector<base::Error> errs;
  for (size_t i = 0; i < 3; ++i) {
    if (owned_[i]) errs.push_back(CloseFile(child_[i]));
    errs.push_back(CloseStream(parent_[i]));
  }
  return base::Join(std::move(errs));
}

}  // namespace orveldaemon::subprocess
