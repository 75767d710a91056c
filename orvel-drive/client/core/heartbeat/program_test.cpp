// The fake-heartbeat program: a drive core's heartbeat client beats against
// it, and it ends with its standard input.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "orvel-drive/client/core/heartbeat/client.h"
#include "testing/fake_heartbeat/fake_heartbeat.h"

namespace orveldrive::heartbeat {
namespace {

// Starts the real binary with its standard input and output on pipes, so the port is learned and
// the end of the program is caused through them.
TEST(FakeHeartbeatProgramTest, ServesTheHeartbeatUntilItsInputEnds) {
  int in[2], out[2];
  // Close-on-exec keeps the original pipe descriptors out of the program, while the dup2 copies
  // stay open across exec. If the program inherited in[1], it would hold its own input open, and
  // closing that end here would not give it end of file.
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::execl(FAKE_HEARTBEAT_BIN, FAKE_HEARTBEAT_BIN, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The scan blocks until the program prints its port or closes its output. Closing f also closes
  // out[0].
  FILE* f = ::fdopen(out[0], "r");
  unsigned port = 0;
  EXPECT_EQ(std::fscanf(f, "%u", &port), 1);
  std::fclose(f);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  Client client({.BaseURL = base});
  auto policy = client.Heartbeat(base::Context::Background(), Request{.DeviceID = "d"});
  ASSERT_TRUE(policy.ok()) << policy.error().text();
  EXPECT_EQ(policy->ConfigVersion, 1);
  EXPECT_EQ(*policy, [] {
    runtimepolicy::Policy p = runtimepolicy::Default();
    p.ConfigVersion = 1;
    return p;
  }());
  httpclient::Client http;
  auto req = httpclient::NewRequest("POST", base + std::string(fake_heartbeat::kEventsReportPath), "{}");
  ASSERT_TRUE(req.ok());
  auto res = http.Do(base::Context::Background(), *req);
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"code":0})");

  ::close(in[1]);
  // A pidfd becomes readable when the process exits, which gives the wait a 60 second limit that
  // waitpid lacks.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0);
  pollfd p{pidfd, POLLIN, 0};
  bool exited = ::poll(&p, 1, 60000) == 1;
  ::close(pidfd);
  // Killing a program that is still running keeps the waitpid below from blocking on it.
  if (!exited) ::kill(pid, SIGKILL);
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(exited) << "the program did not end with its input";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace orveldrive::heartbeat
