/* libkivo_net: HTTP fetch and websocket client with a C interface.
 *
 * Conventions of every export:
 * - Texts passed in are NUL-terminated and borrowed for the call only.
 * - An export that can fail returns char *: NULL on success, otherwise a
 *   NUL-terminated UTF-8 message owned by the caller and released with
 *   KivoNet_Error_free.
 * - Internal failures never unwind into the host: an export returning a
 *   text then returns "panic error"; one without a result logs a warning.
 * - KivoNet_init must have returned NULL before the other exports work.
 *
 * Texts handed to host callbacks belong to the library and are valid only
 * until the callback returns.
 */
#ifndef KIVO_NET_KIVO_NET_H_
#define KIVO_NET_KIVO_NET_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KIVO_NET_EXPORT __attribute__((visibility("default")))
#else
#define KIVO_NET_EXPORT
#endif

typedef struct NameValuePair {
  const char *name;
  const char *value;
} NameValuePair;

/* Engine-extension parameters: identity of the application and device and
 * the hosts of the engine's configuration services. */
typedef struct TarvexParamsConfig {
  const char *domain_httpdns;          /* required, non-empty */
  const char *domain_netlog;           /* required, non-empty */
  const char *get_domain_default_json; /* NULL: built-in default */
  const char *app_id;                  /* required */
  const char *device_id;               /* required */
  const char *device_platform;         /* NULL: "mac" */
  const char *zelk_host_first;         /* required; "" leaves it unset */
  const char *app_name;
  const char *uuid;
  const char *zelk_host_second;        /* NULL or "": unset */
  const char *zelk_host_third;         /* NULL or "": unset */
  const char *domain_vorn;             /* NULL: "." */
  const char *update_version_code;
  const char *version_code;
  bool bypass_proxy;
  bool is_main_process;
  bool is_drop_first_zelk;
  bool use_domestic_store_region;
  const NameValuePair *zelk_headers;
  uint32_t zelk_header_count;
  const NameValuePair *zelk_queries;
  uint32_t zelk_query_count;
} TarvexParamsConfig;

typedef void (*KivoNetReportCallback)(const char *url, int32_t code, const char *request_log);
/* Writes up to 255 bytes of reason into the buffer and returns their count;
 * 0: not limited. */
typedef uint8_t (*KivoNetNetworkLimitCallback)(char *reason_buffer);
typedef void (*KivoNetLogCallback)(const char *level, const char *message);
typedef void (*KivoNetStoreRegionCallback)(const char *first, const char *second);
typedef void (*KivoNetEventListenerFunc)(const char *event_name, const char *event_content);

/* inner_log_flags bits */
#define KIVO_NET_INNER_LOG_REQUESTS 0x01u
#define KIVO_NET_INNER_LOG_EVENTS 0x02u

typedef struct InitConfig {
  const char *proxy; /* JSON of the proxy mode; NULL: "System" */
  TarvexParamsConfig tarvex_params;
  const char *storage_path; /* required */
  const char *user_agent;
  const char *experimental_options;
  bool enable_http2;
  bool enable_brotli;
  bool enable_quic;
  bool enable_network_quality_estimator;
  bool enable_verbose_log;
  bool enable_opaque_data_store; /* the embedded root certificates */
  const char *store_idc_rule_json;
  bool bypass_nimsksdk;
  KivoNetReportCallback report_callback;
  KivoNetNetworkLimitCallback network_limit_callback;
  void *reserved; /* never read */
  KivoNetLogCallback log_callback;
  uint8_t inner_log_flags;
} InitConfig;

#if defined(__cplusplus)
#define KIVO_NET_STATIC_ASSERT static_assert
#else
#define KIVO_NET_STATIC_ASSERT _Static_assert
#endif
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
KIVO_NET_STATIC_ASSERT(sizeof(NameValuePair) == 16, "NameValuePair layout");
KIVO_NET_STATIC_ASSERT(offsetof(NameValuePair, value) == 8, "NameValuePair layout");
KIVO_NET_STATIC_ASSERT(sizeof(TarvexParamsConfig) == 152, "TarvexParamsConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(TarvexParamsConfig, get_domain_default_json) == 16, "TarvexParamsConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(TarvexParamsConfig, zelk_host_first) == 48, "TarvexParamsConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(TarvexParamsConfig, version_code) == 104, "TarvexParamsConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(TarvexParamsConfig, bypass_proxy) == 112, "TarvexParamsConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(TarvexParamsConfig, use_domestic_store_region) == 115, "TarvexParamsConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(TarvexParamsConfig, zelk_headers) == 120, "TarvexParamsConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(TarvexParamsConfig, zelk_header_count) == 128, "TarvexParamsConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(TarvexParamsConfig, zelk_queries) == 136, "TarvexParamsConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(TarvexParamsConfig, zelk_query_count) == 144, "TarvexParamsConfig layout");
KIVO_NET_STATIC_ASSERT(sizeof(InitConfig) == 248, "InitConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(InitConfig, tarvex_params) == 8, "InitConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(InitConfig, storage_path) == 160, "InitConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(InitConfig, user_agent) == 168, "InitConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(InitConfig, experimental_options) == 176, "InitConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(InitConfig, enable_http2) == 184, "InitConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(InitConfig, enable_opaque_data_store) == 189, "InitConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(InitConfig, store_idc_rule_json) == 192, "InitConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(InitConfig, bypass_nimsksdk) == 200, "InitConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(InitConfig, report_callback) == 208, "InitConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(InitConfig, network_limit_callback) == 216, "InitConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(InitConfig, reserved) == 224, "InitConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(InitConfig, log_callback) == 232, "InitConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(InitConfig, inner_log_flags) == 240, "InitConfig layout");
#endif

/* Builds the runtime, installs the log bridge, stores the configuration and
 * starts the engine, once per process. *out_first (when not NULL) is true
 * for the call that did it, false for later calls, whose settings are
 * ignored. */
KIVO_NET_EXPORT char *KivoNet_init(bool *out_first, const InitConfig *config);

/* Replaces the proxy mode (JSON text): "None", "System", or
 * {"Fixed": {"host": ..., "port": ..., "username", "password",
 * "bypass_list"}}. */
KIVO_NET_EXPORT char *KivoNet_set_proxy(const char *proxy_json);

/* Builds fresh engine-extension parameters and asks the engine to fetch its
 * domain configuration again; nothing is sent before the engine runs. */
KIVO_NET_EXPORT char *KivoNet_trigger_get_domains(const TarvexParamsConfig *params);

/* The engine's text for the registration (owned by the engine: do not free
 * it), or NULL before the engine runs. */
KIVO_NET_EXPORT char *KivoNet_add_event_listener(const char *name, KivoNetEventListenerFunc func);
KIVO_NET_EXPORT void KivoNet_add_store_region_listener(KivoNetStoreRegionCallback func);
KIVO_NET_EXPORT void KivoNet_update_store_region_config_from_response(const NameValuePair *headers, uint32_t count,
                                                                      const char *text);

/* ---- Websocket client ----
 *
 * One client keeps one websocket connection (binary messages) and
 * reconnects when and as long as the host's retry_until asks for it.
 * Calling order: create, launch once, then send, close and is_online from
 * any host thread, then destroy. Callbacks run on the library's worker
 * threads; calls of one callback never overlap; a callback must not call
 * KivoNet_WsClient_send (it gets "panic error"). */

/* The gateway identity of a connection. */
typedef struct WsVelmoraConfig {
  int32_t fpid;
  int32_t appId;
  int64_t deviceId;
  const char *appKey;    /* NULL: "" */
  int64_t installId;     /* 0: not set */
  bool appStateReportEnabled;
  int32_t appVersion;    /* 0: not set */
} WsVelmoraConfig;

typedef struct WsHeader {
  const char *name;  /* neither may be NULL */
  const char *value;
} WsHeader;

/* Read during KivoNet_WsClient_create only (every text is copied). */
typedef struct WsConfig {
  const char *url;                 /* required: ws:// or wss:// */
  int32_t bypass_proxy;            /* non-zero: connect without a proxy */
  int32_t timeout;                 /* 0: the engine's own; else passed to it */
  int32_t shared_connection;
  int32_t ignore_offline_state;
  const WsVelmoraConfig *velmora;  /* NULL: no identity */
  const WsHeader *headers;         /* sent after x-tarvex-bypass-cookie: 0 */
  uint32_t header_count;           /* used when headers is not NULL */
} WsConfig;

/* Each callback is optional. Buffers and texts belong to the library until
 * the callback returns. */
typedef struct WsCallbacks {
  void *user_data;
  void (*on_server_push)(void *user_data, const uint8_t *data, uint32_t length);
  /* 0: a connection is established; 1: it has ended. */
  void (*on_connection_changed)(void *user_data, int32_t state);
  void (*log)(void *user_data, const char *text);
  void (*on_traffic)(void *user_data, uint32_t sent_bytes, uint32_t received_bytes);
  /* After every ended connection and failed attempt: the error text (NULL
   * when the connection ended without one); returns the delay in ms before
   * the next attempt, 0 or less to stop. NULL: connect once. */
  int32_t (*retry_until)(void *user_data, const char *error);
} WsCallbacks;

typedef struct KivoNetWsClient KivoNetWsClient;

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
KIVO_NET_STATIC_ASSERT(sizeof(WsVelmoraConfig) == 40, "WsVelmoraConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(WsVelmoraConfig, deviceId) == 8, "WsVelmoraConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(WsVelmoraConfig, appKey) == 16, "WsVelmoraConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(WsVelmoraConfig, installId) == 24, "WsVelmoraConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(WsVelmoraConfig, appStateReportEnabled) == 32, "WsVelmoraConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(WsVelmoraConfig, appVersion) == 36, "WsVelmoraConfig layout");
KIVO_NET_STATIC_ASSERT(sizeof(WsHeader) == 16, "WsHeader layout");
KIVO_NET_STATIC_ASSERT(offsetof(WsHeader, value) == 8, "WsHeader layout");
KIVO_NET_STATIC_ASSERT(sizeof(WsConfig) == 48, "WsConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(WsConfig, bypass_proxy) == 8, "WsConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(WsConfig, timeout) == 12, "WsConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(WsConfig, shared_connection) == 16, "WsConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(WsConfig, ignore_offline_state) == 20, "WsConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(WsConfig, velmora) == 24, "WsConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(WsConfig, headers) == 32, "WsConfig layout");
KIVO_NET_STATIC_ASSERT(offsetof(WsConfig, header_count) == 40, "WsConfig layout");
KIVO_NET_STATIC_ASSERT(sizeof(WsCallbacks) == 48, "WsCallbacks layout");
KIVO_NET_STATIC_ASSERT(offsetof(WsCallbacks, on_server_push) == 8, "WsCallbacks layout");
KIVO_NET_STATIC_ASSERT(offsetof(WsCallbacks, on_connection_changed) == 16, "WsCallbacks layout");
KIVO_NET_STATIC_ASSERT(offsetof(WsCallbacks, log) == 24, "WsCallbacks layout");
KIVO_NET_STATIC_ASSERT(offsetof(WsCallbacks, on_traffic) == 32, "WsCallbacks layout");
KIVO_NET_STATIC_ASSERT(offsetof(WsCallbacks, retry_until) == 40, "WsCallbacks layout");
#endif

/* NULL when config, its url or callbacks is NULL. */
KIVO_NET_EXPORT KivoNetWsClient *KivoNet_WsClient_create(const WsConfig *config, const WsCallbacks *callbacks);
/* Starts the connection loop: "client is null", "runtime not init" (before
 * KivoNet_init), "client already launched". */
KIVO_NET_EXPORT char *KivoNet_WsClient_launch(KivoNetWsClient *client);
/* Queues one binary message for the current connection, waiting while 3
 * are queued: "client is null", "data is null", "send failed" (no
 * connection, or it ended while waiting). */
KIVO_NET_EXPORT char *KivoNet_WsClient_send(KivoNetWsClient *client, const uint8_t *data, uint32_t length);
/* Ends the current connection once what was queued is sent; retry_until
 * is then asked as after any ended connection. */
KIVO_NET_EXPORT char *KivoNet_WsClient_close(KivoNetWsClient *client);
/* 1 while connected, 0 otherwise, -1 for NULL. */
KIVO_NET_EXPORT int32_t KivoNet_WsClient_is_online(KivoNetWsClient *client);
/* No callback starts after this returns, and one under way has ended
 * (unless called from a callback of this client). A live connection lasts
 * until the server ends it: close first to end it at once. */
KIVO_NET_EXPORT void KivoNet_WsClient_destroy(KivoNetWsClient *client);

/* ---- Fetch ----
 *
 * KivoNet_fetch checks the request, starts it and returns at once; the
 * outcome comes through the callbacks, which run on the library's worker
 * threads and never overlap for one fetch: read_body while the body is
 * sent, on_response at most once, on_data per body chunk, then on_complete
 * exactly once, and nothing after it. Each callback is optional (read_body
 * is required when body_len is not 0). */

typedef struct FetchHeader {
  const char *name;
  const char *value;
} FetchHeader;

/* An outstanding request-body read, answered once with
 * KivoNet_ReqBodyNotifier_read_done. */
typedef struct ReqBodyNotifier ReqBodyNotifier;
/* A cancellation handle; fetches given it hold their own reference, so it
 * may be destroyed at any time. */
typedef struct CancellationToken CancellationToken;

/* Header names are lower case; the values of a repeated name follow one
 * another. Valid until on_complete of the same fetch has returned. */
typedef struct FetchResponseHead {
  uint32_t status;
  const FetchHeader *headers;
  uint32_t headers_len;
  const char *protocol; /* "h2", "http/1.1", ... */
} FetchResponseHead;

/* code 0 and message NULL on success; canceled 1, code 0 and "Request
 * canceled by user" after a cancellation; otherwise the error's code and
 * "Request failed: ..." or "Error reading response body: ...". */
typedef struct FetchResult {
  uint8_t canceled;
  int32_t code;
  const char *message;
} FetchResult;

/* Read during KivoNet_fetch only (every text is copied). */
typedef struct FetchRequest {
  const char *method; /* any HTTP token, case kept */
  const char *url;
  const FetchHeader *headers; /* a repeated name keeps its last value */
  uint32_t headers_len;
  /* 0: no body; above 0: exactly this many bytes; below 0: unknown length.
   * The body ends with a read of 0 bytes either way. */
  int32_t body_len;
  /* Fill at most capacity bytes of buffer, then call read_done (now or
   * later, from any thread) with the count. */
  void (*read_body)(void *user_data, uint8_t *buffer, uint32_t capacity, ReqBodyNotifier *notifier);
  void (*on_response)(void *user_data, const FetchResponseHead *head);
  void (*on_data)(void *user_data, const uint8_t *data, uint32_t length);
  void (*on_complete)(void *user_data, const FetchResult *result);
  void *user_data;
  CancellationToken *cancel_token; /* NULL: not cancellable */
  uint8_t follow_redirect;         /* 0: redirects are delivered as they are */
} FetchRequest;

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
KIVO_NET_STATIC_ASSERT(sizeof(FetchHeader) == 16, "FetchHeader layout");
KIVO_NET_STATIC_ASSERT(offsetof(FetchHeader, value) == 8, "FetchHeader layout");
KIVO_NET_STATIC_ASSERT(sizeof(FetchResponseHead) == 32, "FetchResponseHead layout");
KIVO_NET_STATIC_ASSERT(offsetof(FetchResponseHead, headers) == 8, "FetchResponseHead layout");
KIVO_NET_STATIC_ASSERT(offsetof(FetchResponseHead, headers_len) == 16, "FetchResponseHead layout");
KIVO_NET_STATIC_ASSERT(offsetof(FetchResponseHead, protocol) == 24, "FetchResponseHead layout");
KIVO_NET_STATIC_ASSERT(sizeof(FetchResult) == 16, "FetchResult layout");
KIVO_NET_STATIC_ASSERT(offsetof(FetchResult, code) == 4, "FetchResult layout");
KIVO_NET_STATIC_ASSERT(offsetof(FetchResult, message) == 8, "FetchResult layout");
KIVO_NET_STATIC_ASSERT(sizeof(FetchRequest) == 88, "FetchRequest layout");
KIVO_NET_STATIC_ASSERT(offsetof(FetchRequest, url) == 8, "FetchRequest layout");
KIVO_NET_STATIC_ASSERT(offsetof(FetchRequest, headers) == 16, "FetchRequest layout");
KIVO_NET_STATIC_ASSERT(offsetof(FetchRequest, headers_len) == 24, "FetchRequest layout");
KIVO_NET_STATIC_ASSERT(offsetof(FetchRequest, body_len) == 28, "FetchRequest layout");
KIVO_NET_STATIC_ASSERT(offsetof(FetchRequest, read_body) == 32, "FetchRequest layout");
KIVO_NET_STATIC_ASSERT(offsetof(FetchRequest, on_response) == 40, "FetchRequest layout");
KIVO_NET_STATIC_ASSERT(offsetof(FetchRequest, on_data) == 48, "FetchRequest layout");
KIVO_NET_STATIC_ASSERT(offsetof(FetchRequest, on_complete) == 56, "FetchRequest layout");
KIVO_NET_STATIC_ASSERT(offsetof(FetchRequest, user_data) == 64, "FetchRequest layout");
KIVO_NET_STATIC_ASSERT(offsetof(FetchRequest, cancel_token) == 72, "FetchRequest layout");
KIVO_NET_STATIC_ASSERT(offsetof(FetchRequest, follow_redirect) == 80, "FetchRequest layout");
#endif

/* NULL when the fetch was started; otherwise why not (no callback is made). */
KIVO_NET_EXPORT char *KivoNet_fetch(const FetchRequest *request);
/* Answers one read: ok with the number of bytes written into the buffer (0
 * ends the body), or not ok with an error text (NULL: "Unknown error").
 * Consumes the notifier. "Failed to send result" once the fetch no longer
 * waits for it. */
KIVO_NET_EXPORT char *KivoNet_ReqBodyNotifier_read_done(ReqBodyNotifier *notifier, bool ok, uint32_t length,
                                                        const char *error);
KIVO_NET_EXPORT CancellationToken *KivoNet_CancellationToken_create(void);
/* Cancels one fetch waiting for its response head; with none waiting, the
 * next one (one stored cancel at most). */
KIVO_NET_EXPORT void KivoNet_CancellationToken_cancel(CancellationToken *token);
KIVO_NET_EXPORT void KivoNet_CancellationToken_destroy(CancellationToken *token);

KIVO_NET_EXPORT void KivoNet_Error_free(char *text);
KIVO_NET_EXPORT void _KivoNet_dummy(void);

#ifdef __cplusplus
}
#endif

#endif /* KIVO_NET_KIVO_NET_H_ */
