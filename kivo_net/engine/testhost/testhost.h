/* A small C face of the engine binding for the C host test: one blocking
 * request at a time against a loopback test server that the library runs. */
#ifndef KIVO_NET_ENGINE_TESTHOST_H_
#define KIVO_NET_ENGINE_TESTHOST_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kivo_test_fetch {
  /* in */
  const char* method;
  const char* url;         /* absolute, or a path on the test server */
  const char* body;        /* NULL: no body */
  size_t body_len;
  int body_mode;           /* 0 whole, 1 streamed with its length, 2 streamed of unknown length,
                              3 streamed declaring 5 bytes more than it sends */
  int follow_redirects;
  int cancel;              /* 1: release the request before its head, 2: release the body after it */
  int drip;                /* a dripping /bytes: the server sends a piece each time the body is pending */
  int stall_ms;            /* after the first chunk, read nothing until the server is held up by full
                              socket buffers, then for this long */
  /* out */
  int status;
  int http_version;        /* 11 or 20 */
  char* body_out;          /* malloc'd; kivo_test_fetch_free */
  size_t body_out_len;
  char error[512];         /* empty on success */
  char receipt[512];       /* "status 200" or the error text */
  char echo_chunked[8];    /* the test server's x-echo-chunked, when present */
  int wakes;               /* wake-ups of the waiting caller */
  int wakes_off_executor;  /* ... that came from a thread other than "t:tarvex" */
  unsigned long long stalled_sent;   /* bytes the server had sent when it was held up */
  unsigned long long stalled_growth; /* bytes the server sent in the stall_ms after that */
} kivo_test_fetch;

int kivo_test_init(void);  /* 1: engine started, 0: already, -1: failed */
int kivo_test_run(kivo_test_fetch* f);  /* 0 when the request could be sent */
void kivo_test_fetch_free(kivo_test_fetch* f);
void kivo_test_shutdown(void);  /* stops the test server */

#ifdef __cplusplus
}
#endif

#endif
