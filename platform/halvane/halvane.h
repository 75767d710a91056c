/* The C interface of the HTTP engine library libhalvane, as libkivo_net
 * calls it.
 *
 * On this machine the engine is our own stand-in (platform/halvane), serving
 * requests with libcurl (HTTP/1.1 and HTTP/2 over TLS). The contract every
 * caller may rely on:
 *
 *  1. Operations with a result give 0 on success, a negative code on failure.
 *  2. The caller creates and destroys every object it passes; setters and add
 *     operations copy what they receive.
 *  3. Request callbacks, listeners, upload-provider operations and runnables
 *     run through the executor given with them, one runnable per call; the
 *     executor runs each runnable and then destroys it.
 *  4. A URL request ends with exactly one of succeeded, failed and canceled,
 *     and nothing after it; at most one read is outstanding; cancel may come
 *     from any thread, also after the end.
 *  5. A read buffer is the engine's until its read completes.
 *  6. The engine closes an upload provider only with no read outstanding, and
 *     calls nothing more on a provider whose read is left unanswered.
 *  7. Returned texts are NUL-terminated and borrowed from the object.
 *
 * Objects are opaque; every Create has its Destroy. Object setters and
 * getters that the engine keeps for a caller are not synchronised: one thread
 * at a time per object, except where a function says otherwise
 * (Cronet_UrlRequest_Cancel, the upload sink, Cronet_Executor_Execute).
 */
#ifndef PLATFORM_HALVANE_HALVANE_H_
#define PLATFORM_HALVANE_HALVANE_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HALVANE_EXPORT __attribute__((visibility("default")))

typedef int32_t Cronet_RESULT;
enum {
  Cronet_RESULT_SUCCESS = 0,
  Cronet_RESULT_ILLEGAL_ARGUMENT = -100,
  Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_URL = -101,
  Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_METHOD = -102,
  Cronet_RESULT_ILLEGAL_STATE = -200,
  Cronet_RESULT_ILLEGAL_STATE_ENGINE_ALREADY_STARTED = -201,
  Cronet_RESULT_ILLEGAL_STATE_REQUEST_ALREADY_STARTED = -202,
  Cronet_RESULT_ILLEGAL_STATE_REQUEST_NOT_INITIALIZED = -203,
  Cronet_RESULT_ILLEGAL_STATE_REQUEST_ALREADY_INITIALIZED = -204,
  Cronet_RESULT_ILLEGAL_STATE_REQUEST_NOT_STARTED = -205,
  Cronet_RESULT_ILLEGAL_STATE_UNEXPECTED_REDIRECT = -206,
  Cronet_RESULT_ILLEGAL_STATE_UNEXPECTED_READ = -207,
  Cronet_RESULT_ILLEGAL_STATE_READ_FAILED = -208,
  Cronet_RESULT_ILLEGAL_STATE_ENGINE_NOT_STARTED = -209,
  Cronet_RESULT_ILLEGAL_STATE_REQUESTS_RUNNING = -210,
  Cronet_RESULT_NULL_POINTER = -300,
};

/* Engine error codes of Cronet_Error_error_code_get. A callback error (0)
 * carries the message of whoever failed (for example an upload provider). */
enum {
  Cronet_Error_ERROR_CALLBACK = 0,
  Cronet_Error_ERROR_HOSTNAME_NOT_RESOLVED = 1,
  Cronet_Error_ERROR_INTERNET_DISCONNECTED = 2,
  Cronet_Error_ERROR_NETWORK_CHANGED = 3,
  Cronet_Error_ERROR_TIMED_OUT = 4,
  Cronet_Error_ERROR_CONNECTION_CLOSED = 5,
  Cronet_Error_ERROR_CONNECTION_TIMED_OUT = 6,
  Cronet_Error_ERROR_CONNECTION_REFUSED = 7,
  Cronet_Error_ERROR_CONNECTION_RESET = 8,
  Cronet_Error_ERROR_ADDRESS_UNREACHABLE = 9,
  Cronet_Error_ERROR_QUIC_PROTOCOL_FAILED = 10,
  Cronet_Error_ERROR_OTHER = 11,
};

/* Load flag: send the request without any proxy. */
#define HALVANE_LOAD_FLAG_BYPASS_PROXY 128

typedef void* Cronet_ClientContext;
typedef const char* Cronet_String;

typedef struct Cronet_Engine Cronet_Engine, *Cronet_EnginePtr;
typedef struct Cronet_EngineParams Cronet_EngineParams, *Cronet_EngineParamsPtr;
typedef struct Cronet_TarvexParams Cronet_TarvexParams, *Cronet_TarvexParamsPtr;
typedef struct Cronet_OpaqueData Cronet_OpaqueData, *Cronet_OpaqueDataPtr;
typedef struct Cronet_Query Cronet_Query, *Cronet_QueryPtr;
typedef struct Cronet_HttpHeader Cronet_HttpHeader, *Cronet_HttpHeaderPtr;
typedef struct Cronet_HeaderList Cronet_HeaderList, *Cronet_HeaderListPtr;
typedef struct Cronet_Executor Cronet_Executor, *Cronet_ExecutorPtr;
typedef struct Cronet_Runnable Cronet_Runnable, *Cronet_RunnablePtr;
typedef struct Cronet_Buffer Cronet_Buffer, *Cronet_BufferPtr;
typedef struct Cronet_Error Cronet_Error, *Cronet_ErrorPtr;
typedef struct Cronet_AuthCredentials Cronet_AuthCredentials, *Cronet_AuthCredentialsPtr;
typedef struct Cronet_UrlRequest Cronet_UrlRequest, *Cronet_UrlRequestPtr;
typedef struct Cronet_UrlRequestParams Cronet_UrlRequestParams, *Cronet_UrlRequestParamsPtr;
typedef struct Cronet_UrlRequestCallback Cronet_UrlRequestCallback, *Cronet_UrlRequestCallbackPtr;
typedef struct Cronet_UrlResponseInfo Cronet_UrlResponseInfo, *Cronet_UrlResponseInfoPtr;
typedef struct Cronet_UploadDataProvider Cronet_UploadDataProvider, *Cronet_UploadDataProviderPtr;
typedef struct Cronet_UploadDataSink Cronet_UploadDataSink, *Cronet_UploadDataSinkPtr;
typedef struct Cronet_LogMonitorListener Cronet_LogMonitorListener, *Cronet_LogMonitorListenerPtr;
typedef struct Cronet_StoreRegionListener Cronet_StoreRegionListener, *Cronet_StoreRegionListenerPtr;
typedef struct Cronet_InnerRequestFinishedInfo Cronet_InnerRequestFinishedInfo,
    *Cronet_InnerRequestFinishedInfoPtr;
typedef struct Cronet_EventLog Cronet_EventLog, *Cronet_EventLogPtr;

/* ---- Executor and runnables ---- */
typedef void (*Cronet_Executor_ExecuteFunc)(Cronet_ExecutorPtr self, Cronet_RunnablePtr command);
HALVANE_EXPORT Cronet_ExecutorPtr Cronet_Executor_CreateWith(Cronet_Executor_ExecuteFunc execute_func);
HALVANE_EXPORT void Cronet_Executor_Destroy(Cronet_ExecutorPtr self);
HALVANE_EXPORT void Cronet_Executor_SetClientContext(Cronet_ExecutorPtr self, Cronet_ClientContext ctx);
HALVANE_EXPORT Cronet_ClientContext Cronet_Executor_GetClientContext(Cronet_ExecutorPtr self);
/* Hands `command` to the executor's function; callable from any thread. */
HALVANE_EXPORT void Cronet_Executor_Execute(Cronet_ExecutorPtr self, Cronet_RunnablePtr command);

typedef void (*Cronet_Runnable_RunFunc)(Cronet_RunnablePtr self);
HALVANE_EXPORT Cronet_RunnablePtr Cronet_Runnable_CreateWith(Cronet_Runnable_RunFunc run_func);
HALVANE_EXPORT void Cronet_Runnable_SetClientContext(Cronet_RunnablePtr self, Cronet_ClientContext ctx);
HALVANE_EXPORT Cronet_ClientContext Cronet_Runnable_GetClientContext(Cronet_RunnablePtr self);
HALVANE_EXPORT void Cronet_Runnable_Run(Cronet_RunnablePtr self);
HALVANE_EXPORT void Cronet_Runnable_Destroy(Cronet_RunnablePtr self);

/* ---- Small value objects ---- */
HALVANE_EXPORT Cronet_HttpHeaderPtr Cronet_HttpHeader_Create(void);
HALVANE_EXPORT void Cronet_HttpHeader_Destroy(Cronet_HttpHeaderPtr self);
HALVANE_EXPORT void Cronet_HttpHeader_name_set(Cronet_HttpHeaderPtr self, Cronet_String name);
HALVANE_EXPORT void Cronet_HttpHeader_value_set(Cronet_HttpHeaderPtr self, Cronet_String value);
HALVANE_EXPORT Cronet_String Cronet_HttpHeader_name_get(Cronet_HttpHeaderPtr self);
HALVANE_EXPORT Cronet_String Cronet_HttpHeader_value_get(Cronet_HttpHeaderPtr self);

HALVANE_EXPORT Cronet_HeaderListPtr Cronet_HeaderList_Create(void);
HALVANE_EXPORT void Cronet_HeaderList_Destroy(Cronet_HeaderListPtr self);
HALVANE_EXPORT void Cronet_HeaderList_header_list_add(Cronet_HeaderListPtr self, Cronet_HttpHeaderPtr header);
HALVANE_EXPORT uint32_t Cronet_HeaderList_header_list_size(Cronet_HeaderListPtr self);
HALVANE_EXPORT Cronet_HttpHeaderPtr Cronet_HeaderList_header_list_at(Cronet_HeaderListPtr self, uint32_t index);

HALVANE_EXPORT Cronet_QueryPtr Cronet_Query_Create(void);
HALVANE_EXPORT void Cronet_Query_Destroy(Cronet_QueryPtr self);
HALVANE_EXPORT void Cronet_Query_name_set(Cronet_QueryPtr self, Cronet_String name);
HALVANE_EXPORT void Cronet_Query_value_set(Cronet_QueryPtr self, Cronet_String value);
HALVANE_EXPORT Cronet_String Cronet_Query_name_get(Cronet_QueryPtr self);
HALVANE_EXPORT Cronet_String Cronet_Query_value_get(Cronet_QueryPtr self);

/* A byte string built one byte at a time (root certificates in DER form). */
HALVANE_EXPORT Cronet_OpaqueDataPtr Cronet_OpaqueData_Create(void);
HALVANE_EXPORT void Cronet_OpaqueData_Destroy(Cronet_OpaqueDataPtr self);
HALVANE_EXPORT void Cronet_OpaqueData_data_add(Cronet_OpaqueDataPtr self, uint8_t byte);
HALVANE_EXPORT uint32_t Cronet_OpaqueData_data_size(Cronet_OpaqueDataPtr self);

HALVANE_EXPORT Cronet_AuthCredentialsPtr Cronet_AuthCredentials_Create(void);
HALVANE_EXPORT void Cronet_AuthCredentials_Destroy(Cronet_AuthCredentialsPtr self);
HALVANE_EXPORT void Cronet_AuthCredentials_username_set(Cronet_AuthCredentialsPtr self, Cronet_String username);
HALVANE_EXPORT void Cronet_AuthCredentials_password_set(Cronet_AuthCredentialsPtr self, Cronet_String password);

/* ---- Buffers ---- */
HALVANE_EXPORT Cronet_BufferPtr Cronet_Buffer_Create(void);
HALVANE_EXPORT void Cronet_Buffer_Destroy(Cronet_BufferPtr self);
HALVANE_EXPORT void Cronet_Buffer_InitWithAlloc(Cronet_BufferPtr self, uint64_t size);
HALVANE_EXPORT uint64_t Cronet_Buffer_GetSize(Cronet_BufferPtr self);
HALVANE_EXPORT void* Cronet_Buffer_GetData(Cronet_BufferPtr self);

/* ---- Errors ---- */
HALVANE_EXPORT Cronet_ErrorPtr Cronet_Error_Create(void);
HALVANE_EXPORT void Cronet_Error_Destroy(Cronet_ErrorPtr self);
HALVANE_EXPORT void Cronet_Error_error_code_set(Cronet_ErrorPtr self, uint32_t code);
HALVANE_EXPORT void Cronet_Error_internal_error_code_set(Cronet_ErrorPtr self, int32_t code);
HALVANE_EXPORT void Cronet_Error_message_set(Cronet_ErrorPtr self, Cronet_String message);
HALVANE_EXPORT uint32_t Cronet_Error_error_code_get(Cronet_ErrorPtr self);
HALVANE_EXPORT int32_t Cronet_Error_internal_error_code_get(Cronet_ErrorPtr self);
HALVANE_EXPORT Cronet_String Cronet_Error_message_get(Cronet_ErrorPtr self);

/* ---- Response info ---- */
HALVANE_EXPORT Cronet_UrlResponseInfoPtr Cronet_UrlResponseInfo_Create(void);
HALVANE_EXPORT void Cronet_UrlResponseInfo_Destroy(Cronet_UrlResponseInfoPtr self);
HALVANE_EXPORT void Cronet_UrlResponseInfo_url_set(Cronet_UrlResponseInfoPtr self, Cronet_String url);
HALVANE_EXPORT void Cronet_UrlResponseInfo_http_status_code_set(Cronet_UrlResponseInfoPtr self, int32_t code);
HALVANE_EXPORT void Cronet_UrlResponseInfo_http_status_text_set(Cronet_UrlResponseInfoPtr self, Cronet_String text);
HALVANE_EXPORT void Cronet_UrlResponseInfo_negotiated_protocol_set(Cronet_UrlResponseInfoPtr self,
                                                                   Cronet_String protocol);
HALVANE_EXPORT void Cronet_UrlResponseInfo_all_headers_list_add(Cronet_UrlResponseInfoPtr self,
                                                                Cronet_HttpHeaderPtr header);
HALVANE_EXPORT Cronet_String Cronet_UrlResponseInfo_url_get(Cronet_UrlResponseInfoPtr self);
HALVANE_EXPORT int32_t Cronet_UrlResponseInfo_http_status_code_get(Cronet_UrlResponseInfoPtr self);
HALVANE_EXPORT Cronet_String Cronet_UrlResponseInfo_http_status_text_get(Cronet_UrlResponseInfoPtr self);
/* "http/1.0", "http/1.1", "h2" or "h3"; empty when not known. */
HALVANE_EXPORT Cronet_String Cronet_UrlResponseInfo_negotiated_protocol_get(Cronet_UrlResponseInfoPtr self);
HALVANE_EXPORT uint32_t Cronet_UrlResponseInfo_all_headers_list_size(Cronet_UrlResponseInfoPtr self);
HALVANE_EXPORT Cronet_HttpHeaderPtr Cronet_UrlResponseInfo_all_headers_list_at(Cronet_UrlResponseInfoPtr self,
                                                                              uint32_t index);
HALVANE_EXPORT int64_t Cronet_UrlResponseInfo_received_byte_count_get(Cronet_UrlResponseInfoPtr self);

/* ---- Upload data ---- */
typedef void (*Cronet_UploadDataSink_OnReadSucceededFunc)(Cronet_UploadDataSinkPtr self, uint64_t bytes_read,
                                                          bool final_chunk);
typedef void (*Cronet_UploadDataSink_OnReadErrorFunc)(Cronet_UploadDataSinkPtr self, Cronet_String error_message);
typedef void (*Cronet_UploadDataSink_OnRewindSucceededFunc)(Cronet_UploadDataSinkPtr self);
typedef void (*Cronet_UploadDataSink_OnRewindErrorFunc)(Cronet_UploadDataSinkPtr self, Cronet_String error_message);
/* Sinks are made by the engine; CreateWith lets a caller build its own (tests). */
HALVANE_EXPORT Cronet_UploadDataSinkPtr Cronet_UploadDataSink_CreateWith(
    Cronet_UploadDataSink_OnReadSucceededFunc on_read_succeeded, Cronet_UploadDataSink_OnReadErrorFunc on_read_error,
    Cronet_UploadDataSink_OnRewindSucceededFunc on_rewind_succeeded,
    Cronet_UploadDataSink_OnRewindErrorFunc on_rewind_error);
HALVANE_EXPORT void Cronet_UploadDataSink_Destroy(Cronet_UploadDataSinkPtr self);
HALVANE_EXPORT void Cronet_UploadDataSink_SetClientContext(Cronet_UploadDataSinkPtr self, Cronet_ClientContext ctx);
HALVANE_EXPORT Cronet_ClientContext Cronet_UploadDataSink_GetClientContext(Cronet_UploadDataSinkPtr self);
/* The four answers; callable from any thread. */
HALVANE_EXPORT void Cronet_UploadDataSink_OnReadSucceeded(Cronet_UploadDataSinkPtr self, uint64_t bytes_read,
                                                          bool final_chunk);
HALVANE_EXPORT void Cronet_UploadDataSink_OnReadError(Cronet_UploadDataSinkPtr self, Cronet_String error_message);
HALVANE_EXPORT void Cronet_UploadDataSink_OnRewindSucceeded(Cronet_UploadDataSinkPtr self);
HALVANE_EXPORT void Cronet_UploadDataSink_OnRewindError(Cronet_UploadDataSinkPtr self, Cronet_String error_message);

/* get_length: the upload's length in bytes, or -1 when not known (chunked). */
typedef int64_t (*Cronet_UploadDataProvider_GetLengthFunc)(Cronet_UploadDataProviderPtr self);
typedef void (*Cronet_UploadDataProvider_ReadFunc)(Cronet_UploadDataProviderPtr self,
                                                   Cronet_UploadDataSinkPtr upload_data_sink, Cronet_BufferPtr buffer);
typedef void (*Cronet_UploadDataProvider_RewindFunc)(Cronet_UploadDataProviderPtr self,
                                                     Cronet_UploadDataSinkPtr upload_data_sink);
typedef void (*Cronet_UploadDataProvider_CloseFunc)(Cronet_UploadDataProviderPtr self);
HALVANE_EXPORT Cronet_UploadDataProviderPtr Cronet_UploadDataProvider_CreateWith(
    Cronet_UploadDataProvider_GetLengthFunc get_length, Cronet_UploadDataProvider_ReadFunc read,
    Cronet_UploadDataProvider_RewindFunc rewind, Cronet_UploadDataProvider_CloseFunc close);
HALVANE_EXPORT void Cronet_UploadDataProvider_Destroy(Cronet_UploadDataProviderPtr self);
HALVANE_EXPORT void Cronet_UploadDataProvider_SetClientContext(Cronet_UploadDataProviderPtr self,
                                                               Cronet_ClientContext ctx);
HALVANE_EXPORT Cronet_ClientContext Cronet_UploadDataProvider_GetClientContext(Cronet_UploadDataProviderPtr self);

/* ---- URL request parameters ---- */
HALVANE_EXPORT Cronet_UrlRequestParamsPtr Cronet_UrlRequestParams_Create(void);
HALVANE_EXPORT void Cronet_UrlRequestParams_Destroy(Cronet_UrlRequestParamsPtr self);
HALVANE_EXPORT void Cronet_UrlRequestParams_http_method_set(Cronet_UrlRequestParamsPtr self, Cronet_String method);
HALVANE_EXPORT void Cronet_UrlRequestParams_request_headers_add(Cronet_UrlRequestParamsPtr self,
                                                                Cronet_HttpHeaderPtr header);
/* The provider stays the caller's; it must live until the engine closes it. */
HALVANE_EXPORT void Cronet_UrlRequestParams_upload_data_provider_set(Cronet_UrlRequestParamsPtr self,
                                                                     Cronet_UploadDataProviderPtr provider);
HALVANE_EXPORT void Cronet_UrlRequestParams_load_flags_set(Cronet_UrlRequestParamsPtr self, int32_t flags);
HALVANE_EXPORT void Cronet_UrlRequestParams_idempotency_set(Cronet_UrlRequestParamsPtr self, int32_t idempotency);
HALVANE_EXPORT void Cronet_UrlRequestParams_priority_set(Cronet_UrlRequestParamsPtr self, int32_t priority);
/* Time-outs in milliseconds; 0 means none. */
HALVANE_EXPORT void Cronet_UrlRequestParams_connect_timeout_set(Cronet_UrlRequestParamsPtr self, int64_t ms);
HALVANE_EXPORT void Cronet_UrlRequestParams_read_timeout_set(Cronet_UrlRequestParamsPtr self, int64_t ms);
HALVANE_EXPORT void Cronet_UrlRequestParams_write_timeout_set(Cronet_UrlRequestParamsPtr self, int64_t ms);
HALVANE_EXPORT void Cronet_UrlRequestParams_request_timeout_set(Cronet_UrlRequestParamsPtr self, int64_t ms);
/* Credentials for the proxy. */
HALVANE_EXPORT void Cronet_UrlRequestParams_auth_credentials_set(Cronet_UrlRequestParamsPtr self,
                                                                 Cronet_AuthCredentialsPtr credentials);

/* ---- URL request callback ---- */
typedef void (*Cronet_UrlRequestCallback_OnRedirectReceivedFunc)(Cronet_UrlRequestCallbackPtr self,
                                                                 Cronet_UrlRequestPtr request,
                                                                 Cronet_UrlResponseInfoPtr info,
                                                                 Cronet_String new_location_url);
typedef void (*Cronet_UrlRequestCallback_OnResponseStartedFunc)(Cronet_UrlRequestCallbackPtr self,
                                                                Cronet_UrlRequestPtr request,
                                                                Cronet_UrlResponseInfoPtr info);
typedef void (*Cronet_UrlRequestCallback_OnReadCompletedFunc)(Cronet_UrlRequestCallbackPtr self,
                                                              Cronet_UrlRequestPtr request,
                                                              Cronet_UrlResponseInfoPtr info, Cronet_BufferPtr buffer,
                                                              uint64_t bytes_read);
typedef void (*Cronet_UrlRequestCallback_OnSucceededFunc)(Cronet_UrlRequestCallbackPtr self,
                                                          Cronet_UrlRequestPtr request,
                                                          Cronet_UrlResponseInfoPtr info);
typedef void (*Cronet_UrlRequestCallback_OnFailedFunc)(Cronet_UrlRequestCallbackPtr self,
                                                       Cronet_UrlRequestPtr request, Cronet_UrlResponseInfoPtr info,
                                                       Cronet_ErrorPtr error);
typedef void (*Cronet_UrlRequestCallback_OnCanceledFunc)(Cronet_UrlRequestCallbackPtr self,
                                                         Cronet_UrlRequestPtr request,
                                                         Cronet_UrlResponseInfoPtr info);
HALVANE_EXPORT Cronet_UrlRequestCallbackPtr Cronet_UrlRequestCallback_CreateWith(
    Cronet_UrlRequestCallback_OnRedirectReceivedFunc on_redirect_received,
    Cronet_UrlRequestCallback_OnResponseStartedFunc on_response_started,
    Cronet_UrlRequestCallback_OnReadCompletedFunc on_read_completed,
    Cronet_UrlRequestCallback_OnSucceededFunc on_succeeded, Cronet_UrlRequestCallback_OnFailedFunc on_failed,
    Cronet_UrlRequestCallback_OnCanceledFunc on_canceled);
HALVANE_EXPORT void Cronet_UrlRequestCallback_Destroy(Cronet_UrlRequestCallbackPtr self);
HALVANE_EXPORT void Cronet_UrlRequestCallback_SetClientContext(Cronet_UrlRequestCallbackPtr self,
                                                               Cronet_ClientContext ctx);
HALVANE_EXPORT Cronet_ClientContext Cronet_UrlRequestCallback_GetClientContext(Cronet_UrlRequestCallbackPtr self);

/* ---- URL request ----
 * Create, InitWithParams (copies the parameters), Start; after the response
 * has started, one Read at a time. A redirect pauses the request until
 * FollowRedirect or Cancel. Destroy only after the terminal callback (or
 * before Start). */
HALVANE_EXPORT Cronet_UrlRequestPtr Cronet_UrlRequest_Create(void);
HALVANE_EXPORT void Cronet_UrlRequest_Destroy(Cronet_UrlRequestPtr self);
HALVANE_EXPORT Cronet_RESULT Cronet_UrlRequest_InitWithParams(Cronet_UrlRequestPtr self, Cronet_EnginePtr engine,
                                                              Cronet_String url, Cronet_UrlRequestParamsPtr params,
                                                              Cronet_UrlRequestCallbackPtr callback,
                                                              Cronet_ExecutorPtr executor);
HALVANE_EXPORT Cronet_RESULT Cronet_UrlRequest_Start(Cronet_UrlRequestPtr self);
HALVANE_EXPORT Cronet_RESULT Cronet_UrlRequest_FollowRedirect(Cronet_UrlRequestPtr self);
HALVANE_EXPORT Cronet_RESULT Cronet_UrlRequest_Read(Cronet_UrlRequestPtr self, Cronet_BufferPtr buffer);
/* Any thread, any time; a no-op once the request has ended. */
HALVANE_EXPORT void Cronet_UrlRequest_Cancel(Cronet_UrlRequestPtr self);
HALVANE_EXPORT bool Cronet_UrlRequest_IsDone(Cronet_UrlRequestPtr self);
/* The request's log text (JSON) once it has ended; NULL before. */
HALVANE_EXPORT Cronet_String Cronet_UrlRequest_GetRequestLog(Cronet_UrlRequestPtr self);

/* ---- Engine-extension parameters ---- */
HALVANE_EXPORT Cronet_TarvexParamsPtr Cronet_TarvexParams_Create(void);
HALVANE_EXPORT void Cronet_TarvexParams_Destroy(Cronet_TarvexParamsPtr self);
#define HALVANE_TARVEX_TEXT_SETTER(field) \
  HALVANE_EXPORT void Cronet_TarvexParams_##field##_set(Cronet_TarvexParamsPtr self, Cronet_String value);
HALVANE_TARVEX_TEXT_SETTER(get_domain_default_json)
HALVANE_TARVEX_TEXT_SETTER(app_id)
HALVANE_TARVEX_TEXT_SETTER(app_name)
HALVANE_TARVEX_TEXT_SETTER(uuid)
HALVANE_TARVEX_TEXT_SETTER(device_id)
HALVANE_TARVEX_TEXT_SETTER(device_platform)
HALVANE_TARVEX_TEXT_SETTER(is_main_process)
HALVANE_TARVEX_TEXT_SETTER(zelk_host_first)
HALVANE_TARVEX_TEXT_SETTER(zelk_host_second)
HALVANE_TARVEX_TEXT_SETTER(zelk_host_third)
HALVANE_TARVEX_TEXT_SETTER(domain_httpdns)
HALVANE_TARVEX_TEXT_SETTER(domain_netlog)
HALVANE_TARVEX_TEXT_SETTER(domain_vorn)
HALVANE_TARVEX_TEXT_SETTER(update_version_code)
HALVANE_TARVEX_TEXT_SETTER(version_code)
HALVANE_TARVEX_TEXT_SETTER(is_drop_first_zelk)
#undef HALVANE_TARVEX_TEXT_SETTER
HALVANE_EXPORT void Cronet_TarvexParams_zelk_load_flags_set(Cronet_TarvexParamsPtr self, int32_t flags);
HALVANE_EXPORT void Cronet_TarvexParams_httpdns_load_flags_set(Cronet_TarvexParamsPtr self, int32_t flags);
HALVANE_EXPORT void Cronet_TarvexParams_use_domestic_store_region_set(Cronet_TarvexParamsPtr self, int32_t value);
HALVANE_EXPORT void Cronet_TarvexParams_zelk_headers_add(Cronet_TarvexParamsPtr self, Cronet_HttpHeaderPtr header);
HALVANE_EXPORT void Cronet_TarvexParams_zelk_queries_add(Cronet_TarvexParamsPtr self, Cronet_QueryPtr query);

/* ---- Engine parameters ---- */
HALVANE_EXPORT Cronet_EngineParamsPtr Cronet_EngineParams_Create(void);
HALVANE_EXPORT void Cronet_EngineParams_Destroy(Cronet_EngineParamsPtr self);
HALVANE_EXPORT void Cronet_EngineParams_enable_http2_set(Cronet_EngineParamsPtr self, bool value);
HALVANE_EXPORT void Cronet_EngineParams_enable_brotli_set(Cronet_EngineParamsPtr self, bool value);
HALVANE_EXPORT void Cronet_EngineParams_enable_quic_set(Cronet_EngineParamsPtr self, bool value);
HALVANE_EXPORT void Cronet_EngineParams_storage_path_set(Cronet_EngineParamsPtr self, Cronet_String value);
HALVANE_EXPORT void Cronet_EngineParams_user_agent_set(Cronet_EngineParamsPtr self, Cronet_String value);
HALVANE_EXPORT void Cronet_EngineParams_enable_network_quality_estimator_set(Cronet_EngineParamsPtr self, bool value);
HALVANE_EXPORT void Cronet_EngineParams_tarvex_params_set(Cronet_EngineParamsPtr self, Cronet_TarvexParamsPtr value);
HALVANE_EXPORT void Cronet_EngineParams_enable_verbose_log_set(Cronet_EngineParamsPtr self, bool value);
HALVANE_EXPORT void Cronet_EngineParams_bypass_nimsksdk_set(Cronet_EngineParamsPtr self, bool value);
/* Root certificates (DER) that the engine trusts instead of the system's
 * store once the opaque data store is enabled. */
HALVANE_EXPORT void Cronet_EngineParams_opaque_data_store_add(Cronet_EngineParamsPtr self, Cronet_OpaqueDataPtr data);
HALVANE_EXPORT void Cronet_EngineParams_enable_opaque_data_store_set(Cronet_EngineParamsPtr self, bool value);
HALVANE_EXPORT void Cronet_EngineParams_experimental_options_set(Cronet_EngineParamsPtr self, Cronet_String value);
HALVANE_EXPORT void Cronet_EngineParams_store_idc_rule_json_set(Cronet_EngineParamsPtr self, Cronet_String value);

/* ---- Listeners ---- */
typedef void (*Cronet_EventListenerFunc)(Cronet_String event_name, Cronet_String event_content);
typedef void (*Cronet_LogMonitorListener_OnEventLogFinishedInfoFunc)(Cronet_LogMonitorListenerPtr self,
                                                                     Cronet_EventLogPtr event_log);
typedef void (*Cronet_LogMonitorListener_OnInnerRequestInfoFunc)(Cronet_LogMonitorListenerPtr self,
                                                                 Cronet_InnerRequestFinishedInfoPtr info);
HALVANE_EXPORT Cronet_LogMonitorListenerPtr Cronet_LogMonitorListener_CreateWith(
    Cronet_LogMonitorListener_OnEventLogFinishedInfoFunc on_event_log_finished_info,
    Cronet_LogMonitorListener_OnInnerRequestInfoFunc on_inner_request_info);
HALVANE_EXPORT void Cronet_LogMonitorListener_Destroy(Cronet_LogMonitorListenerPtr self);
typedef void (*Cronet_StoreRegionListener_OnStoreRegionChangedFunc)(Cronet_StoreRegionListenerPtr self,
                                                                    Cronet_String first, Cronet_String second);
HALVANE_EXPORT Cronet_StoreRegionListenerPtr Cronet_StoreRegionListener_CreateWith(
    Cronet_StoreRegionListener_OnStoreRegionChangedFunc on_store_region_changed);
HALVANE_EXPORT void Cronet_StoreRegionListener_Destroy(Cronet_StoreRegionListenerPtr self);

HALVANE_EXPORT Cronet_String Cronet_InnerRequestFinishedInfo_url_get(Cronet_InnerRequestFinishedInfoPtr self);
HALVANE_EXPORT bool Cronet_InnerRequestFinishedInfo_succ_get(Cronet_InnerRequestFinishedInfoPtr self);
HALVANE_EXPORT int64_t Cronet_InnerRequestFinishedInfo_duration_get(Cronet_InnerRequestFinishedInfoPtr self);
HALVANE_EXPORT Cronet_String Cronet_InnerRequestFinishedInfo_request_log_get(Cronet_InnerRequestFinishedInfoPtr self);
HALVANE_EXPORT Cronet_String Cronet_EventLog_log_type_get(Cronet_EventLogPtr self);
HALVANE_EXPORT Cronet_String Cronet_EventLog_log_content_get(Cronet_EventLogPtr self);

/* ---- Engine ---- */
HALVANE_EXPORT Cronet_EnginePtr Cronet_Engine_Create(void);
HALVANE_EXPORT void Cronet_Engine_Destroy(Cronet_EnginePtr self);
HALVANE_EXPORT Cronet_RESULT Cronet_Engine_SetInitModeWithInject(Cronet_EnginePtr self, int32_t mode);
HALVANE_EXPORT Cronet_RESULT Cronet_Engine_StartWithParams(Cronet_EnginePtr self, Cronet_EngineParamsPtr params);
/* Fails with ILLEGAL_STATE_REQUESTS_RUNNING while requests are running. */
HALVANE_EXPORT Cronet_RESULT Cronet_Engine_Shutdown(Cronet_EnginePtr self);
HALVANE_EXPORT void Cronet_Engine_SetProxyConfig(Cronet_EnginePtr self, Cronet_String config);
HALVANE_EXPORT void Cronet_Engine_TriggerGetDomain(Cronet_EnginePtr self, Cronet_TarvexParamsPtr params);
HALVANE_EXPORT void Cronet_Engine_UpdateStoreRegionConfigFromResponse(Cronet_EnginePtr self,
                                                                      Cronet_HeaderListPtr headers,
                                                                      Cronet_String text);
/* Returns a text owned by the engine that names the registration. */
HALVANE_EXPORT Cronet_String Cronet_Engine_AddEventListener(Cronet_EnginePtr self, Cronet_String name,
                                                            Cronet_EventListenerFunc func,
                                                            Cronet_ExecutorPtr executor);
HALVANE_EXPORT void Cronet_Engine_AddLogMonitorListener(Cronet_EnginePtr self, Cronet_LogMonitorListenerPtr listener,
                                                        Cronet_ExecutorPtr executor);
HALVANE_EXPORT void Cronet_Engine_AddStoreRegionListener(Cronet_EnginePtr self,
                                                         Cronet_StoreRegionListenerPtr listener,
                                                         Cronet_ExecutorPtr executor);


/* ---- Websocket client ----
 *
 * One client keeps one websocket connection (ws:// or wss://, trusting the
 * roots of URL requests: the newest started engine's root store, else the
 * system's) and reports to its delegates through their executors, in order,
 * one call at a time. Only binary messages are sent; text messages received
 * are reported like binary ones.
 *
 * Connection states (on_connection_state_changed):
 *   0 idle, 1 connecting (name lookup and TCP), 2 TLS handshake,
 *   3 websocket handshake, 4 open: messages flow,
 *   5 closed (StopConnection, or the server's close frame),
 *   6 failed (after on_connection_error, which carries the state in which
 *     the connection failed and a message).
 * 4 is the only state in which the connection is open; 5 and above end it.
 * Feedback texts (on_feedback_log): "connecting <url>", "connected <url>",
 * "closed <code> <reason>", "failed <message>".
 * Traffic (on_traffic_changed): after each message sent or received, the
 * connection's totals of payload bytes sent and received (modulo 2^32); the
 * second argument is the connection's number, which callers may ignore.
 *
 * The connection parameters are copied by ConfigConnection: the first URL,
 * the flat custom-header list (name, value, name, value, ...) sent in order
 * on the handshake (a repeated name joins its first occurrence), the timeout in milliseconds for the whole opening
 * (0 or unset: 30 s). Load flags, the mode, shared connection, ignore
 * offline state and the gateway identity are kept but not acted on.
 *
 * No delegate call starts after Cronet_WSClient_RemoveDelegate returns; one
 * under way on another thread is waited for. */
typedef struct Cronet_WSClient Cronet_WSClient, *Cronet_WSClientPtr;
typedef struct Cronet_WSClientConnectionParams Cronet_WSClientConnectionParams, *Cronet_WSClientConnectionParamsPtr;
typedef struct Cronet_WSClientDelegate Cronet_WSClientDelegate, *Cronet_WSClientDelegatePtr;

HALVANE_EXPORT Cronet_WSClientConnectionParamsPtr Cronet_WSClientConnectionParams_Create(void);
HALVANE_EXPORT void Cronet_WSClientConnectionParams_Destroy(Cronet_WSClientConnectionParamsPtr self);
HALVANE_EXPORT void Cronet_WSClientConnectionParams_urls_add(Cronet_WSClientConnectionParamsPtr self, Cronet_String url);
HALVANE_EXPORT void Cronet_WSClientConnectionParams_mode_set(Cronet_WSClientConnectionParamsPtr self, int32_t mode);
HALVANE_EXPORT void Cronet_WSClientConnectionParams_customHeaders_add(Cronet_WSClientConnectionParamsPtr self,
                                                                     Cronet_String element);
HALVANE_EXPORT void Cronet_WSClientConnectionParams_ignoreOfflineState_set(Cronet_WSClientConnectionParamsPtr self,
                                                                          bool value);
HALVANE_EXPORT void Cronet_WSClientConnectionParams_load_flags_set(Cronet_WSClientConnectionParamsPtr self,
                                                                  int32_t flags);
HALVANE_EXPORT void Cronet_WSClientConnectionParams_timeout_set(Cronet_WSClientConnectionParamsPtr self,
                                                               int32_t timeout_ms);
HALVANE_EXPORT void Cronet_WSClientConnectionParams_sharedConnection_set(Cronet_WSClientConnectionParamsPtr self,
                                                                        bool value);
HALVANE_EXPORT void Cronet_WSClientConnectionParams_fpid_set(Cronet_WSClientConnectionParamsPtr self, int32_t value);
HALVANE_EXPORT void Cronet_WSClientConnectionParams_appId_set(Cronet_WSClientConnectionParamsPtr self, int32_t value);
HALVANE_EXPORT void Cronet_WSClientConnectionParams_deviceId_set(Cronet_WSClientConnectionParamsPtr self,
                                                                int64_t value);
HALVANE_EXPORT void Cronet_WSClientConnectionParams_appKey_set(Cronet_WSClientConnectionParamsPtr self,
                                                              Cronet_String value);
HALVANE_EXPORT void Cronet_WSClientConnectionParams_installId_set(Cronet_WSClientConnectionParamsPtr self,
                                                                 int64_t value);
HALVANE_EXPORT void Cronet_WSClientConnectionParams_appStateReportEnabled_set(
    Cronet_WSClientConnectionParamsPtr self, bool value);
HALVANE_EXPORT void Cronet_WSClientConnectionParams_appVersion_set(Cronet_WSClientConnectionParamsPtr self,
                                                                  int32_t value);

typedef void (*Cronet_WSClientDelegate_OnConnectionStateChangedFunc)(Cronet_WSClientDelegatePtr self, int32_t state,
                                                                     Cronet_String url);
typedef void (*Cronet_WSClientDelegate_OnConnectionErrorFunc)(Cronet_WSClientDelegatePtr self, int32_t state,
                                                              Cronet_String url, Cronet_String error);
typedef void (*Cronet_WSClientDelegate_OnMessageReceivedFunc)(Cronet_WSClientDelegatePtr self, const char* data,
                                                              size_t length);
typedef void (*Cronet_WSClientDelegate_OnFeedbackLogFunc)(Cronet_WSClientDelegatePtr self, Cronet_String log);
typedef void (*Cronet_WSClientDelegate_OnTrafficChangedFunc)(Cronet_WSClientDelegatePtr self, int64_t connection,
                                                             uint32_t sent_bytes, uint32_t received_bytes);
HALVANE_EXPORT Cronet_WSClientDelegatePtr Cronet_WSClientDelegate_CreateWith(
    Cronet_WSClientDelegate_OnConnectionStateChangedFunc on_connection_state_changed,
    Cronet_WSClientDelegate_OnConnectionErrorFunc on_connection_error,
    Cronet_WSClientDelegate_OnMessageReceivedFunc on_message_received,
    Cronet_WSClientDelegate_OnFeedbackLogFunc on_feedback_log,
    Cronet_WSClientDelegate_OnTrafficChangedFunc on_traffic_changed);
HALVANE_EXPORT void Cronet_WSClientDelegate_Destroy(Cronet_WSClientDelegatePtr self);
HALVANE_EXPORT void Cronet_WSClientDelegate_SetClientContext(Cronet_WSClientDelegatePtr self, Cronet_ClientContext ctx);
HALVANE_EXPORT Cronet_ClientContext Cronet_WSClientDelegate_GetClientContext(Cronet_WSClientDelegatePtr self);

HALVANE_EXPORT Cronet_WSClientPtr Cronet_WSClient_Create(void);
/* Stops the connection if it runs; delegates get no further calls. */
HALVANE_EXPORT void Cronet_WSClient_Destroy(Cronet_WSClientPtr self);
HALVANE_EXPORT Cronet_RESULT Cronet_WSClient_ConfigConnection(Cronet_WSClientPtr self,
                                                              Cronet_WSClientConnectionParamsPtr params);
HALVANE_EXPORT void Cronet_WSClient_AddDelegate(Cronet_WSClientPtr self, Cronet_WSClientDelegatePtr delegate,
                                                Cronet_ExecutorPtr executor);
HALVANE_EXPORT void Cronet_WSClient_RemoveDelegate(Cronet_WSClientPtr self, Cronet_WSClientDelegatePtr delegate);
HALVANE_EXPORT void Cronet_WSClient_SetupMode(Cronet_WSClientPtr self, int32_t mode);
/* ILLEGAL_STATE when already started or not configured. */
HALVANE_EXPORT Cronet_RESULT Cronet_WSClient_StartConnection(Cronet_WSClientPtr self);
/* Sends a close frame and ends the connection; any thread. */
HALVANE_EXPORT void Cronet_WSClient_StopConnection(Cronet_WSClientPtr self);
/* Copies the bytes and sends them as one binary message once the connection
 * is open; ILLEGAL_STATE when it is not started or has ended. Any thread. */
HALVANE_EXPORT Cronet_RESULT Cronet_WSClient_AsyncSendBinary(Cronet_WSClientPtr self, const void* data,
                                                             uint32_t length);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_HALVANE_HALVANE_H_ */
