/* A C host of libkivo_net built against the public header alone (and the
 * engine stand-in's test hooks, to see what reached the engine). Runs one
 * scenario per process, named by the first argument; exit status 0 when
 * every check holds. */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "kivo_net/kivo_net.h"
#include "platform/halvane/testhooks.h"

static int failures = 0;

#define CHECK(cond, ...)                                                         \
  do {                                                                           \
    if (!(cond)) {                                                               \
      fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond);   \
      fprintf(stderr, __VA_ARGS__);                                              \
      fprintf(stderr, "\n");                                                     \
      ++failures;                                                                \
    }                                                                            \
  } while (0)

/* Compares an export's result with want (NULL: success) and frees it. */
static void Expect(char* got, const char* want, const char* what) {
  if (want == NULL) {
    CHECK(got == NULL, "%s: got \"%s\"", what, got ? got : "");
  } else {
    CHECK(got != NULL && strncmp(got, want, strlen(want)) == 0, "%s: got \"%s\", want \"%s\"", what,
          got ? got : "(null)", want);
  }
  KivoNet_Error_free(got);
}

static atomic_int logs_a, logs_b;
static void LogA(const char* level, const char* message) {
  (void)level;
  (void)message;
  atomic_fetch_add(&logs_a, 1);
}
static void LogB(const char* level, const char* message) {
  (void)level;
  (void)message;
  atomic_fetch_add(&logs_b, 1);
}

static char dir[256];

static InitConfig Valid(void) {
  InitConfig c;
  memset(&c, 0, sizeof c);
  c.tarvex_params.domain_httpdns = "dns.example";
  c.tarvex_params.domain_netlog = "log.example";
  c.tarvex_params.app_id = "1";
  c.tarvex_params.device_id = "d";
  c.tarvex_params.zelk_host_first = "";
  c.storage_path = dir;
  c.enable_http2 = true;
  return c;
}

static int Basic(void) {
  InitConfig missing = Valid();
  missing.storage_path = NULL;
  missing.log_callback = LogA;
  bool first = true;
  Expect(KivoNet_init(&first, &missing), "storage_path is required", "init without storage path");

  InitConfig c = Valid();
  c.log_callback = LogB;
  first = false;
  Expect(KivoNet_init(&first, &c), NULL, "first init");
  CHECK(first, "the first valid init reported false");

  InitConfig later = Valid();
  later.proxy = "{\"Fixed\":[\"h\",1]}";
  first = true;
  Expect(KivoNet_init(&first, &later), NULL, "second init");
  CHECK(!first, "the second init reported true");
  CHECK(HalvaneTest_proxy_string_count() == 0, "the second call's proxy reached the engine");
  CHECK(HalvaneTest_engine_starts() == 1, "%lld engine starts", (long long)HalvaneTest_engine_starts());

  /* An update logs through the first log function given. */
  Expect(KivoNet_set_proxy("\"None\""), NULL, "set proxy");
  CHECK(atomic_load(&logs_a) > 0 && atomic_load(&logs_b) == 0, "log events: A %d, B %d", atomic_load(&logs_a),
        atomic_load(&logs_b));
  Expect(KivoNet_set_proxy(NULL), "proxy_json is null", "set proxy NULL");
  return failures;
}

static pthread_mutex_t done_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t done_cv = PTHREAD_COND_INITIALIZER;
static int completes = 0;
static FetchResult last_result;
static char last_message[256];
static void OnComplete(void* ud, const FetchResult* r) {
  (void)ud;
  pthread_mutex_lock(&done_mu);
  ++completes;
  last_result = *r;
  snprintf(last_message, sizeof last_message, "%s", r->message ? r->message : "NULL");
  pthread_cond_broadcast(&done_cv);
  pthread_mutex_unlock(&done_mu);
}

static int StartFailure(void) {
  char file[300];
  snprintf(file, sizeof file, "%s/file", dir);
  FILE* f = fopen(file, "w");
  CHECK(f != NULL, "cannot create %s", file);
  if (f) fclose(f);
  char under[320];
  snprintf(under, sizeof under, "%s/store", file);
  InitConfig c = Valid();
  c.storage_path = under;
  bool first = false;
  Expect(KivoNet_init(&first, &c), "Cronet Result Code: ", "init with an uncreatable storage path");
  InitConfig again = Valid();
  Expect(KivoNet_init(NULL, &again), NULL, "init after the failure");
  first = true;
  Expect(KivoNet_init(&first, &again), NULL, "init after the failure");
  CHECK(!first, "a later init reported true");
  Expect(KivoNet_set_proxy("\"None\""), "Update proxy failed: net2 not ready init", "set proxy");
  CHECK(HalvaneTest_engine_starts() == 0, "the engine started");

  /* A fetch without an engine client fails as not ready, with its one
   * completion. */
  FetchRequest r;
  memset(&r, 0, sizeof r);
  r.method = "GET";
  r.url = "http://127.0.0.1:1/";
  r.on_complete = OnComplete;
  Expect(KivoNet_fetch(&r), NULL, "fetch after the failed start");
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 120;
  pthread_mutex_lock(&done_mu);
  while (completes == 0 && pthread_cond_timedwait(&done_cv, &done_mu, &until) == 0) {
  }
  CHECK(completes == 1, "completions: %d", completes);
  CHECK(last_result.code == 1000 && last_result.canceled == 0, "code %d", last_result.code);
  CHECK(strcmp(last_message, "Request failed: net2 not ready init") == 0, "message %s", last_message);
  pthread_mutex_unlock(&done_mu);
  return failures;
}

static atomic_int firsts, errors;
static pthread_barrier_t barrier;
static void* InitThread(void* arg) {
  (void)arg;
  InitConfig c = Valid();
  bool first = false;
  pthread_barrier_wait(&barrier);
  char* err = KivoNet_init(&first, &c);
  if (err) atomic_fetch_add(&errors, 1);
  KivoNet_Error_free(err);
  if (first) atomic_fetch_add(&firsts, 1);
  return NULL;
}

static int Concurrent(void) {
  enum { kThreads = 8 };
  pthread_t t[kThreads];
  pthread_barrier_init(&barrier, NULL, kThreads);
  for (int i = 0; i < kThreads; ++i) pthread_create(&t[i], NULL, InitThread, NULL);
  for (int i = 0; i < kThreads; ++i) pthread_join(t[i], NULL);
  pthread_barrier_destroy(&barrier);
  CHECK(atomic_load(&errors) == 0, "%d inits failed", atomic_load(&errors));
  CHECK(atomic_load(&firsts) == 1, "%d inits reported true", atomic_load(&firsts));
  CHECK(HalvaneTest_engine_starts() == 1, "%lld engine starts", (long long)HalvaneTest_engine_starts());
  return failures;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s basic|start-failure|concurrent\n", argv[0]);
    return 2;
  }
  const char* tmp = getenv("TMPDIR");
  snprintf(dir, sizeof dir, "%s/kivo-host-XXXXXX", tmp && *tmp ? tmp : "/tmp");
  if (mkdtemp(dir) == NULL) return 2;
  int rc = 2;
  if (strcmp(argv[1], "basic") == 0) rc = Basic();
  if (strcmp(argv[1], "start-failure") == 0) rc = StartFailure();
  if (strcmp(argv[1], "concurrent") == 0) rc = Concurrent();
  char cmd[400];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", dir);
  if (system(cmd) != 0) fprintf(stderr, "cannot remove %s\n", dir);
  return rc == 0 ? 0 : 1;
}
