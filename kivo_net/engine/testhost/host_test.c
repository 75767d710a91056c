/* A C host: loads the engine binding's test face at run time and makes real
 * requests through the engine library to a loopback server. Exit status 0
 * when every check holds. */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kivo_net/engine/testhost/testhost.h"

static int failures = 0;

#define CHECK(cond, ...)                                   \
  do {                                                     \
    if (!(cond)) {                                         \
      fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
      fprintf(stderr, __VA_ARGS__);                        \
      fprintf(stderr, "\n");                               \
      ++failures;                                          \
    }                                                      \
  } while (0)

static int (*run)(kivo_test_fetch*);
static void (*release)(kivo_test_fetch*);

static kivo_test_fetch Fetch(const char* method, const char* url) {
  kivo_test_fetch f;
  memset(&f, 0, sizeof f);
  f.method = method;
  f.url = url;
  return f;
}

/* A port that listens but never accepts: no response head ever comes. */
static int SilentPort(char* url, size_t n) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  socklen_t len = sizeof a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, (struct sockaddr*)&a, sizeof a);
  listen(fd, 8);
  getsockname(fd, (struct sockaddr*)&a, &len);
  snprintf(url, n, "http://127.0.0.1:%d/", ntohs(a.sin_port));
  return fd;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <path of the binding's test library>\n", argv[0]);
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  int (*init)(void) = (int (*)(void))dlsym(lib, "kivo_test_init");
  run = (int (*)(kivo_test_fetch*))dlsym(lib, "kivo_test_run");
  release = (void (*)(kivo_test_fetch*))dlsym(lib, "kivo_test_fetch_free");
  if (!init || !run || !release) {
    fprintf(stderr, "dlsym: %s\n", dlerror());
    return 2;
  }
  CHECK(init() == 1, "the first init starts the engine");
  CHECK(init() == 0, "a second init finds it started");

  /* A GET streams: head, reads and the end all wake us from the executor.
   * The server sends each piece only once we wait for it: 19 waits at least. */
  kivo_test_fetch f = Fetch("GET", "/bytes?n=300000&drip=1");
  f.drip = 1;
  CHECK(run(&f) == 0, "run");
  CHECK(f.status == 200, "status %d", f.status);
  CHECK(f.body_out_len == 300000, "length %zu", f.body_out_len);
  CHECK(f.body_out && f.body_out[26] == 'a' && f.body_out[299999] == (char)('a' + 299999 % 26), "content");
  CHECK(f.wakes >= 19, "wakes %d", f.wakes);
  CHECK(f.wakes_off_executor == 0, "%d wakes came from another thread", f.wakes_off_executor);
  CHECK(strcmp(f.receipt, "status 200") == 0, "receipt %s", f.receipt);
  CHECK(f.error[0] == 0, "error %s", f.error);
  release(&f);

  /* Request bodies. */
  static char big[50000];
  memset(big, 'q', sizeof big);
  struct {
    const char* name;
    const char* body;
    size_t len;
    int mode;
    const char* chunked;
  } bodies[] = {
      {"whole", "payload", 7, 0, "0"},
      {"empty", "", 0, 0, "0"},
      {"streamed known length", big, sizeof big, 1, "0"},
      {"streamed unknown length", big, sizeof big, 2, "1"},
  };
  for (size_t i = 0; i < sizeof bodies / sizeof bodies[0]; ++i) {
    f = Fetch("POST", "/echo");
    f.body = bodies[i].body;
    f.body_len = bodies[i].len;
    f.body_mode = bodies[i].mode;
    CHECK(run(&f) == 0, "%s: run", bodies[i].name);
    CHECK(f.error[0] == 0, "%s: error %s", bodies[i].name, f.error);
    CHECK(f.body_out_len == bodies[i].len && memcmp(f.body_out, bodies[i].body, bodies[i].len) == 0,
          "%s: echoed %zu bytes", bodies[i].name, f.body_out_len);
    CHECK(strcmp(f.echo_chunked, bodies[i].chunked) == 0, "%s: chunked %s", bodies[i].name, f.echo_chunked);
    release(&f);
  }

  /* A streamed body shorter than it declared. */
  f = Fetch("PUT", "/echo");
  f.body = "123456";
  f.body_len = 6;
  f.body_mode = 3;
  run(&f);
  CHECK(strcmp(f.error, "Cronet Error: code=0 / internal_code=0") == 0, "short body: %s", f.error);
  release(&f);

  /* A body that a 307 would send again: no rewind. */
  f = Fetch("POST", "/redirect307");
  f.body = "payload";
  f.body_len = 7;
  f.follow_redirects = 1;
  run(&f);
  CHECK(f.error[0] != 0, "rewind must fail");
  release(&f);

  /* Cancellation before the head and after it. */
  char silent[64];
  int fd = SilentPort(silent, sizeof silent);
  f = Fetch("GET", silent);
  f.cancel = 1;
  run(&f);
  CHECK(strcmp(f.receipt, "Custom Error: request canceled") == 0, "before head: %s", f.receipt);
  release(&f);
  close(fd);

  f = Fetch("GET", "/stall");
  f.cancel = 2;
  run(&f);
  CHECK(f.status == 200, "after head: status %d", f.status);
  CHECK(strcmp(f.receipt, "Custom Error: request canceled") == 0, "after head: %s", f.receipt);
  release(&f);

  /* Back-pressure: while nobody reads, the engine reads nothing either. */
  f = Fetch("GET", "/bytes?n=67108864");
  f.stall_ms = 300;
  run(&f);
  CHECK(f.stalled_sent < 67108864u / 2, "the server sent %llu bytes before it was held up", f.stalled_sent);
  CHECK(f.stalled_growth == 0, "the server sent %llu bytes during the stall", f.stalled_growth);
  CHECK(f.body_out_len == 67108864u, "length %zu", f.body_out_len);
  CHECK(f.wakes_off_executor == 0, "%d wakes came from another thread", f.wakes_off_executor);
  release(&f);

  void (*shutdown)(void) = (void (*)(void))dlsym(lib, "kivo_test_shutdown");
  if (shutdown) shutdown();
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  else printf("all checks passed\n");
  return failures ? 1 : 0;
}
