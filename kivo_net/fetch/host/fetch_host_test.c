/* A C host of the fetch exports, built against kivo_net.h alone, with the
 * loopback peers (the recording server and nginx) as a child program:
 *   kivo_net_fetch_host_test <loopback-peers>
 * Exit status 0 when every check holds. */
#define _XOPEN_SOURCE 700
#define _DEFAULT_SOURCE
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <ftw.h>
#include <time.h>
#include <unistd.h>

#include "kivo_net/kivo_net.h"

/* POSIX leaves this declaration to the program. The peers are started with it so that they inherit
   the environment. */
extern char** environ;

/* Changed through CHECK on the main thread only; the callbacks record what they see and check
   nothing, so no lock is needed. */
static int failures = 0;

/* A failed check is counted and the test goes on. The message arguments are evaluated only on
   failure, so a text that is NULL on success may be passed to %s. The do/while makes it a single
   statement, usable after an if without braces. */
#define CHECK(cond, ...)                                                       \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
      fprintf(stderr, __VA_ARGS__);                                            \
      fprintf(stderr, "\n");                                                   \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

/* ---- one recorded fetch ---- */

typedef struct Fetch {
  /* Guards the fields the callbacks write. The main thread reads them once Wait has seen done
     under this lock. */
  pthread_mutex_t mu;
  pthread_cond_t cv;
  const char* const* pieces; /* request body pieces, then a read of 0 */
  /* Stops at the closing NULL of pieces, so further reads keep answering with 0 bytes, the end of
     the body. */
  int next_piece;
  int fail_reads; /* answer reads with ok false and no text */
  char calls[64]; /* one letter per callback: r, h (head), d, c */
  uint32_t status;
  char protocol[32];
  char head[4096]; /* "name: value\n" per element */
  char body[8192];
  /* Stays below the size of body, so a check may write a closing NUL at this index. */
  size_t body_len;
  int done;
  FetchResult result;
  /* A copy of the result's text, so that checks do not depend on the pointer inside result after
     the callback has returned. */
  char message[512];
  int has_message;
} Fetch;

static void Init(Fetch* f) {
  /* Must come before the mutex and condition are set up, since it would wipe them. The zeros also
     make calls and head empty strings that can be appended to. */
  memset(f, 0, sizeof *f);
  pthread_mutex_init(&f->mu, NULL);
  pthread_cond_init(&f->cv, NULL);
}

/* The caller holds mu. A run of d is kept as one letter, because the number of chunks a body
   arrives in is not fixed: h, d, d, d, c is stored as "hdc". The last byte of calls is never
   written, so it stays a terminated string of at most 63 letters. */
static void Note(Fetch* f, char c) {
  size_t n = strlen(f->calls);
  if (n + 1 < sizeof f->calls && !(c == 'd' && n > 0 && f->calls[n - 1] == 'd')) f->calls[n] = c;
}

/* Answers a read at once with the next piece, or with 0 bytes when there is none. The lock is
   released before read_done, so the library is never entered with mu held and another callback
   cannot block on it. */
static void ReadBody(void* ud, uint8_t* buffer, uint32_t capacity, ReqBodyNotifier* n) {
  Fetch* f = ud;
  pthread_mutex_lock(&f->mu);
  Note(f, 'r');
  const char* piece = "";
  if (f->pieces && f->pieces[f->next_piece]) piece = f->pieces[f->next_piece++];
  int fail = f->fail_reads;
  pthread_mutex_unlock(&f->mu);
  size_t len = strlen(piece);
  /* Pieces are expected to fit the capacity: next_piece has already moved on, so a piece is
     offered for one read only. */
  if (len > capacity) len = capacity;
  memcpy(buffer, piece, len);
  /* With fail_reads set this reports a failure without a text, the case that leaves the library to
     word the message itself. */
  KivoNet_Error_free(KivoNet_ReqBodyNotifier_read_done(n, !fail, (uint32_t)len, NULL));
}

static void OnResponse(void* ud, const FetchResponseHead* head) {
  Fetch* f = ud;
  pthread_mutex_lock(&f->mu);
  Note(f, 'h');
  f->status = head->status;
  snprintf(f->protocol, sizeof f->protocol, "%s", head->protocol);
  for (uint32_t i = 0; i < head->headers_len; ++i) {
    size_t used = strlen(f->head);
    /* Each header is appended behind the last as its own line, so repeated names and their order
       remain visible. When head is full, snprintf cuts the text and keeps it terminated. */
    snprintf(f->head + used, sizeof f->head - used, "%s: %s\n", head->headers[i].name, head->headers[i].value);
  }
  pthread_mutex_unlock(&f->mu);
}

static void OnData(void* ud, const uint8_t* data, uint32_t len) {
  Fetch* f = ud;
  pthread_mutex_lock(&f->mu);
  Note(f, 'd');
  /* A chunk that does not fit is left out whole. The strict comparison keeps one byte free for the
     NUL. */
  if (f->body_len + len < sizeof f->body) {
    memcpy(f->body + f->body_len, data, len);
    f->body_len += len;
  }
  pthread_mutex_unlock(&f->mu);
}

static void OnComplete(void* ud, const FetchResult* r) {
  Fetch* f = ud;
  pthread_mutex_lock(&f->mu);
  Note(f, 'c');
  f->result = *r;
  f->has_message = r->message != NULL;
  if (r->message) snprintf(f->message, sizeof f->message, "%s", r->message);
  /* Set after the other fields and under the lock, so a thread that sees done also sees the
     complete result. */
  f->done = 1;
  pthread_cond_broadcast(&f->cv);
  pthread_mutex_unlock(&f->mu);
}

/* Waits (at most 120 s) for on_complete. */
static int Wait(Fetch* f) {
  struct timespec until;
  /* A condition variable with default attributes measures its time limit on CLOCK_REALTIME, and
     the limit is a point in time, so spurious wake-ups do not lengthen the wait. */
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 120;
  pthread_mutex_lock(&f->mu);
  while (!f->done) {
    if (pthread_cond_timedwait(&f->cv, &f->mu, &until) != 0) break;
  }
  /* Read again under the lock after a time-out, so a fetch that finished at the last moment still
     counts as done. */
  int done = f->done;
  pthread_mutex_unlock(&f->mu);
  return done;
}

/* Zeroing leaves no headers, no cancel token and body_len 0, which means no body; a check then
   sets only what it is about. f is handed to the callbacks as it stands and has to live until
   on_complete. */
static FetchRequest Request(const char* method, const char* url, Fetch* f) {
  FetchRequest r;
  memset(&r, 0, sizeof r);
  r.method = method;
  r.url = url;
  r.read_body = ReadBody;
  r.on_response = OnResponse;
  r.on_data = OnData;
  r.on_complete = OnComplete;
  r.user_data = f;
  r.follow_redirect = 1;
  return r;
}

/* Starts r and waits for its end; the text KivoNet_fetch gave (freed). */
static int Run(FetchRequest* r, Fetch* f, const char* what) {
  /* A text returned here means the fetch was refused and on_complete will not come, so waiting
     would only run into the time limit. */
  char* err = KivoNet_fetch(r);
  CHECK(err == NULL, "%s: KivoNet_fetch: %s", what, err);
  KivoNet_Error_free(err);
  if (err) return 0;
  int done = Wait(f);
  CHECK(done, "%s: no on_complete", what);
  return done;
}

/* Filled in by StartPeers from the ports the peers print, so it has to succeed before any URL is
   built. */
static char http_base[512], h2_base[512];

static void Url(char* out, size_t n, const char* base, const char* path) { snprintf(out, n, "%s%s", base, path); }

/* ---- checks ---- */

static void ValidationTable(void) {
  char echo[640];
  Url(echo, sizeof echo, http_base, "/echo");
  FetchHeader null_name[] = {{NULL, "v"}};
  FetchHeader null_value[] = {{"n", NULL}};
  /* The byte 0xff cannot occur in UTF-8. It tells the encoding checks apart from the later format
     checks, which have messages of their own. */
  FetchHeader bad_name_utf8[] = {{"\xff", "v"}};
  FetchHeader bad_value_utf8[] = {{"n", "\xff"}};
  FetchHeader bad_name[] = {{"two words", "v"}};
  /* A line feed would end the header line early and is refused, while the tab below is legal
     inside a value and must pass. */
  FetchHeader line_feed[] = {{"n", "a\nb"}};
  FetchHeader tab[] = {{"x-tabbed", "a\tb"}};
  struct {
    const char* name;
    const char* method;
    const char* url;
    const FetchHeader* headers;
    /* How many of the headers to announce. One row passes an invalid array with count 0 and must
       start, which shows that the array is not looked at then. */
    uint32_t count;
    int32_t body_len;
    /* Leaves read_body NULL: an error when body_len is 5, fine when it is 0. */
    int no_reader;
    const char* want; /* NULL: started */
  } cases[] = {
      {"method NULL", NULL, echo, NULL, 0, 0, 0, "method is null"},
      {"method not UTF-8", "G\xff", echo, NULL, 0, 0, 0, "Invalid method string"},
      {"method not a token", "GE T", echo, NULL, 0, 0, 0, "Invalid HTTP method"},
      {"lower-case method", "get", echo, NULL, 0, 0, 0, NULL},
      {"URL NULL", "GET", NULL, NULL, 0, 0, 0, "URL is null"},
      {"URL not UTF-8", "GET", "http://h/\xff", NULL, 0, 0, 0, "Invalid URL string"},
      {"URL not a URI", "GET", "http://exa mple/", NULL, 0, 0, 0, "Invalid URL format"},
      {"URL with text after a bracketed host", "GET", "http://[::1]@b.example/", NULL, 0, 0, 0, "Invalid URL format"},
      {"header name NULL", "GET", echo, null_name, 1, 0, 0, "Header name is null"},
      {"header value NULL", "GET", echo, null_value, 1, 0, 0, "Header value is null"},
      {"header name not UTF-8", "GET", echo, bad_name_utf8, 1, 0, 0, "Invalid header name"},
      {"header value not UTF-8", "GET", echo, bad_value_utf8, 1, 0, 0, "Invalid header value"},
      {"header name not a token", "GET", echo, bad_name, 1, 0, 0, "Invalid header name format"},
      {"line feed in a value", "GET", echo, line_feed, 1, 0, 0, "Invalid header value format"},
      {"tab in a value", "GET", echo, tab, 1, 0, 0, NULL},
      {"headers ignored with count 0", "GET", echo, null_name, 0, 0, 0, NULL},
      {"body without a reader", "PUT", echo, NULL, 0, 5, 1, "request_body is required"},
      {"no body, no reader", "PUT", echo, NULL, 0, 0, 1, NULL},
  };
  char* err = KivoNet_fetch(NULL);
  CHECK(err && strcmp(err, "request is null") == 0, "NULL request: %s", err ? err : "(null)");
  KivoNet_Error_free(err);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    /* A new record for each row, so the letters and the done flag of one fetch cannot satisfy the
       checks of the next. */
    Fetch f;
    Init(&f);
    FetchRequest r = Request(cases[i].method, cases[i].url, &f);
    r.headers = cases[i].headers;
    r.headers_len = cases[i].count;
    r.body_len = cases[i].body_len;
    if (cases[i].no_reader) r.read_body = NULL;
    err = KivoNet_fetch(&r);
    if (cases[i].want) {
      CHECK(err && strcmp(err, cases[i].want) == 0, "%s: got \"%s\", want \"%s\"", cases[i].name,
            err ? err : "(null)", cases[i].want);
    } else {
      CHECK(err == NULL, "%s: got \"%s\"", cases[i].name, err);
      if (err == NULL) {
        CHECK(Wait(&f), "%s: no on_complete", cases[i].name);
        CHECK(f.status == 200 && f.result.code == 0, "%s: status %u code %d", cases[i].name, f.status, f.result.code);
        /* Methods are case-sensitive in HTTP, so "get" must reach the server unchanged and not as
           GET. */
        if (strcmp(cases[i].method, "get") == 0)
          CHECK(strstr(f.head, "x-echo-method: get\n") != NULL, "the method was not sent as given: %s", f.head);
        /* The rows that start all have body_len 0, so the reader must stay unused even where one
           is set. */
        CHECK(strchr(f.calls, 'r') == NULL, "%s: read_body was called: %s", cases[i].name, f.calls);
      }
    }
    KivoNet_Error_free(err);
  }
}

static void HeaderNamesFoldToOne(void) {
  char url[640];
  Url(url, sizeof url, http_base, "/request-headers");
  /* Header names ignore case, so these two are one header to the library, and the later value
     replaces the earlier one. */
  FetchHeader hs[] = {{"X-Dup", "1"}, {"x-dup", "2"}};
  Fetch f;
  Init(&f);
  FetchRequest r = Request("GET", url, &f);
  r.headers = hs;
  r.headers_len = 2;
  if (!Run(&r, &f, "duplicate names")) return;
  /* The body is stored as raw bytes; the string searches below need the NUL. */
  f.body[f.body_len] = 0;
  CHECK(strstr(f.body, "x-dup: 2\n") != NULL, "want one lower-case x-dup with the last value:\n%s", f.body);
  /* This finds a value of 1 under any name, so the request must carry no other header with that
     value. */
  CHECK(strstr(f.body, ": 1\n") == NULL, "the first value was sent:\n%s", f.body);
}

static void UnknownLengthBodyArrivesChunked(void) {
  char url[640];
  Url(url, sizeof url, http_base, "/echo");
  static const char* const pieces[] = {"one", "two", "three", NULL};
  Fetch f;
  Init(&f);
  f.pieces = pieces;
  FetchRequest r = Request("PUT", url, &f);
  /* -1 announces a body of unknown length, which HTTP/1.1 has to send chunked and without a
     content-length; the echoed headers below confirm both. */
  r.body_len = -1;
  if (!Run(&r, &f, "unknown length")) return;
  f.body[f.body_len] = 0;
  CHECK(strcmp(f.body, "onetwothree") == 0, "echo: %s", f.body);
  CHECK(strstr(f.head, "x-echo-chunked: 1\n") && strstr(f.head, "x-echo-content-length: -\n"), "%s", f.head);
  /* Three pieces take three reads, and a fourth that answers 0 bytes ends the body. */
  CHECK(strncmp(f.calls, "rrrr", 4) == 0, "reads: %s", f.calls);
}

static void FailedReadWithoutText(void) {
  char url[640];
  Url(url, sizeof url, http_base, "/echo");
  Fetch f;
  Init(&f);
  f.fail_reads = 1;
  FetchRequest r = Request("PUT", url, &f);
  /* Any body will do here; without one the failing reader would not be called. */
  r.body_len = -1;
  if (!Run(&r, &f, "failed read")) return;
  /* A failed read is an error of the request and must not be reported as a cancellation. */
  CHECK(f.result.canceled == 0 && f.result.code != 0, "code %d", f.result.code);
  /* The reader gave no text, yet the host still gets a message. 16 is the length of the prefix,
     its final space included. */
  CHECK(f.has_message && strncmp(f.message, "Request failed: ", 16) == 0, "message %s", f.message);
  CHECK(strchr(f.calls, 'h') == NULL, "a head after a failed body: %s", f.calls);
}

static void NoContent(void) {
  char url[640];
  Url(url, sizeof url, http_base, "/empty");
  Fetch f;
  Init(&f);
  FetchRequest r = Request("GET", url, &f);
  if (!Run(&r, &f, "204")) return;
  CHECK(f.status == 204, "status %u", f.status);
  /* A 204 has no body, so on_data must not be called at all, not even with length 0. */
  CHECK(strcmp(f.calls, "hc") == 0, "callbacks %s", f.calls);
  CHECK(f.result.canceled == 0 && f.result.code == 0 && !f.has_message, "result %d %s", f.result.code, f.message);
}

static void TwoSetCookies(void) {
  char url[640];
  Url(url, sizeof url, http_base, "/headers");
  Fetch f;
  Init(&f);
  FetchRequest r = Request("GET", url, &f);
  if (!Run(&r, &f, "set-cookie")) return;
  /* Both cookies must arrive as separate elements in the server's order. Joining them with a comma
     would be ambiguous, as a cookie's attributes may contain commas themselves. */
  CHECK(strstr(f.head, "set-cookie: a=1\nset-cookie: b=2\n") != NULL, "head:\n%s", f.head);
  CHECK(strstr(f.head, "x-tabbed: one\ttwo\n") != NULL, "head:\n%s", f.head);
}

static void Protocols(void) {
  char url[640];
  Url(url, sizeof url, http_base, "/hello");
  Fetch f;
  Init(&f);
  FetchRequest r = Request("GET", url, &f);
  if (Run(&r, &f, "loopback")) CHECK(strcmp(f.protocol, "http/1.1") == 0, "loopback protocol %s", f.protocol);
  Url(url, sizeof url, h2_base, "/hello.txt");
  /* A second record is needed because done stays set in f, and Wait would return at once. */
  Fetch g;
  Init(&g);
  FetchRequest r2 = Request("GET", url, &g);
  if (Run(&r2, &g, "nginx")) {
    /* Tested first so that a failed handshake shows its code and message rather than just an empty
       protocol. */
    CHECK(g.result.code == 0, "nginx: %d %s", g.result.code, g.message);
    CHECK(strcmp(g.protocol, "h2") == 0, "nginx protocol %s", g.protocol);
  }
}

/* remove deletes files and empty directories alike, so the walk has to visit a directory after its
   contents, as FTW_DEPTH arranges. A nonzero return stops the walk. */
static int RemoveEntry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st;
  (void)flag;
  (void)ftw;
  return remove(path);
}

/* ---- the peers ---- */

static pid_t peers = -1;

/* Starts the peers with standard output tied to a pipe and reads lines of a word and a value until
   "ready". Returns 0 when the pipe or the start fails, or when the output ends before that word. */
static int StartPeers(const char* program) {
  int out[2];
  if (pipe(out) != 0) return 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  char* argv[] = {(char*)program, "--nginx", NULL};
  int rc = posix_spawn(&peers, program, &fa, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  /* The parent's copy of the write end must go before reading starts: while it is open, fgets
     would wait for ever on a child that died early. */
  close(out[1]);
  if (rc != 0) return 0;
  FILE* in = fdopen(out[0], "r");
  char line[512];
  int ready = 0;
  while (!ready && fgets(line, sizeof line, in)) {
    char word[16], value[400];
    /* "ready" has no value, so one converted word is enough. The widths 15 and 399 leave room for
       the NUL in both arrays. */
    if (sscanf(line, "%15s %399s", word, value) < 1) continue;
    if (strcmp(word, "http") == 0) snprintf(http_base, sizeof http_base, "http://127.0.0.1:%s", value);
    if (strcmp(word, "h2") == 0) snprintf(h2_base, sizeof h2_base, "https://127.0.0.1:%s", value);
    /* Set before KivoNet_init runs and while there is a single thread, since changing the
       environment is not thread-safe. */
    if (strcmp(word, "pem") == 0) setenv("HALVANE_EXTRA_ROOTS_PEM", value, 1);
    if (strcmp(word, "ready") == 0) ready = 1;
  }
  fclose(in);
  return ready;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <loopback-peers>\n", argv[0]);
    return 2;
  }
  /* The peers start while this process has one thread. */
  if (!StartPeers(argv[1])) {
    fprintf(stderr, "the loopback peers did not start\n");
    return 1;
  }
  char url[640];
  Url(url, sizeof url, http_base, "/hello");
  Fetch early;
  Init(&early);
  /* Sent before KivoNet_init on purpose: it must be refused with a message and neither crash nor
     wait for an initialisation. */
  FetchRequest before = Request("GET", url, &early);
  char* err = KivoNet_fetch(&before);
  CHECK(err && strcmp(err, "Global runtime not initialized") == 0, "before init: %s", err ? err : "(null)");
  KivoNet_Error_free(err);

  const char* tmp = getenv("TMPDIR");
  char dir[256];
  /* An empty TMPDIR is treated like an unset one; otherwise the directory would be created at the
     file system's root. */
  snprintf(dir, sizeof dir, "%s/kivo-fetch-host-XXXXXX", tmp && *tmp ? tmp : "/tmp");
  if (mkdtemp(dir) == NULL) return 2;
  InitConfig c;
  memset(&c, 0, sizeof c);
  c.tarvex_params.domain_httpdns = "dns.example";
  c.tarvex_params.domain_netlog = "log.example";
  c.tarvex_params.app_id = "1";
  c.tarvex_params.device_id = "d";
  c.tarvex_params.zelk_host_first = "";
  c.storage_path = dir;
  c.enable_http2 = true;
  c.enable_opaque_data_store = true;
  err = KivoNet_init(NULL, &c);
  CHECK(err == NULL, "init: %s", err);
  KivoNet_Error_free(err);

  /* The checks share one initialised library and run one after another, each with its own Fetch. */
  ValidationTable();
  HeaderNamesFoldToOne();
  UnknownLengthBodyArrivesChunked();
  FailedReadWithoutText();
  NoContent();
  TwoSetCookies();
  Protocols();

  kill(peers, SIGTERM);
  int status = 0;
  /* Collects the child after the signal so that it does not stay behind as a zombie. */
  waitpid(peers, &status, 0);
  /* No child process here: this process runs the library's threads. */
  if (nftw(dir, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) != 0) fprintf(stderr, "cannot remove %s\n", dir);
  return failures == 0 ? 0 : 1;
}
