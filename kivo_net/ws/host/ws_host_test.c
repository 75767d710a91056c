/* A C host of the websocket exports, built against kivo_net.h alone, with a
 * python3-websockets server as the peer. One scenario per process, named by
 * the first argument; the second names the server script. Exit status 0
 * when every check holds. */
#include <errno.h>
#include <pthread.h>
#include <spawn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "kivo_net/kivo_net.h"

extern char** environ;

static int failures = 0;

#define CHECK(cond, ...)                                                       \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
      fprintf(stderr, __VA_ARGS__);                                            \
      fprintf(stderr, "\n");                                                   \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

static void Expect(char* got, const char* want, const char* what) {
  if (want == NULL) {
    CHECK(got == NULL, "%s: got \"%s\"", what, got ? got : "");
  } else {
    CHECK(got != NULL && strcmp(got, want) == 0, "%s: got \"%s\", want \"%s\"", what, got ? got : "(null)", want);
  }
  KivoNet_Error_free(got);
}

static double Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* ---- Waiting for conditions set by other threads (bounded, generous) ---- */

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;

static void Signal(void) {
  pthread_mutex_lock(&mu);
  pthread_cond_broadcast(&cv);
  pthread_mutex_unlock(&mu);
}
/* Waits up to 60 s until *counter >= n. */
static int WaitAtLeast(atomic_int* counter, int n) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 60;
  pthread_mutex_lock(&mu);
  while (atomic_load(counter) < n) {
    if (pthread_cond_timedwait(&cv, &mu, &deadline) == ETIMEDOUT) break;
  }
  pthread_mutex_unlock(&mu);
  return atomic_load(counter) >= n;
}

/* ---- The peer ---- */

static const char* script;
static pid_t server_pid;
static int server_in = -1;
static atomic_int server_port;
static atomic_int server_handshakes, server_messages, server_closed;
static char server_headers[8192];

static void* ReadServer(void* arg) {
  FILE* f = fdopen((int)(intptr_t)arg, "r");
  char line[8192];
  while (fgets(line, sizeof line, f)) {
    if (strstr(line, "\"ev\": \"listening\"")) {
      char* p = strstr(line, "\"port\": ");
      server_port = atoi(p + 8);
    } else if (strstr(line, "\"ev\": \"handshake\"")) {
      pthread_mutex_lock(&mu);
      snprintf(server_headers, sizeof server_headers, "%s", line);
      pthread_mutex_unlock(&mu);
      atomic_fetch_add(&server_handshakes, 1);
    } else if (strstr(line, "\"ev\": \"message\"")) {
      atomic_fetch_add(&server_messages, 1);
    } else if (strstr(line, "\"ev\": \"closed\"")) {
      atomic_fetch_add(&server_closed, 1);
    }
    Signal();
  }
  fclose(f);
  return NULL;
}

static void StartServer(const char* mode, const char* n) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) exit(2);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  char* argv[] = {"/usr/bin/python3", (char*)script, "--mode", (char*)mode, "--n", (char*)n, NULL};
  if (posix_spawn(&server_pid, argv[0], &fa, NULL, argv, environ) != 0) exit(2);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  server_in = in[1];
  pthread_t t;
  pthread_create(&t, NULL, ReadServer, (void*)(intptr_t)out[0]);
  pthread_detach(t);
  for (int i = 0; i < 6000 && server_port == 0; ++i) usleep(10000);
  if (server_port == 0) {
    fprintf(stderr, "the server did not start\n");
    exit(2);
  }
}
static void ServerCommand(const char* cmd) {
  if (write(server_in, cmd, strlen(cmd)) < 0) perror("write");
}
static void StopServer(void) {
  close(server_in);
  kill(server_pid, SIGKILL);
  waitpid(server_pid, NULL, 0);
}

static char url[128];
static void Init(void) {
  static char dir[256];
  snprintf(dir, sizeof dir, "/tmp/kivo-ws-host-XXXXXX");
  if (mkdtemp(dir) == NULL) exit(2);
  InitConfig c;
  memset(&c, 0, sizeof c);
  c.tarvex_params.domain_httpdns = "dns.example";
  c.tarvex_params.domain_netlog = "log.example";
  c.tarvex_params.app_id = "1";
  c.tarvex_params.device_id = "d";
  c.tarvex_params.zelk_host_first = "";
  c.storage_path = dir;
  Expect(KivoNet_init(NULL, &c), NULL, "init");
}

/* ---- One recording host per client ---- */

typedef struct Host {
  KivoNetWsClient* client;
  atomic_int connected, ended, pushes, retries, logs, traffic;
  atomic_int in_push, in_changed, in_retry, overlaps;
  atomic_int destroyed, after_destroy;
  atomic_int send_in_callback; /* 1: send from on_server_push */
  char send_in_callback_result[64];
  char last_push[256];
  char last_error[256];
  int last_error_null;
  int retry_answers[4];
  atomic_int retry_default; /* the answer after the four */
  int retry_count;
  double retry_returned_at;
  double first_retry_returned_at;
  double connected_at[4];
} Host;

static void Enter(Host* h, atomic_int* in) {
  if (atomic_load(&h->destroyed)) atomic_fetch_add(&h->after_destroy, 1);
  if (atomic_fetch_add(in, 1) != 0) atomic_fetch_add(&h->overlaps, 1);
}
static void Leave(atomic_int* in) {
  atomic_fetch_sub(in, 1);
  Signal();
}

static void OnPush(void* ud, const uint8_t* data, uint32_t len) {
  Host* h = ud;
  Enter(h, &h->in_push);
  size_t n = len < sizeof h->last_push - 1 ? len : sizeof h->last_push - 1;
  pthread_mutex_lock(&mu);
  memcpy(h->last_push, data, n);
  h->last_push[n] = 0;
  pthread_mutex_unlock(&mu);
  if (atomic_exchange(&h->send_in_callback, 0)) {
    char* r = KivoNet_WsClient_send(h->client, (const uint8_t*)"inside", 6);
    snprintf(h->send_in_callback_result, sizeof h->send_in_callback_result, "%s", r ? r : "(null)");
    KivoNet_Error_free(r);
  }
  atomic_fetch_add(&h->pushes, 1);
  Leave(&h->in_push);
}
static void OnChanged(void* ud, int32_t state) {
  Host* h = ud;
  Enter(h, &h->in_changed);
  if (state == 0) {
    int i = atomic_load(&h->connected);
    if (i < 4) h->connected_at[i] = Now();
    atomic_fetch_add(&h->connected, 1);
  } else {
    atomic_fetch_add(&h->ended, 1);
  }
  Leave(&h->in_changed);
}
static void OnLog(void* ud, const char* text) {
  Host* h = ud;
  (void)text;
  if (atomic_load(&h->destroyed)) atomic_fetch_add(&h->after_destroy, 1);
  atomic_fetch_add(&h->logs, 1);
}
static void OnTraffic(void* ud, uint32_t sent, uint32_t received) {
  Host* h = ud;
  (void)sent;
  (void)received;
  if (atomic_load(&h->destroyed)) atomic_fetch_add(&h->after_destroy, 1);
  atomic_fetch_add(&h->traffic, 1);
}
static int32_t OnRetry(void* ud, const char* error) {
  Host* h = ud;
  Enter(h, &h->in_retry);
  pthread_mutex_lock(&mu);
  h->last_error_null = error == NULL;
  snprintf(h->last_error, sizeof h->last_error, "%s", error ? error : "");
  int answer = h->retry_count < 4 ? h->retry_answers[h->retry_count] : atomic_load(&h->retry_default);
  h->retry_count++;
  pthread_mutex_unlock(&mu);
  atomic_fetch_add(&h->retries, 1);
  h->retry_returned_at = Now();
  if (h->first_retry_returned_at == 0) h->first_retry_returned_at = h->retry_returned_at;
  Leave(&h->in_retry);
  return answer;
}

static KivoNetWsClient* Create(Host* h, int with_retry) {
  WsConfig c;
  memset(&c, 0, sizeof c);
  c.url = url;
  c.ignore_offline_state = 1;
  WsHeader headers[] = {{"x-host-a", "1"}, {"x-host-b", "2"}};
  c.headers = headers;
  c.header_count = 2;
  WsCallbacks cb = {h, OnPush, OnChanged, OnLog, OnTraffic, with_retry ? OnRetry : NULL};
  h->client = KivoNet_WsClient_create(&c, &cb);
  return h->client;
}

/* ---- Scenarios ---- */

static int Basic(void) {
  StartServer("echo", "1");
  snprintf(url, sizeof url, "ws://127.0.0.1:%d/basic", server_port);
  static Host h;
  CHECK(KivoNet_WsClient_create(NULL, NULL) == NULL, "create without config");
  CHECK(Create(&h, 1) != NULL, "create");
  Expect(KivoNet_WsClient_launch(h.client), "runtime not init", "launch before init");
  Expect(KivoNet_WsClient_launch(NULL), "client is null", "launch NULL");
  CHECK(KivoNet_WsClient_is_online(NULL) == -1, "is_online NULL");
  CHECK(KivoNet_WsClient_is_online(h.client) == 0, "is_online before");
  Expect(KivoNet_WsClient_send(h.client, (const uint8_t*)"x", 1), "send failed", "send before connecting");
  Init();
  Expect(KivoNet_WsClient_launch(h.client), NULL, "launch");
  Expect(KivoNet_WsClient_launch(h.client), "client already launched", "second launch");
  CHECK(WaitAtLeast(&h.connected, 1), "connected");
  CHECK(KivoNet_WsClient_is_online(h.client) == 1, "is_online connected");
  /* The server reports the handshake on its own output, which may come
   * after the client has seen the connection open. */
  CHECK(WaitAtLeast(&server_handshakes, 1), "server saw the handshake");
  pthread_mutex_lock(&mu);
  char* a = strstr(server_headers, "x-tarvex-bypass-cookie");
  char* b = strstr(server_headers, "x-host-a");
  char* c = strstr(server_headers, "x-host-b");
  pthread_mutex_unlock(&mu);
  CHECK(a && b && c && a < b && b < c, "handshake headers in order: %s", server_headers);
  atomic_store(&h.send_in_callback, 1);
  Expect(KivoNet_WsClient_send(h.client, (const uint8_t*)"ping", 4), NULL, "send");
  CHECK(WaitAtLeast(&h.pushes, 1), "echo");
  CHECK(strcmp(h.last_push, "ping") == 0, "echo is %s", h.last_push);
  CHECK(strcmp(h.send_in_callback_result, "panic error") == 0, "send in a callback: %s", h.send_in_callback_result);
  Expect(KivoNet_WsClient_send(h.client, (const uint8_t*)"", 0), NULL, "send empty");
  CHECK(WaitAtLeast(&h.pushes, 2), "empty echo");
  /* The server reports each message on its output before it echoes it,
   * but its report may be read after the echo arrived. */
  CHECK(WaitAtLeast(&server_messages, 2) && atomic_load(&server_messages) == 2, "the server got %d messages",
        atomic_load(&server_messages));
  Expect(KivoNet_WsClient_close(h.client), NULL, "close");
  CHECK(WaitAtLeast(&h.retries, 1), "retry asked");
  CHECK(atomic_load(&h.ended) == 1, "ended once");
  CHECK(KivoNet_WsClient_is_online(h.client) == 0, "is_online after");
  CHECK(h.last_error_null, "a close is no error: %s", h.last_error);
  CHECK(atomic_load(&h.logs) > 0 && atomic_load(&h.traffic) > 0, "feedback and traffic");
  Expect(KivoNet_WsClient_close(NULL), "client is null", "close NULL");
  Expect(KivoNet_WsClient_send(NULL, NULL, 0), "client is null", "send NULL");
  KivoNet_WsClient_destroy(h.client);
  KivoNet_WsClient_destroy(NULL);
  CHECK(atomic_load(&h.overlaps) == 0, "callbacks overlapped");
  StopServer();
  return failures;
}

static int Retry(void) {
  StartServer("close_after", "1");
  snprintf(url, sizeof url, "ws://127.0.0.1:%d/retry", server_port);
  Init();
  static Host a, b, c;
  a.retry_answers[0] = 2500;
  a.retry_answers[1] = 0;
  b.retry_answers[0] = -1;
  Create(&a, 1);
  Create(&b, 1);
  Create(&c, 0);
  Host* all[] = {&a, &b, &c};
  for (int i = 0; i < 3; ++i) Expect(KivoNet_WsClient_launch(all[i]->client), NULL, "launch");
  for (int i = 0; i < 3; ++i) {
    CHECK(WaitAtLeast(&all[i]->connected, 1), "connected %d", i);
    Expect(KivoNet_WsClient_send(all[i]->client, (const uint8_t*)"one", 3), NULL, "send");
    CHECK(WaitAtLeast(&all[i]->ended, 1), "ended %d", i);
  }
  /* a: the next attempt no earlier than 2.5 s after retry_until returned. */
  CHECK(WaitAtLeast(&a.connected, 2), "a reconnected");
  CHECK(a.connected_at[1] - a.first_retry_returned_at >= 2.5, "reconnected after %.3f s",
        a.connected_at[1] - a.first_retry_returned_at);
  Expect(KivoNet_WsClient_send(a.client, (const uint8_t*)"two", 3), NULL, "send again");
  CHECK(WaitAtLeast(&a.retries, 2), "a asked twice");
  CHECK(WaitAtLeast(&b.retries, 1), "b asked");
  /* Stopped loops: one connection for b and c, two for a. */
  CHECK(atomic_load(&server_handshakes) == 4, "handshakes: %d", atomic_load(&server_handshakes));
  CHECK(atomic_load(&b.connected) == 1 && atomic_load(&c.connected) == 1, "one connection each");
  CHECK(atomic_load(&c.retries) == 0, "no retry callback");
  for (int i = 0; i < 3; ++i) KivoNet_WsClient_destroy(all[i]->client);
  StopServer();
  return failures;
}

static Host* g_blocker;
static atomic_int release_push, destroy_returned, push_done_at_destroy;
static void* DestroyBlocker(void* arg) {
  (void)arg;
  KivoNet_WsClient_destroy(g_blocker->client);
  atomic_store(&push_done_at_destroy, atomic_load(&g_blocker->in_push) == 0);
  atomic_store(&destroy_returned, 1);
  Signal();
  return NULL;
}
static void OnPushBlocking(void* ud, const uint8_t* data, uint32_t len) {
  Host* h = ud;
  (void)data;
  (void)len;
  Enter(h, &h->in_push);
  atomic_fetch_add(&h->pushes, 1);
  Signal();
  WaitAtLeast(&release_push, 1);
  Leave(&h->in_push);
}
static void OnChangedDestroying(void* ud, int32_t state) {
  Host* h = ud;
  if (state == 0) {
    KivoNet_WsClient_destroy(h->client); /* from its own callback: must not wait for itself */
    atomic_fetch_add(&h->connected, 1);
    Signal();
  }
}

static int Destroy(void) {
  StartServer("echo", "1");
  snprintf(url, sizeof url, "ws://127.0.0.1:%d/destroy", server_port);
  Init();
  /* close then destroy: the connection ends at once, and no callback runs
   * after destroy returns, retry_until included. */
  static Host a;
  a.retry_answers[0] = 1;
  Create(&a, 1);
  Expect(KivoNet_WsClient_launch(a.client), NULL, "launch");
  CHECK(WaitAtLeast(&a.connected, 1), "connected");
  Expect(KivoNet_WsClient_close(a.client), NULL, "close");
  KivoNet_WsClient_destroy(a.client);
  atomic_store(&a.destroyed, 1);
  CHECK(WaitAtLeast(&server_closed, 1), "the server saw the end");

  /* destroy waits for a callback under way. */
  static Host b;
  Create(&b, 0);
  WsCallbacks cb = {&b, OnPushBlocking, OnChanged, NULL, NULL, NULL};
  WsConfig c;
  memset(&c, 0, sizeof c);
  c.url = url;
  KivoNet_WsClient_destroy(b.client);
  b.client = KivoNet_WsClient_create(&c, &cb);
  g_blocker = &b;
  Expect(KivoNet_WsClient_launch(b.client), NULL, "launch b");
  CHECK(WaitAtLeast(&b.connected, 1), "b connected");
  Expect(KivoNet_WsClient_send(b.client, (const uint8_t*)"hold", 4), NULL, "send b");
  CHECK(WaitAtLeast(&b.pushes, 1), "b push under way");
  pthread_t t;
  pthread_create(&t, NULL, DestroyBlocker, NULL);
  CHECK(atomic_load(&destroy_returned) == 0, "destroy returned while a callback ran");
  atomic_store(&release_push, 1);
  Signal();
  pthread_join(t, NULL);
  CHECK(atomic_load(&push_done_at_destroy), "destroy returned before the callback ended");

  /* destroy from the client's own callback returns. */
  static Host d;
  WsCallbacks cbd = {&d, NULL, OnChangedDestroying, NULL, NULL, NULL};
  d.client = KivoNet_WsClient_create(&c, &cbd);
  Expect(KivoNet_WsClient_launch(d.client), NULL, "launch d");
  CHECK(WaitAtLeast(&d.connected, 1), "destroyed inside its callback");

  /* A later round trip on a fresh client: the runtime has moved on. */
  static Host e;
  Create(&e, 0);
  Expect(KivoNet_WsClient_launch(e.client), NULL, "launch e");
  CHECK(WaitAtLeast(&e.connected, 1), "e connected");
  Expect(KivoNet_WsClient_send(e.client, (const uint8_t*)"x", 1), NULL, "send e");
  CHECK(WaitAtLeast(&e.pushes, 1), "e echo");
  Expect(KivoNet_WsClient_close(e.client), NULL, "close e");
  KivoNet_WsClient_destroy(e.client);
  CHECK(atomic_load(&a.after_destroy) == 0, "%d callbacks after destroy", atomic_load(&a.after_destroy));
  StopServer();
  return failures;
}

/* Host threads send, close and poll while the server drops connections and
 * the client reconnects. */
static atomic_int stop_threads;
static Host s;
static void* Sender(void* arg) {
  (void)arg;
  while (!atomic_load(&stop_threads)) {
    char* r = KivoNet_WsClient_send(s.client, (const uint8_t*)"stress", 6);
    CHECK(r == NULL || strcmp(r, "send failed") == 0, "send: %s", r);
    KivoNet_Error_free(r);
    if (r) usleep(1000);
  }
  return NULL;
}
static void* Poller(void* arg) {
  (void)arg;
  while (!atomic_load(&stop_threads)) {
    int32_t v = KivoNet_WsClient_is_online(s.client);
    CHECK(v == 0 || v == 1, "is_online %d", v);
    usleep(100);
  }
  return NULL;
}
static int Stress(void) {
  StartServer("echo", "1");
  snprintf(url, sizeof url, "ws://127.0.0.1:%d/stress", server_port);
  Init();
  for (int i = 0; i < 4; ++i) s.retry_answers[i] = 1;
  atomic_store(&s.retry_default, 1);
  Create(&s, 1);
  Expect(KivoNet_WsClient_launch(s.client), NULL, "launch");
  pthread_t threads[4];
  pthread_create(&threads[0], NULL, Sender, NULL);
  pthread_create(&threads[1], NULL, Sender, NULL);
  pthread_create(&threads[2], NULL, Poller, NULL);
  for (int round = 1; round <= 3; ++round) {
    CHECK(WaitAtLeast(&s.connected, 2 * round - 1), "connected %d", round);
    CHECK(WaitAtLeast(&s.pushes, 20 * round), "echoes %d", round);
    ServerCommand("drop\n");
    CHECK(WaitAtLeast(&s.connected, 2 * round), "reconnected %d", round);
    Expect(KivoNet_WsClient_close(s.client), NULL, "close");
  }
  atomic_store(&stop_threads, 1);
  for (int i = 0; i < 3; ++i) pthread_join(threads[i], NULL);
  /* The loop stops at its next question. */
  CHECK(WaitAtLeast(&s.connected, 7), "reconnected after the last close");
  atomic_store(&s.retry_default, 0);
  int asked = atomic_load(&s.retries);
  Expect(KivoNet_WsClient_close(s.client), NULL, "close");
  CHECK(WaitAtLeast(&s.retries, asked + 1), "asked after the last close");
  KivoNet_WsClient_destroy(s.client);
  CHECK(atomic_load(&s.overlaps) == 0, "a callback kind overlapped itself");
  StopServer();
  return failures;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  script = argv[2];
  if (strcmp(argv[1], "basic") == 0) return Basic() ? 1 : 0;
  if (strcmp(argv[1], "retry") == 0) return Retry() ? 1 : 0;
  if (strcmp(argv[1], "destroy") == 0) return Destroy() ? 1 : 0;
  if (strcmp(argv[1], "stress") == 0) return Stress() ? 1 : 0;
  return 2;
}
