/* kivo_fetch: a sample host of libkivo_net's fetch, written against
 * kivo_net.h alone.
 *
 *   kivo_fetch [-H name:value]... [--body | --body-length N] [--no-redirect]
 *              [--cancel-after-ms N] [--proxy JSON] METHOD URL
 *
 * --body sends standard input as a body of unknown length, --body-length N
 * as one of N bytes; --proxy is the library's proxy mode ("None", "System"
 * or {"Fixed": ...}). Prints "status: N", "protocol: P" and one
 * "header: name: value" line per response header, then "body:" and the
 * body's bytes, then a line "result: canceled=C code=N message=M". Exit
 * status 0 when the fetch succeeded, 1 otherwise, 2 for a usage error. */
#define _DEFAULT_SOURCE
#include <getopt.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "kivo_net/kivo_net.h"

/* Guards done and succeeded, which on_complete writes and main reads. */
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static int done = 0;
static int succeeded = 0;

static void ReadBody(void* ud, uint8_t* buffer, uint32_t capacity, ReqBodyNotifier* notifier) {
  (void)ud;
  /* Blocks the calling thread until input arrives. A short read is fine, and 0 at the end of the
     input is passed on as a read of 0 bytes, which ends the body. */
  ssize_t n = read(0, buffer, capacity);
  char* err = n < 0 ? KivoNet_ReqBodyNotifier_read_done(notifier, false, 0, "cannot read standard input")
                    : KivoNet_ReqBodyNotifier_read_done(notifier, true, (uint32_t)n, NULL);
  if (err) fprintf(stderr, "read_done: %s\n", err);
  KivoNet_Error_free(err);
}

static void OnResponse(void* ud, const FetchResponseHead* head) {
  (void)ud;
  printf("status: %u\nprotocol: %s\n", head->status, head->protocol);
  for (uint32_t i = 0; i < head->headers_len; ++i) printf("header: %s: %s\n", head->headers[i].name, head->headers[i].value);
  printf("body:\n");
  /* Standard output is fully buffered when it is a pipe or a file; flushing here and after each
     chunk shows the response as it arrives. */
  fflush(stdout);
}

static void OnData(void* ud, const uint8_t* data, uint32_t length) {
  (void)ud;
  fwrite(data, 1, length, stdout);
  fflush(stdout);
}

static void OnComplete(void* ud, const FetchResult* r) {
  (void)ud;
  /* Printed before done is set, since main may exit as soon as it sees the flag. The leading line
     break is there because a body need not end with one. */
  printf("\nresult: canceled=%u code=%d message=%s\n", r->canceled, r->code, r->message ? r->message : "NULL");
  fflush(stdout);
  pthread_mutex_lock(&mu);
  done = 1;
  /* A canceled fetch counts as failed whatever its code is. */
  succeeded = !r->canceled && r->code == 0;
  pthread_cond_broadcast(&cv);
  pthread_mutex_unlock(&mu);
}

static void OnLibraryLog(const char* level, const char* message) {
  /* Library messages go to standard error and only on request, so they never mix with the response
     on standard output. */
  if (getenv("KIVO_FETCH_LOG")) fprintf(stderr, "%s %s\n", level, message);
}

/* Lives on main's stack and borrows the token, so the thread has to be joined before either goes
   away. */
struct Canceler {
  CancellationToken* token;
  long ms;
};
static void* CancelLater(void* arg) {
  struct Canceler* c = arg;
  /* tv_nsec has to stay below one second, hence the split: 1500 ms becomes 1 s and 500000000 ns. */
  struct timespec t = {c->ms / 1000, (c->ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
  KivoNet_CancellationToken_cancel(c->token);
  return NULL;
}

static int Usage(void) {
  fprintf(stderr,
          "usage: kivo_fetch [-H name:value]... [--body | --body-length N] [--no-redirect]\n"
          "                  [--cancel-after-ms N] [--proxy JSON] METHOD URL\n");
  return 2;
}

int main(int argc, char** argv) {
  FetchHeader headers[32];
  /* Private copies of the -H arguments. headers points into them, so they are freed only after the
     fetch has ended. */
  char* owned[32];
  uint32_t count = 0;
  int32_t body_len = 0;
  int follow = 1;
  long cancel_ms = -1;
  const char* proxy = NULL;
  /* The letters are just return values for the switch. The short option string lists H alone, so
     -b or -n is a usage error. */
  static const struct option longs[] = {{"body", no_argument, NULL, 'b'},
                                        {"body-length", required_argument, NULL, 'l'},
                                        {"no-redirect", no_argument, NULL, 'n'},
                                        {"cancel-after-ms", required_argument, NULL, 'c'},
                                        {"proxy", required_argument, NULL, 'p'},
                                        {NULL, 0, NULL, 0}};
  int opt;
  while ((opt = getopt_long(argc, argv, "H:", longs, NULL)) != -1) {
    switch (opt) {
      case 'H': {
        char* colon = strchr(optarg, ':');
        if (colon == NULL || count == 32) return Usage();
        owned[count] = strdup(optarg);
        /* Cuts the copy in two at the first colon: "Accept: text/html" gives the name "Accept"
           and, past the spaces, the value "text/html". Later colons stay in the value. */
        owned[count][colon - optarg] = '\0';
        headers[count].name = owned[count];
        headers[count].value = owned[count] + (colon - optarg) + 1;
        while (*headers[count].value == ' ') headers[count].value++;
        count++;
        break;
      }
      case 'b': body_len = -1; break;
      case 'l': {
        long n = strtol(optarg, NULL, 10);
        /* strtol gives 0 for text that is not a number, so this refuses it together with a length
           of 0; the upper bound is what body_len can hold. */
        if (n <= 0 || n > INT32_MAX) return Usage();
        body_len = (int32_t)n;
        break;
      }
      case 'n': follow = 0; break;
      /* 0 cancels as soon as the thread runs; a negative number leaves cancelling off. */
      case 'c': cancel_ms = strtol(optarg, NULL, 10); break;
      case 'p': proxy = optarg; break;
      default: return Usage();
    }
  }
  if (optind + 2 != argc) return Usage();

  /* An array and not a pointer to a literal, because mkdtemp writes the final name into it. */
  char dir[] = "/tmp/kivo_fetch-XXXXXX";
  if (mkdtemp(dir) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  InitConfig init;
  memset(&init, 0, sizeof init);
  init.proxy = proxy;
  /* Names under .invalid are reserved and never resolve, so these two lead to no real host. */
  init.tarvex_params.domain_httpdns = "httpdns.invalid";
  init.tarvex_params.domain_netlog = "netlog.invalid";
  init.tarvex_params.app_id = "0";
  init.tarvex_params.device_id = "kivo_fetch";
  init.tarvex_params.zelk_host_first = "";
  init.storage_path = dir;
  init.enable_http2 = true;
  init.enable_opaque_data_store = true;
  init.log_callback = OnLibraryLog;
  char* err = KivoNet_init(NULL, &init);
  if (err != NULL) {
    fprintf(stderr, "init: %s\n", err);
    KivoNet_Error_free(err);
    return 1;
  }

  /* Without --cancel-after-ms the token stays NULL, and the same test later decides whether there
     is a thread to join. */
  CancellationToken* token = cancel_ms >= 0 ? KivoNet_CancellationToken_create() : NULL;
  FetchRequest r;
  memset(&r, 0, sizeof r);
  r.method = argv[optind];
  r.url = argv[optind + 1];
  r.headers = headers;
  r.headers_len = count;
  r.body_len = body_len;
  r.read_body = ReadBody;
  r.on_response = OnResponse;
  r.on_data = OnData;
  r.on_complete = OnComplete;
  r.cancel_token = token;
  r.follow_redirect = (uint8_t)follow;
  err = KivoNet_fetch(&r);
  /* The fetch did not start, so no callback will set done, and waiting below would never end. */
  if (err != NULL) {
    fprintf(stderr, "fetch: %s\n", err);
    KivoNet_Error_free(err);
    return 1;
  }
  pthread_t canceler;
  struct Canceler c = {token, cancel_ms};
  if (token) pthread_create(&canceler, NULL, CancelLater, &c);
  /* The fetch may already be over by now. Testing done under the lock before each wait means an
     early broadcast is not missed. */
  pthread_mutex_lock(&mu);
  while (!done) pthread_cond_wait(&cv, &mu);
  int ok = succeeded;
  pthread_mutex_unlock(&mu);
  if (token) {
    /* The thread still uses the token when its sleep ends, so it must finish before the token is
       destroyed. With 5000 ms and a fetch of 10 ms the program therefore stays for the full 5 s. */
    pthread_join(canceler, NULL);
    KivoNet_CancellationToken_destroy(token);
  }
  for (uint32_t i = 0; i < count; ++i) free(owned[i]);
  rmdir(dir);
  return ok ? 0 : 1;
}
