#include "kivo_net/ffi/params.h"

#include <stdexcept>

#include "kivo_net/ffi/config.h"
#include "kivo_net/ffi/roots.h"

namespace kivo_net::ffi {

const char kDefaultDomainJson[] = R"({
    "data": {
        "zelk_update_interval": 3600,
        "chromium_open": 1,
        "http_dns_enabled": 1,
        "tarvex_http_dns_enabled": 1,
        "tarvex_kelvo_http_dns": 1,
        "tarvex_http_dns_timeout": 5,
        "opaque_data_enabled": 1,
        "wpad_enabled": 0,
        "pac_enabled": 1,
        "clear_pool_enabled": 1,
        "tarvex_enable_cronet_request_report": 1,
        "md5_check": 0
    },
    "message": "success"
})";

namespace {

constexpr int32_t kLoadBypassProxy = 128;

const char* NonEmpty(const char* s) { return s != nullptr && *s != '\0' ? s : nullptr; }

bool ProxyModeIsNone() {
  Config* config = GetConfig();
  return config != nullptr && config->Proxy().kind == ProxyMode::Kind::kNone;
}

}  // namespace

base::Result<TarvexParams> BuildTarvexParams(const TarvexParamsConfig& c) {
  if (c.domain_httpdns == nullptr) return base::NewError("domain_httpdns is required");
  if (c.domain_netlog == nullptr) return base::NewError("domain_netlog is required");
  if (c.app_id == nullptr) return base::NewError("app_id is required");
  if (c.device_id == nullptr) return base::NewError("device_id is required");
  if (c.zelk_host_first == nullptr) return base::NewError("zelk_host_first is required");

  TarvexParams p(Cronet_TarvexParams_Create());
  Cronet_TarvexParamsPtr raw = p.get();
  Cronet_TarvexParams_get_domain_default_json_set(
      raw, c.get_domain_default_json ? c.get_domain_default_json : kDefaultDomainJson);
  Cronet_TarvexParams_app_id_set(raw, c.app_id);
  if (c.app_name) Cronet_TarvexParams_app_name_set(raw, c.app_name);
  if (c.uuid) Cronet_TarvexParams_uuid_set(raw, c.uuid);
  Cronet_TarvexParams_device_id_set(raw, c.device_id);
  Cronet_TarvexParams_device_platform_set(raw, c.device_platform ? c.device_platform : "mac");
  Cronet_TarvexParams_is_main_process_set(raw, c.is_main_process ? "1" : "0");
  if (const char* h = NonEmpty(c.zelk_host_first)) Cronet_TarvexParams_zelk_host_first_set(raw, h);
  if (const char* h = NonEmpty(c.zelk_host_second)) Cronet_TarvexParams_zelk_host_second_set(raw, h);
  if (const char* h = NonEmpty(c.zelk_host_third)) Cronet_TarvexParams_zelk_host_third_set(raw, h);
  if (*c.domain_httpdns == '\0') throw std::invalid_argument("domain_httpdns must not be empty");
  Cronet_TarvexParams_domain_httpdns_set(raw, c.domain_httpdns);
  if (*c.domain_netlog == '\0') throw std::invalid_argument("domain_netlog must not be empty");
  Cronet_TarvexParams_domain_netlog_set(raw, c.domain_netlog);
  if (c.bypass_proxy || ProxyModeIsNone()) {
    Cronet_TarvexParams_zelk_load_flags_set(raw, kLoadBypassProxy);
    Cronet_TarvexParams_httpdns_load_flags_set(raw, kLoadBypassProxy);
  }
  Cronet_TarvexParams_domain_vorn_set(raw, c.domain_vorn ? c.domain_vorn : ".");
  if (c.update_version_code) Cronet_TarvexParams_update_version_code_set(raw, c.update_version_code);
  if (c.version_code) Cronet_TarvexParams_version_code_set(raw, c.version_code);
  if (c.is_drop_first_zelk) Cronet_TarvexParams_is_drop_first_zelk_set(raw, "1");
  if (c.use_domestic_store_region) Cronet_TarvexParams_use_domestic_store_region_set(raw, 1);

  if (c.zelk_headers != nullptr) {
    for (uint32_t i = 0; i < c.zelk_header_count; ++i) {
      Cronet_HttpHeaderPtr h = Cronet_HttpHeader_Create();
      Cronet_HttpHeader_name_set(h, c.zelk_headers[i].name);
      Cronet_HttpHeader_value_set(h, c.zelk_headers[i].value);
      Cronet_TarvexParams_zelk_headers_add(raw, h);
      Cronet_HttpHeader_Destroy(h);
    }
  }
  if (c.zelk_queries != nullptr) {
    for (uint32_t i = 0; i < c.zelk_query_count; ++i) {
      Cronet_QueryPtr q = Cronet_Query_Create();
      Cronet_Query_name_set(q, c.zelk_queries[i].name);
      Cronet_Query_value_set(q, c.zelk_queries[i].value);
      Cronet_TarvexParams_zelk_queries_add(raw, q);
      Cronet_Query_Destroy(q);
    }
  }
  return p;
}

EngineParams BuildEngineParams(const InitConfig& c, Cronet_TarvexParamsPtr tarvex) {
  EngineParams p(Cronet_EngineParams_Create());
  Cronet_EngineParamsPtr raw = p.get();
  Cronet_EngineParams_enable_http2_set(raw, c.enable_http2);
  Cronet_EngineParams_enable_brotli_set(raw, c.enable_brotli);
  Cronet_EngineParams_enable_quic_set(raw, c.enable_quic);
  if (c.storage_path) Cronet_EngineParams_storage_path_set(raw, c.storage_path);
  if (c.user_agent) Cronet_EngineParams_user_agent_set(raw, c.user_agent);
  Cronet_EngineParams_enable_network_quality_estimator_set(raw, c.enable_network_quality_estimator);
  if (tarvex) Cronet_EngineParams_tarvex_params_set(raw, tarvex);
  Cronet_EngineParams_enable_verbose_log_set(raw, c.enable_verbose_log);
  Cronet_EngineParams_bypass_nimsksdk_set(raw, c.bypass_nimsksdk);
  if (c.enable_opaque_data_store) {
    for (const RootCertificate& cert : RootCertificates()) {
      Cronet_OpaqueDataPtr d = Cronet_OpaqueData_Create();
      for (size_t i = 0; i < cert.size; ++i) Cronet_OpaqueData_data_add(d, cert.der[i]);
      Cronet_EngineParams_opaque_data_store_add(raw, d);
      Cronet_OpaqueData_Destroy(d);
    }
    Cronet_EngineParams_enable_opaque_data_store_set(raw, true);
  }
  if (c.experimental_options) Cronet_EngineParams_experimental_options_set(raw, c.experimental_options);
  if (c.store_idc_rule_json) Cronet_EngineParams_store_idc_rule_json_set(raw, c.store_idc_rule_json);
  return p;
}

}  // namespace kivo_net::ffi
