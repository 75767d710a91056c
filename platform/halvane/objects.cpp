// Plain value objects of the engine interface: headers, queries, buffers,
// errors, response info, parameters and listeners.
#include "platform/halvane/internal.h"

#include <cstring>

using platform::halvane::Str;

extern "C" {

// ---- Executor and runnables ----

Cronet_ExecutorPtr Cronet_Executor_CreateWith(Cronet_Executor_ExecuteFunc execute_func) {
  auto* e = new Cronet_Executor;
  e->execute = execute_func;
  return e;
}
void Cronet_Executor_Destroy(Cronet_ExecutorPtr self) { delete self; }
void Cronet_Executor_SetClientContext(Cronet_ExecutorPtr self, Cronet_ClientContext ctx) {
  if (self) self->context = ctx;
}
Cronet_ClientContext Cronet_Executor_GetClientContext(Cronet_ExecutorPtr self) {
  return self ? self->context : nullptr;
}
void Cronet_Executor_Execute(Cronet_ExecutorPtr self, Cronet_RunnablePtr command) {
  if (self && self->execute) self->execute(self, command);
}

Cronet_RunnablePtr Cronet_Runnable_CreateWith(Cronet_Runnable_RunFunc run_func) {
  auto* r = new Cronet_Runnable;
  r->run = run_func;
  return r;
}
void Cronet_Runnable_SetClientContext(Cronet_RunnablePtr self, Cronet_ClientContext ctx) {
  if (self) self->context = ctx;
}
Cronet_ClientContext Cronet_Runnable_GetClientContext(Cronet_RunnablePtr self) {
  return self ? self->context : nullptr;
}
void Cronet_Runnable_Run(Cronet_RunnablePtr self) {
  if (!self) return;
  if (self->run) {
    self->run(self);
  } else if (self->body) {
    auto body = std::move(self->body);
    self->body = nullptr;
    body();
  }
}
void Cronet_Runnable_Destroy(Cronet_RunnablePtr self) { delete self; }

// ---- Headers, header lists, queries, opaque data, credentials ----

Cronet_HttpHeaderPtr Cronet_HttpHeader_Create(void) { return new Cronet_HttpHeader; }
void Cronet_HttpHeader_Destroy(Cronet_HttpHeaderPtr self) { delete self; }
void Cronet_HttpHeader_name_set(Cronet_HttpHeaderPtr self, Cronet_String name) {
  if (self) self->name = Str(name);
}
void Cronet_HttpHeader_value_set(Cronet_HttpHeaderPtr self, Cronet_String value) {
  if (self) self->value = Str(value);
}
Cronet_String Cronet_HttpHeader_name_get(Cronet_HttpHeaderPtr self) { return self ? self->name.c_str() : nullptr; }
Cronet_String Cronet_HttpHeader_value_get(Cronet_HttpHeaderPtr self) { return self ? self->value.c_str() : nullptr; }

Cronet_HeaderListPtr Cronet_HeaderList_Create(void) { return new Cronet_HeaderList; }
void Cronet_HeaderList_Destroy(Cronet_HeaderListPtr self) { delete self; }
void Cronet_HeaderList_header_list_add(Cronet_HeaderListPtr self, Cronet_HttpHeaderPtr header) {
  if (self && header) self->headers.push_back(std::make_unique<Cronet_HttpHeader>(*header));
}
uint32_t Cronet_HeaderList_header_list_size(Cronet_HeaderListPtr self) {
  return self ? static_cast<uint32_t>(self->headers.size()) : 0;
}
Cronet_HttpHeaderPtr Cronet_HeaderList_header_list_at(Cronet_HeaderListPtr self, uint32_t index) {
  if (!self || index >= self->headers.size()) return nullptr;
  return self->headers[index].get();
}

Cronet_QueryPtr Cronet_Query_Create(void) { return new Cronet_Query; }
void Cronet_Query_Destroy(Cronet_QueryPtr self) { delete self; }
void Cronet_Query_name_set(Cronet_QueryPtr self, Cronet_String name) {
  if (self) self->name = Str(name);
}
void Cronet_Query_value_set(Cronet_QueryPtr self, Cronet_String value) {
  if (self) self->value = Str(value);
}
Cronet_String Cronet_Query_name_get(Cronet_QueryPtr self) { return self ? self->name.c_str() : nullptr; }
Cronet_String Cronet_Query_value_get(Cronet_QueryPtr self) { return self ? self->value.c_str() : nullptr; }

Cronet_OpaqueDataPtr Cronet_OpaqueData_Create(void) { return new Cronet_OpaqueData; }
void Cronet_OpaqueData_Destroy(Cronet_OpaqueDataPtr self) { delete self; }
void Cronet_OpaqueData_data_add(Cronet_OpaqueDataPtr self, uint8_t byte) {
  if (self) self->bytes.push_back(static_cast<char>(byte));
}
uint32_t Cronet_OpaqueData_data_size(Cronet_OpaqueDataPtr self) {
  return self ? static_cast<uint32_t>(self->bytes.size()) : 0;
}

Cronet_AuthCredentialsPtr Cronet_AuthCredentials_Create(void) { return new Cronet_AuthCredentials; }
void Cronet_AuthCredentials_Destroy(Cronet_AuthCredentialsPtr self) { delete self; }
void Cronet_AuthCredentials_username_set(Cronet_AuthCredentialsPtr self, Cronet_String username) {
  if (self) self->username = Str(username);
}
void Cronet_AuthCredentials_password_set(Cronet_AuthCredentialsPtr self, Cronet_String password) {
  if (self) self->password = Str(password);
}

// ---- Buffers ----

Cronet_BufferPtr Cronet_Buffer_Create(void) { return new Cronet_Buffer; }
void Cronet_Buffer_Destroy(Cronet_BufferPtr self) { delete self; }
void Cronet_Buffer_InitWithAlloc(Cronet_BufferPtr self, uint64_t size) {
  if (self) self->data.assign(size, '\0');
}
uint64_t Cronet_Buffer_GetSize(Cronet_BufferPtr self) { return self ? self->data.size() : 0; }
void* Cronet_Buffer_GetData(Cronet_BufferPtr self) {
  return self && !self->data.empty() ? self->data.data() : nullptr;
}

// ---- Errors ----

Cronet_ErrorPtr Cronet_Error_Create(void) { return new Cronet_Error; }
void Cronet_Error_Destroy(Cronet_ErrorPtr self) { delete self; }
void Cronet_Error_error_code_set(Cronet_ErrorPtr self, uint32_t code) {
  if (self) self->code = code;
}
void Cronet_Error_internal_error_code_set(Cronet_ErrorPtr self, int32_t code) {
  if (self) self->internal_code = code;
}
void Cronet_Error_message_set(Cronet_ErrorPtr self, Cronet_String message) {
  if (self) self->message = Str(message);
}
uint32_t Cronet_Error_error_code_get(Cronet_ErrorPtr self) { return self ? self->code : 0; }
int32_t Cronet_Error_internal_error_code_get(Cronet_ErrorPtr self) { return self ? self->internal_code : 0; }
Cronet_String Cronet_Error_message_get(Cronet_ErrorPtr self) { return self ? self->message.c_str() : nullptr; }

// ---- Response info ----

Cronet_UrlResponseInfoPtr Cronet_UrlResponseInfo_Create(void) { return new Cronet_UrlResponseInfo; }
void Cronet_UrlResponseInfo_Destroy(Cronet_UrlResponseInfoPtr self) { delete self; }
void Cronet_UrlResponseInfo_url_set(Cronet_UrlResponseInfoPtr self, Cronet_String url) {
  if (self) self->url = Str(url);
}
void Cronet_UrlResponseInfo_http_status_code_set(Cronet_UrlResponseInfoPtr self, int32_t code) {
  if (self) self->status = code;
}
void Cronet_UrlResponseInfo_http_status_text_set(Cronet_UrlResponseInfoPtr self, Cronet_String text) {
  if (self) self->status_text = Str(text);
}
void Cronet_UrlResponseInfo_negotiated_protocol_set(Cronet_UrlResponseInfoPtr self, Cronet_String protocol) {
  if (self) self->protocol = Str(protocol);
}
void Cronet_UrlResponseInfo_all_headers_list_add(Cronet_UrlResponseInfoPtr self, Cronet_HttpHeaderPtr header) {
  if (self && header) self->headers.push_back(std::make_unique<Cronet_HttpHeader>(*header));
}
Cronet_String Cronet_UrlResponseInfo_url_get(Cronet_UrlResponseInfoPtr self) {
  return self ? self->url.c_str() : nullptr;
}
int32_t Cronet_UrlResponseInfo_http_status_code_get(Cronet_UrlResponseInfoPtr self) {
  return self ? self->status : 0;
}
Cronet_String Cronet_UrlResponseInfo_http_status_text_get(Cronet_UrlResponseInfoPtr self) {
  return self ? self->status_text.c_str() : nullptr;
}
Cronet_String Cronet_UrlResponseInfo_negotiated_protocol_get(Cronet_UrlResponseInfoPtr self) {
  return self ? self->protocol.c_str() : nullptr;
}
uint32_t Cronet_UrlResponseInfo_all_headers_list_size(Cronet_UrlResponseInfoPtr self) {
  return self ? static_cast<uint32_t>(self->headers.size()) : 0;
}
Cronet_HttpHeaderPtr Cronet_UrlResponseInfo_all_headers_list_at(Cronet_UrlResponseInfoPtr self, uint32_t index) {
  if (!self || index >= self->headers.size()) return nullptr;
  return self->headers[index].get();
}
int64_t Cronet_UrlResponseInfo_received_byte_count_get(Cronet_UrlResponseInfoPtr self) {
  return self ? self->received_bytes : 0;
}

// ---- Upload data provider ----

Cronet_UploadDataProviderPtr Cronet_UploadDataProvider_CreateWith(Cronet_UploadDataProvider_GetLengthFunc get_length,
                                                                  Cronet_UploadDataProvider_ReadFunc read,
                                                                  Cronet_UploadDataProvider_RewindFunc rewind,
                                                                  Cronet_UploadDataProvider_CloseFunc close) {
  auto* p = new Cronet_UploadDataProvider;
  p->get_length = get_length;
  p->read = read;
  p->rewind = rewind;
  p->close = close;
  return p;
}
void Cronet_UploadDataProvider_Destroy(Cronet_UploadDataProviderPtr self) { delete self; }
void Cronet_UploadDataProvider_SetClientContext(Cronet_UploadDataProviderPtr self, Cronet_ClientContext ctx) {
  if (self) self->context = ctx;
}
Cronet_ClientContext Cronet_UploadDataProvider_GetClientContext(Cronet_UploadDataProviderPtr self) {
  return self ? self->context : nullptr;
}

// ---- URL request parameters ----

Cronet_UrlRequestParamsPtr Cronet_UrlRequestParams_Create(void) { return new Cronet_UrlRequestParams; }
void Cronet_UrlRequestParams_Destroy(Cronet_UrlRequestParamsPtr self) { delete self; }
void Cronet_UrlRequestParams_http_method_set(Cronet_UrlRequestParamsPtr self, Cronet_String method) {
  if (self) self->method = Str(method);
}
void Cronet_UrlRequestParams_request_headers_add(Cronet_UrlRequestParamsPtr self, Cronet_HttpHeaderPtr header) {
  if (self && header) self->headers.emplace_back(header->name, header->value);
}
void Cronet_UrlRequestParams_upload_data_provider_set(Cronet_UrlRequestParamsPtr self,
                                                      Cronet_UploadDataProviderPtr provider) {
  if (self) self->upload = provider;
}
void Cronet_UrlRequestParams_load_flags_set(Cronet_UrlRequestParamsPtr self, int32_t flags) {
  if (self) {
    self->load_flags = flags;
    self->load_flags_set = true;
  }
}
void Cronet_UrlRequestParams_idempotency_set(Cronet_UrlRequestParamsPtr self, int32_t idempotency) {
  if (self) self->idempotency = idempotency;
}
void Cronet_UrlRequestParams_priority_set(Cronet_UrlRequestParamsPtr self, int32_t priority) {
  if (self) self->priority = priority;
}
void Cronet_UrlRequestParams_connect_timeout_set(Cronet_UrlRequestParamsPtr self, int64_t ms) {
  if (self) self->connect_timeout_ms = ms;
}
void Cronet_UrlRequestParams_read_timeout_set(Cronet_UrlRequestParamsPtr self, int64_t ms) {
  if (self) self->read_timeout_ms = ms;
}
void Cronet_UrlRequestParams_write_timeout_set(Cronet_UrlRequestParamsPtr self, int64_t ms) {
  if (self) self->write_timeout_ms = ms;
}
void Cronet_UrlRequestParams_request_timeout_set(Cronet_UrlRequestParamsPtr self, int64_t ms) {
  if (self) self->request_timeout_ms = ms;
}
void Cronet_UrlRequestParams_auth_credentials_set(Cronet_UrlRequestParamsPtr self,
                                                  Cronet_AuthCredentialsPtr credentials) {
  if (self && credentials) self->credentials = *credentials;
}

// ---- URL request callback ----

Cronet_UrlRequestCallbackPtr Cronet_UrlRequestCallback_CreateWith(
    Cronet_UrlRequestCallback_OnRedirectReceivedFunc on_redirect_received,
    Cronet_UrlRequestCallback_OnResponseStartedFunc on_response_started,
    Cronet_UrlRequestCallback_OnReadCompletedFunc on_read_completed,
    Cronet_UrlRequestCallback_OnSucceededFunc on_succeeded, Cronet_UrlRequestCallback_OnFailedFunc on_failed,
    Cronet_UrlRequestCallback_OnCanceledFunc on_canceled) {
  auto* c = new Cronet_UrlRequestCallback;
  c->on_redirect_received = on_redirect_received;
  c->on_response_started = on_response_started;
  c->on_read_completed = on_read_completed;
  c->on_succeeded = on_succeeded;
  c->on_failed = on_failed;
  c->on_canceled = on_canceled;
  return c;
}
void Cronet_UrlRequestCallback_Destroy(Cronet_UrlRequestCallbackPtr self) { delete self; }
void Cronet_UrlRequestCallback_SetClientContext(Cronet_UrlRequestCallbackPtr self, Cronet_ClientContext ctx) {
  if (self) self->context = ctx;
}
Cronet_ClientContext Cronet_UrlRequestCallback_GetClientContext(Cronet_UrlRequestCallbackPtr self) {
  return self ? self->context : nullptr;
}

// ---- Engine-extension and engine parameters ----

Cronet_TarvexParamsPtr Cronet_TarvexParams_Create(void) {
  platform::halvane::hooks::Record("Cronet_TarvexParams_Create", "");
  platform::halvane::hooks::ParamsAlive(1);
  return new Cronet_TarvexParams;
}
void Cronet_TarvexParams_Destroy(Cronet_TarvexParamsPtr self) {
  if (self) platform::halvane::hooks::ParamsAlive(-1);
  delete self;
}
#define HALVANE_TARVEX_TEXT_SETTER(field)                                                       \
  void Cronet_TarvexParams_##field##_set(Cronet_TarvexParamsPtr self, Cronet_String value) {      \
    platform::halvane::hooks::Record("Cronet_TarvexParams_" #field "_set", Str(value));          \
    if (self) self->texts[#field] = Str(value);                                                  \
  }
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
void Cronet_TarvexParams_zelk_load_flags_set(Cronet_TarvexParamsPtr self, int32_t flags) {
  platform::halvane::hooks::Record("Cronet_TarvexParams_zelk_load_flags_set", std::to_string(flags));
  if (self) self->numbers["zelk_load_flags"] = flags;
}
void Cronet_TarvexParams_httpdns_load_flags_set(Cronet_TarvexParamsPtr self, int32_t flags) {
  platform::halvane::hooks::Record("Cronet_TarvexParams_httpdns_load_flags_set", std::to_string(flags));
  if (self) self->numbers["httpdns_load_flags"] = flags;
}
void Cronet_TarvexParams_use_domestic_store_region_set(Cronet_TarvexParamsPtr self, int32_t value) {
  platform::halvane::hooks::Record("Cronet_TarvexParams_use_domestic_store_region_set", std::to_string(value));
  if (self) self->numbers["use_domestic_store_region"] = value;
}
void Cronet_TarvexParams_zelk_headers_add(Cronet_TarvexParamsPtr self, Cronet_HttpHeaderPtr header) {
  platform::halvane::hooks::Record("Cronet_TarvexParams_zelk_headers_add", header ? header->name + ": " + header->value : std::string());
  if (self && header) self->headers.emplace_back(header->name, header->value);
}
void Cronet_TarvexParams_zelk_queries_add(Cronet_TarvexParamsPtr self, Cronet_QueryPtr query) {
  platform::halvane::hooks::Record("Cronet_TarvexParams_zelk_queries_add", query ? query->name + "=" + query->value : std::string());
  if (self && query) self->queries.emplace_back(query->name, query->value);
}

Cronet_EngineParamsPtr Cronet_EngineParams_Create(void) {
  platform::halvane::hooks::Record("Cronet_EngineParams_Create", "");
  platform::halvane::hooks::ParamsAlive(1);
  return new Cronet_EngineParams;
}
void Cronet_EngineParams_Destroy(Cronet_EngineParamsPtr self) {
  if (self) platform::halvane::hooks::ParamsAlive(-1);
  delete self;
}
void Cronet_EngineParams_enable_http2_set(Cronet_EngineParamsPtr self, bool value) {
  platform::halvane::hooks::Record("Cronet_EngineParams_enable_http2_set", value ? "true" : "false");
  if (self) self->enable_http2 = value;
}
void Cronet_EngineParams_enable_brotli_set(Cronet_EngineParamsPtr self, bool value) {
  platform::halvane::hooks::Record("Cronet_EngineParams_enable_brotli_set", value ? "true" : "false");
  if (self) self->enable_brotli = value;
}
void Cronet_EngineParams_enable_quic_set(Cronet_EngineParamsPtr self, bool value) {
  platform::halvane::hooks::Record("Cronet_EngineParams_enable_quic_set", value ? "true" : "false");
  if (self) self->enable_quic = value;
}
void Cronet_EngineParams_storage_path_set(Cronet_EngineParamsPtr self, Cronet_String value) {
  platform::halvane::hooks::Record("Cronet_EngineParams_storage_path_set", Str(value));
  if (self) self->storage_path = Str(value);
}
void Cronet_EngineParams_user_agent_set(Cronet_EngineParamsPtr self, Cronet_String value) {
  platform::halvane::hooks::Record("Cronet_EngineParams_user_agent_set", Str(value));
  if (self) self->user_agent = Str(value);
}
void Cronet_EngineParams_enable_network_quality_estimator_set(Cronet_EngineParamsPtr self, bool value) {
  platform::halvane::hooks::Record("Cronet_EngineParams_enable_network_quality_estimator_set", value ? "true" : "false");
  if (self) self->enable_nqe = value;
}
void Cronet_EngineParams_tarvex_params_set(Cronet_EngineParamsPtr self, Cronet_TarvexParamsPtr value) {
  platform::halvane::hooks::Record("Cronet_EngineParams_tarvex_params_set", "");
  if (self && value) self->tarvex = *value;
}
void Cronet_EngineParams_enable_verbose_log_set(Cronet_EngineParamsPtr self, bool value) {
  platform::halvane::hooks::Record("Cronet_EngineParams_enable_verbose_log_set", value ? "true" : "false");
  if (self) self->verbose_log = value;
}
void Cronet_EngineParams_bypass_nimsksdk_set(Cronet_EngineParamsPtr self, bool value) {
  platform::halvane::hooks::Record("Cronet_EngineParams_bypass_nimsksdk_set", value ? "true" : "false");
  if (self) self->bypass_nimsksdk = value;
}
void Cronet_EngineParams_opaque_data_store_add(Cronet_EngineParamsPtr self, Cronet_OpaqueDataPtr data) {
  platform::halvane::hooks::Record("Cronet_EngineParams_opaque_data_store_add", data ? std::to_string(data->bytes.size()) : std::string());
  if (self && data) self->opaque_data.push_back(data->bytes);
}
void Cronet_EngineParams_enable_opaque_data_store_set(Cronet_EngineParamsPtr self, bool value) {
  platform::halvane::hooks::Record("Cronet_EngineParams_enable_opaque_data_store_set", value ? "true" : "false");
  if (self) self->opaque_data_enabled = value;
}
void Cronet_EngineParams_experimental_options_set(Cronet_EngineParamsPtr self, Cronet_String value) {
  platform::halvane::hooks::Record("Cronet_EngineParams_experimental_options_set", Str(value));
  if (self) self->experimental_options = Str(value);
}
void Cronet_EngineParams_store_idc_rule_json_set(Cronet_EngineParamsPtr self, Cronet_String value) {
  platform::halvane::hooks::Record("Cronet_EngineParams_store_idc_rule_json_set", Str(value));
  if (self) self->store_idc_rule_json = Str(value);
}

// ---- Listeners ----

Cronet_LogMonitorListenerPtr Cronet_LogMonitorListener_CreateWith(
    Cronet_LogMonitorListener_OnEventLogFinishedInfoFunc on_event_log_finished_info,
    Cronet_LogMonitorListener_OnInnerRequestInfoFunc on_inner_request_info) {
  auto* l = new Cronet_LogMonitorListener;
  l->on_event_log = on_event_log_finished_info;
  l->on_inner_request = on_inner_request_info;
  return l;
}
void Cronet_LogMonitorListener_Destroy(Cronet_LogMonitorListenerPtr self) { delete self; }
Cronet_StoreRegionListenerPtr Cronet_StoreRegionListener_CreateWith(
    Cronet_StoreRegionListener_OnStoreRegionChangedFunc on_store_region_changed) {
  auto* l = new Cronet_StoreRegionListener;
  l->on_changed = on_store_region_changed;
  return l;
}
void Cronet_StoreRegionListener_Destroy(Cronet_StoreRegionListenerPtr self) { delete self; }

Cronet_String Cronet_InnerRequestFinishedInfo_url_get(Cronet_InnerRequestFinishedInfoPtr self) {
  return self ? self->url.c_str() : nullptr;
}
bool Cronet_InnerRequestFinishedInfo_succ_get(Cronet_InnerRequestFinishedInfoPtr self) {
  return self ? self->succ : false;
}
int64_t Cronet_InnerRequestFinishedInfo_duration_get(Cronet_InnerRequestFinishedInfoPtr self) {
  return self ? self->duration_ms : 0;
}
Cronet_String Cronet_InnerRequestFinishedInfo_request_log_get(Cronet_InnerRequestFinishedInfoPtr self) {
  return self ? self->request_log.c_str() : nullptr;
}
Cronet_String Cronet_EventLog_log_type_get(Cronet_EventLogPtr self) { return self ? self->type.c_str() : nullptr; }
Cronet_String Cronet_EventLog_log_content_get(Cronet_EventLogPtr self) {
  return self ? self->content.c_str() : nullptr;
}

}  // extern "C"
