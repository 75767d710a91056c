/* Test-only hooks of the engine stand-in: what the library told the engine,
 * and engine events made on demand. Not part of the engine's interface. */
#ifndef PLATFORM_HALVANE_TESTHOOKS_H_
#define PLATFORM_HALVANE_TESTHOOKS_H_

#include <stdbool.h>
#include <stdint.h>

#include "platform/halvane/halvane.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Parameter setter calls, one per line ("Cronet_TarvexParams_app_id_set=x"),
 * since the last reset. The text is valid until the next hook call. */
HALVANE_EXPORT const char* HalvaneTest_setter_calls(void);
HALVANE_EXPORT void HalvaneTest_reset_setter_calls(void);
/* Parameter objects (engine and engine-extension) currently alive. */
HALVANE_EXPORT int64_t HalvaneTest_live_params(void);
/* Proxy configuration strings received, one per line, oldest first. */
HALVANE_EXPORT const char* HalvaneTest_proxy_strings(void);
HALVANE_EXPORT int64_t HalvaneTest_proxy_string_count(void);
/* URL requests started since the last reset, one line each:
 * "<method> <url> load_flags=<n|unset> user=<u> password=<p> connect=<ms>
 * read=<ms> write=<ms> request=<ms> idempotent=<0|1>". */
HALVANE_EXPORT const char* HalvaneTest_url_requests(void);
HALVANE_EXPORT int64_t HalvaneTest_url_request_count(void);
HALVANE_EXPORT void HalvaneTest_reset_url_requests(void);
/* Domain configuration triggers received, and the load flags ("zelk,httpdns",
 * -1 when unset) of the last one. */
HALVANE_EXPORT int64_t HalvaneTest_trigger_count(void);
HALVANE_EXPORT const char* HalvaneTest_last_trigger_flags(void);
/* The CA certificates (DER) the engine was started with. */
HALVANE_EXPORT int64_t HalvaneTest_started_roots(void);
/* Successful engine starts. */
HALVANE_EXPORT int64_t HalvaneTest_engine_starts(void);

/* Events of the running engines, delivered on their listeners' executors. */
HALVANE_EXPORT void HalvaneTest_emit_inner_request(const char* url, bool succ, int64_t duration_ms,
                                                   const char* request_log);
HALVANE_EXPORT void HalvaneTest_emit_event_log(const char* log_type, const char* content);
HALVANE_EXPORT void HalvaneTest_emit_store_region(const char* first, const char* second);
HALVANE_EXPORT void HalvaneTest_emit_event(const char* name, const char* content);
/* The store-region headers ("name: value" lines) and text last given. */
HALVANE_EXPORT const char* HalvaneTest_store_region_update(void);


/* Websocket: the next Cronet_WSClient_StartConnection (of any client) plays
 * `script` instead of connecting; scripts queue, one per connection. One
 * step per line, delivered in order through the delegates' executors:
 *   state N            on_connection_state_changed(N, url)
 *   message TEXT       on_message_received with TEXT's bytes ("message" alone:
 *                      an empty message)
 *   error N TEXT       on_connection_error(N, url, TEXT)
 *   feedback TEXT      on_feedback_log(TEXT)
 *   traffic S R        on_traffic_changed(connection, S, R)
 *   echo               from here on each payload sent comes back as a message
 *   null_url | null_error | null_log   the step with a NULL text (a breach
 *                      of the engine's contract, for tests of callers)
 *   hold               the later steps wait for HalvaneTest_ws_resume
 * After the last step the connection stays until StopConnection. */
HALVANE_EXPORT void HalvaneTest_ws_script(const char* script);
/* Websocket calls of callers since the last reset, one per line (recorded
 * from the first HalvaneTest_ws_reset or HalvaneTest_ws_script on):
 * "Create", "ConfigConnection", "AddDelegate", "SetupMode=<m>",
 * "StartConnection", "AsyncSendBinary=<hex>", "StopConnection",
 * "RemoveDelegate" (when it returns), "Delegate_GetClientContext",
 * "Delegate_Destroy",
 * "Destroy", "Params_Create", "Params_Destroy", and one
 * "<setter>=<value>" per parameter setter ("customHeaders_add=x-a"). */
HALVANE_EXPORT const char* HalvaneTest_ws_calls(void);
HALVANE_EXPORT void HalvaneTest_ws_reset(void);
/* Websocket clients, delegates and parameter objects currently alive. */
HALVANE_EXPORT int64_t HalvaneTest_ws_live_objects(void);
/* Network connections whose socket and TLS state are not yet released: the
 * I/O thread lets go of them after the connection's last callback. */
HALVANE_EXPORT int64_t HalvaneTest_ws_live_connections(void);
/* Plays the rest of the oldest held script; false when none is held. */
HALVANE_EXPORT bool HalvaneTest_ws_resume(void);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_HALVANE_TESTHOOKS_H_ */
