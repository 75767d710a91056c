#include "orvel-daemon/internal/subprocess/stdio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/proc_audit/proc_audit.h"

namespace orveldaemon::subprocess {
namespace {

bool IsOpen(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) >= 0; }

TEST(StdioTest, ModeByStream) {
  struct Case {
    StreamMode mode;
    bool parent;       // the parent keeps an end
    bool child_owned;  // the child end is closed by CloseChild and Close
  } cases[] = {
      {StreamMode::kInherit, false, false},
      {StreamMode::kPipe, true, true},
      {StreamMode::kNull, false, true},
      {StreamMode::kFile, false, false},
  };
  for (int index = 0; index < 3; ++index) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "stream " << index << " mode " << int(c.mode));
      size_t fds_before = proc_audit::OpenDescriptors();
      FileRef caller_file = *platform::process::OpenFile("/dev/null", O_RDWR);
      StdioSpec spec{{StreamMode::kInherit, nullptr}, {StreamMode::kInherit, nullptr}, {StreamMode::kInherit, nullptr}};
      Stream& s = index == 0 ? spec.stdin_stream : index == 1 ? spec.stdout_stream : spec.stderr_stream;
      s.mode = c.mode;
      if (c.mode == StreamMode::kFile) s.file = caller_file;
      auto opened = OpenStdio(spec);
      ASSERT_TRUE(opened.ok()) << opened.error().text();
      Stdio& stdio = *opened;
      FileRef child = stdio.ChildFiles()[size_t(index)];
      ASSERT_TRUE(child);
      const auto& parent = index == 0 ? stdio.Stdin() : index == 1 ? stdio.Stdout() : stdio.Stderr();
      EXPECT_EQ(parent != nullptr, c.parent);
      if (c.mode == StreamMode::kInherit) {
        EXPECT_EQ(child->fd(), index);
      }
      if (c.mode == StreamMode::kFile) {
        EXPECT_EQ(child, caller_file);
      }
      if (c.mode == StreamMode::kNull) {
        int want = index == 0 ? O_RDONLY : O_WRONLY;
        EXPECT_EQ(fcntl(child->fd(), F_GETFL) & O_ACCMODE, want);
      }
      if (c.mode == StreamMode::kPipe) {
        // Bytes go parent to child for stdin, child to parent otherwise.
        if (index == 0) {
          ASSERT_EQ(parent->Write("x").n, 1u);
          char b = 0;
          ASSERT_EQ(read(child->fd(), &b, 1), 1);
          EXPECT_EQ(b, 'x');
        } else {
          ASSERT_EQ(write(child->fd(), "y", 1), 1);
          char b = 0;
          ASSERT_EQ(parent->Read(&b, 1).n, 1u);
          EXPECT_EQ(b, 'y');
        }
      }
      int child_fd = child->fd();
      EXPECT_FALSE(stdio.CloseChild());
      EXPECT_EQ(IsOpen(child_fd), !c.child_owned);
      EXPECT_FALSE(stdio.CloseChild());  // again: nothing left to close
      EXPECT_FALSE(stdio.Close());
      EXPECT_FALSE(stdio.Close());
      if (c.mode == StreamMode::kInherit) {
        EXPECT_TRUE(IsOpen(index));
      }
      if (c.mode == StreamMode::kFile) {
        EXPECT_TRUE(IsOpen(caller_file->fd()));
      }
      child.reset();
      (void)caller_file->Close();  // the caller's own to close
      EXPECT_EQ(proc_audit::OpenDescriptors(), fds_before);
    }
  }
}

TEST(StdioTest, Refusals) {
  FileRef file = *platform::process::OpenFile("/dev/null", O_RDWR);
  Stream pipe{StreamMode::kPipe, nullptr};
  struct Case {
    StdioSpec spec;
    const char* want;
  } cases[] = {
      {{{StreamMode::kNull, file}, pipe, pipe}, "subprocess: stdin stream file requires StreamFile"},
      {{{StreamMode::kUnset, file}, pipe, pipe}, "subprocess: stdin stream file requires StreamFile"},
      {{pipe, {StreamMode::kUnset, nullptr}, pipe}, "subprocess: stdout stream mode is required"},
      {{pipe, pipe, {StreamMode(7), nullptr}}, "subprocess: unknown stderr stream mode 7"},
      {{pipe, pipe, {StreamMode::kFile, nullptr}}, "subprocess: stderr stream file is required"},
      {{pipe, pipe, {StreamMode::kPipe, file}}, "subprocess: stderr stream file requires StreamFile"},
  };
  for (const Case& c : cases) {
    // A failure on a later stream closes the pipes opened before it.
    size_t fds_before = proc_audit::OpenDescriptors();
    auto opened = OpenStdio(c.spec);
    ASSERT_FALSE(opened.ok()) << c.want;
    EXPECT_EQ(opened.error().text(), c.want);
    EXPECT_EQ(proc_audit::OpenDescriptors(), fds_before) << c.want;
  }
  EXPECT_TRUE(IsOpen(file->fd()));
}

}  // namespace
}  // namespace orveldaemon::subprocess
