#include "kivo_net/ffi/params.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sstream>
#include <stdexcept>

#include "kivo_net/ffi/roots.h"
#include "platform/halvane/testhooks.h"

namespace kivo_net::ffi {
namespace {

// The recorded calls, one per element; a value with line breaks (the
// default JSON) stays in one element.
std::vector<std::string> Calls() {
  std::vector<std::string> out;
  std::istringstream in(HalvaneTest_setter_calls());
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Cronet_", 0) != 0 && !out.empty()) {
      out.back() += "\n" + line;
    } else {
      out.push_back(line);
    }
  }
  HalvaneTest_reset_setter_calls();
  return out;
}

TarvexParamsConfig Required() {
  TarvexParamsConfig c{};
  c.domain_httpdns = "dns.example";
  c.domain_netlog = "log.example";
  c.app_id = "7";
  c.device_id = "dev";
  c.zelk_host_first = "z1";
  return c;
}

const std::string kDefaultJsonCall = std::string("Cronet_TarvexParams_get_domain_default_json_set=") + kDefaultDomainJson;

TEST(TarvexParams, SetterOrder) {
  NameValuePair headers[] = {{"h1", "v1"}, {"h2", "v2"}};
  NameValuePair queries[] = {{"q", "1"}};
  TarvexParamsConfig all = Required();
  all.get_domain_default_json = "{}";
  all.device_platform = "ios";
  all.app_name = "app";
  all.uuid = "uu";
  all.zelk_host_second = "z2";
  all.zelk_host_third = "z3";
  all.domain_vorn = "v";
  all.update_version_code = "u1";
  all.version_code = "v1";
  all.bypass_proxy = all.is_main_process = all.is_drop_first_zelk = all.use_domestic_store_region = true;
  all.zelk_headers = headers;
  all.zelk_header_count = 2;
  all.zelk_queries = queries;
  all.zelk_query_count = 1;

  TarvexParamsConfig empty_hosts = Required();
  empty_hosts.zelk_host_first = "";
  empty_hosts.zelk_host_second = "";
  empty_hosts.zelk_headers = headers;  // count 0: no header
  empty_hosts.is_main_process = true;

  struct Case {
    const char* name;
    TarvexParamsConfig config;
    std::vector<std::string> want;
  } cases[] = {
      {"optional members NULL",
       Required(),
       {"Cronet_TarvexParams_Create=", kDefaultJsonCall, "Cronet_TarvexParams_app_id_set=7",
        "Cronet_TarvexParams_device_id_set=dev", "Cronet_TarvexParams_device_platform_set=mac",
        "Cronet_TarvexParams_is_main_process_set=0", "Cronet_TarvexParams_zelk_host_first_set=z1",
        "Cronet_TarvexParams_domain_httpdns_set=dns.example", "Cronet_TarvexParams_domain_netlog_set=log.example",
        "Cronet_TarvexParams_domain_vorn_set=."}},
      {"all set",
       all,
       {"Cronet_TarvexParams_Create=", "Cronet_TarvexParams_get_domain_default_json_set={}",
        "Cronet_TarvexParams_app_id_set=7", "Cronet_TarvexParams_app_name_set=app", "Cronet_TarvexParams_uuid_set=uu",
        "Cronet_TarvexParams_device_id_set=dev", "Cronet_TarvexParams_device_platform_set=ios",
        "Cronet_TarvexParams_is_main_process_set=1", "Cronet_TarvexParams_zelk_host_first_set=z1",
        "Cronet_TarvexParams_zelk_host_second_set=z2", "Cronet_TarvexParams_zelk_host_third_set=z3",
        "Cronet_TarvexParams_domain_httpdns_set=dns.example", "Cronet_TarvexParams_domain_netlog_set=log.example",
        "Cronet_TarvexParams_zelk_load_flags_set=128", "Cronet_TarvexParams_httpdns_load_flags_set=128",
        "Cronet_TarvexParams_domain_vorn_set=v", "Cronet_TarvexParams_update_version_code_set=u1",
        "Cronet_TarvexParams_version_code_set=v1", "Cronet_TarvexParams_is_drop_first_zelk_set=1",
        "Cronet_TarvexParams_use_domestic_store_region_set=1", "Cronet_TarvexParams_zelk_headers_add=h1: v1",
        "Cronet_TarvexParams_zelk_headers_add=h2: v2", "Cronet_TarvexParams_zelk_queries_add=q=1"}},
      {"empty zelk hosts",
       empty_hosts,
       {"Cronet_TarvexParams_Create=", kDefaultJsonCall, "Cronet_TarvexParams_app_id_set=7",
        "Cronet_TarvexParams_device_id_set=dev", "Cronet_TarvexParams_device_platform_set=mac",
        "Cronet_TarvexParams_is_main_process_set=1", "Cronet_TarvexParams_domain_httpdns_set=dns.example",
        "Cronet_TarvexParams_domain_netlog_set=log.example", "Cronet_TarvexParams_domain_vorn_set=."}},
  };
  HalvaneTest_reset_setter_calls();
  for (const auto& c : cases) {
    auto p = BuildTarvexParams(c.config);
    ASSERT_TRUE(p.ok()) << c.name;
    EXPECT_EQ(Calls(), c.want) << c.name;
  }
}

TEST(TarvexParams, RequiredMembersInOrder) {
  struct Case {
    void (*clear)(TarvexParamsConfig&);
    const char* want;
  } cases[] = {
      {[](TarvexParamsConfig& c) { c.domain_httpdns = nullptr, c.app_id = nullptr; }, "domain_httpdns is required"},
      {[](TarvexParamsConfig& c) { c.domain_netlog = nullptr, c.device_id = nullptr; }, "domain_netlog is required"},
      {[](TarvexParamsConfig& c) { c.app_id = nullptr; }, "app_id is required"},
      {[](TarvexParamsConfig& c) { c.device_id = nullptr; }, "device_id is required"},
      {[](TarvexParamsConfig& c) { c.zelk_host_first = nullptr; }, "zelk_host_first is required"},
  };
  int64_t live = HalvaneTest_live_params();
  for (const auto& c : cases) {
    TarvexParamsConfig cfg = Required();
    c.clear(cfg);
    auto p = BuildTarvexParams(cfg);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().text(), c.want);
  }
  EXPECT_EQ(HalvaneTest_live_params(), live) << "a refused record built an object";
}

TEST(TarvexParams, EmptyDomainIsAnInternalFailureThatLeavesNothingAlive) {
  int64_t live = HalvaneTest_live_params();
  for (int which = 0; which < 2; ++which) {
    TarvexParamsConfig cfg = Required();
    (which == 0 ? cfg.domain_httpdns : cfg.domain_netlog) = "";
    EXPECT_ANY_THROW((void)BuildTarvexParams(cfg));
    EXPECT_EQ(HalvaneTest_live_params(), live);
  }
}

TEST(EngineParams, SetterOrderAndRootStore) {
  InitConfig off{};
  off.storage_path = "/s";
  off.user_agent = "ua";
  off.enable_http2 = true;
  off.enable_verbose_log = true;
  HalvaneTest_reset_setter_calls();
  auto tarvex = BuildTarvexParams(Required());
  ASSERT_TRUE(tarvex.ok());
  Calls();
  {
    EngineParams p = BuildEngineParams(off, tarvex->get());
  }
  std::vector<std::string> want = {"Cronet_EngineParams_Create=",
                                   "Cronet_EngineParams_enable_http2_set=true",
                                   "Cronet_EngineParams_enable_brotli_set=false",
                                   "Cronet_EngineParams_enable_quic_set=false",
                                   "Cronet_EngineParams_storage_path_set=/s",
                                   "Cronet_EngineParams_user_agent_set=ua",
                                   "Cronet_EngineParams_enable_network_quality_estimator_set=false",
                                   "Cronet_EngineParams_tarvex_params_set=",
                                   "Cronet_EngineParams_enable_verbose_log_set=true",
                                   "Cronet_EngineParams_bypass_nimsksdk_set=false"};
  EXPECT_EQ(Calls(), want);

  InitConfig on = off;
  on.storage_path = nullptr;
  on.user_agent = nullptr;
  on.enable_opaque_data_store = true;
  on.experimental_options = "{\"a\":1}";
  on.store_idc_rule_json = "[]";
  {
    EngineParams p = BuildEngineParams(on, nullptr);
  }
  std::vector<std::string> got = Calls();
  std::vector<std::string> head(got.begin(), got.begin() + 7);
  EXPECT_EQ(head, (std::vector<std::string>{"Cronet_EngineParams_Create=",
                                            "Cronet_EngineParams_enable_http2_set=true",
                                            "Cronet_EngineParams_enable_brotli_set=false",
                                            "Cronet_EngineParams_enable_quic_set=false",
                                            "Cronet_EngineParams_enable_network_quality_estimator_set=false",
                                            "Cronet_EngineParams_enable_verbose_log_set=true",
                                            "Cronet_EngineParams_bypass_nimsksdk_set=false"}));
  size_t roots = RootCertificates().size();
  ASSERT_EQ(got.size(), 7 + roots + 3);
  for (size_t i = 0; i < roots; ++i) {
    EXPECT_EQ(got[7 + i], "Cronet_EngineParams_opaque_data_store_add=" + std::to_string(RootCertificates()[i].size));
  }
  EXPECT_EQ(got[7 + roots], "Cronet_EngineParams_enable_opaque_data_store_set=true");
  EXPECT_EQ(got[8 + roots], "Cronet_EngineParams_experimental_options_set={\"a\":1}");
  EXPECT_EQ(got[9 + roots], "Cronet_EngineParams_store_idc_rule_json_set=[]");
}

TEST(RootStore, EveryEntryIsASelfSignedCA) {
  ASSERT_GE(RootCertificates().size(), 100u);
  for (size_t i = 0; i < RootCertificates().size(); ++i) {
    const RootCertificate& r = RootCertificates()[i];
    const unsigned char* p = r.der;
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(r.size));
    ASSERT_NE(cert, nullptr) << "entry " << i;
    EXPECT_EQ(p, r.der + r.size) << "entry " << i << " has trailing bytes";
    EXPECT_EQ(X509_check_ca(cert), 1) << "entry " << i;
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0) << "entry " << i;
    EVP_PKEY* key = X509_get0_pubkey(cert);
    EXPECT_EQ(X509_verify(cert, key), 1) << "entry " << i << " is not signed by its own key";
    X509_free(cert);
  }
}

}  // namespace
}  // namespace kivo_net::ffi
