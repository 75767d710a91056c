// The C interface of the library's initialisation, proxy, parameter and
// listener functions.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/failpoint.h"
#include "kivo_net/engine/client.h"
#include "kivo_net/engine/error.h"
#include "kivo_net/engine/store_region.h"
#include "kivo_net/ffi/config.h"
#include "kivo_net/ffi/guard.h"
#include "kivo_net/ffi/log.h"
#include "kivo_net/ffi/params.h"
#include "kivo_net/ffi/runtime.h"
#include "kivo_net/ffi/utf8.h"
#include "kivo_net/kivo_net.h"

namespace kivo_net::ffi {
namespace {

// The text must not be null; both callers check first. Encoding is tested before parsing, so a
// lone 0xFF byte gives "Invalid proxy string" and not a JSON error.
base::Result<ProxyMode> ParseHostProxy(const char* text) {
  std::string_view s(text);
  if (Utf8Error(s)) return base::NewError("Invalid proxy string");
  auto mode = ParseProxyMode(s);
  if (!mode.ok()) return base::NewError("Invalid proxy JSON: " + mode.error().text());
  return std::move(*mode);
}

// The one-time engine start, inside INIT_ENGINE.
base::Error InitEngine() {
  Config* config = GetConfig();
  if (config == nullptr) return kNotReady;
  if (engine::GlobalClient::TryGet() != nullptr) return {};
  BASE_TRY(bool started, engine::GlobalClient::Init(config->engine_params, engine::ThreadBuilder{"t:tarvex"}));
  (void)started;
  {
    // The Config is already published, so a concurrent KivoNet_set_proxy may be writing the mode.
    // Holding the lock through SetProxy makes that update reach the engine after this one.
    std::shared_lock lock(config->proxy_mu);
    // None and System send no string at this point; a Fixed mode does.
    if (config->proxy.kind == ProxyMode::Kind::kFixed) {
      BASE_TRY(std::string s, EngineProxyString(config->proxy.fixed));
      engine::GlobalClient::Get().SetProxy(s.c_str());
    }
  }
  // Has to follow GlobalClient::Init, because InitInnerLog returns at once without a client.
  InitInnerLog(*config);
  return {};
}

// The host's store-region function (first kept), called by the binding's
// listener through StoreRegionChanged.
OnceCell<KivoNetStoreRegionCallback>& StoreRegionCell() {
  static auto* cell = new OnceCell<KivoNetStoreRegionCallback>;
  return *cell;
}
void StoreRegionChanged(const char* first, size_t, const char* second, size_t) {
  if (auto* fn = StoreRegionCell().Get()) (*fn)(first, second);
}

// Works in three stages: check the input and build a Config, publish it in its cell, then start
// the engine. Error returns leave *out_first unwritten, and a Config that was not published frees
// its engine parameters in its destructor.
char* Init(bool* out_first, const InitConfig* c) {
  if (c == nullptr) return ErrorText("init_config is null");
  {
    auto rt = Runtime::New();
    if (!rt.ok()) return ErrorText("Failed to create runtime: " + rt.error().text());
    GlobalRuntime().Set(std::move(*rt));  // a later runtime is released here
  }
  // Runs before the input checks, so the log function of a call refused further down stays
  // installed.
  if (c->log_callback != nullptr) HostLogger().Set(c->log_callback);
  if (InstallDefaultSinks(DefaultSinks())) BridgeEngineLog();

  auto config = std::make_unique<Config>();
  config->engine_params = Cronet_EngineParams_Create();  // placeholder until the real one is built
  if (c->proxy != nullptr) {
    auto mode = ParseHostProxy(c->proxy);
    if (!mode.ok()) return ErrorText(mode.error().text());
    config->proxy = std::move(*mode);
  }
  // Checked ahead of storage_path, so when both are bad the host sees the parameter error.
  auto tarvex = BuildTarvexParams(c->tarvex_params);
  if (!tarvex.ok()) return ErrorText(tarvex.error().text());
  if (c->storage_path == nullptr) return ErrorText("storage_path is required");
  EngineParams params = BuildEngineParams(*c, tarvex->get());
  // The destructor frees one pointer, so the placeholder has to go before it is overwritten.
  Cronet_EngineParams_Destroy(config->engine_params);
  config->engine_params = params.release();
  tarvex->reset();  // the engine parameters keep their own copy

  // The callback cells are filled before the Config is published, so whoever finds a wrapper in
  // the published Config also finds its host function.
  if (c->report_callback != nullptr) {
    ReportCallbackCell().Set(c->report_callback);
    config->report = &ReportWrapper;
  }
  if (c->network_limit_callback != nullptr) {
    NetworkLimitCell().Set(c->network_limit_callback);
    config->network_limit = &NetworkLimitCheck;
  }
  if (c->inner_log_flags & KIVO_NET_INNER_LOG_REQUESTS) config->inner_request_info = &OnInnerRequest;
  if (c->inner_log_flags & KIVO_NET_INNER_LOG_EVENTS) config->inner_event_log = &OnInnerEventLog;

  // The process keeps one Config. A later valid call loses here: its Config is destroyed, and it
  // reports success with the flag false.
  if (!ConfigCell().Set(std::move(config))) {
    if (out_first) *out_first = false;
    return nullptr;
  }
  base::Error err = InitEngineCell().TryInit([]() -> base::Result<bool> {
    BASE_RETURN_IF_ERROR(InitEngine());
    return true;
  });
  if (err) return ErrorText(err.text());
  if (out_first) *out_first = true;
  return nullptr;
}

}  // namespace

char* ErrorText(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) text = {};
  // Uses malloc because KivoNet_Error_free releases the text with std::free.
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

}  // namespace kivo_net::ffi

using namespace kivo_net::ffi;  // NOLINT: the exports below are written with this file's helpers

extern "C" {

char* KivoNet_init(bool* out_first, const InitConfig* config) {
  return GuardText("_init", [&] { return Init(out_first, config); });
}

// Parses before anything else, so a bad text is refused before the engine
// runs; a crash inside is caught like in every other export.
char* KivoNet_set_proxy(const char* proxy_json) {
  return GuardText("_set_proxy", [&]() -> char* {
    if (proxy_json == nullptr) return ErrorText("proxy_json is null");
    auto mode = ParseHostProxy(proxy_json);
    if (!mode.ok()) return ErrorText(mode.error().text());
    Config* config = GetConfig();
    // Without a Config the result is the same kNotReady that UpdateProxy gives when the engine is
    // not running.
    base::Error err = config ? config->UpdateProxy(std::move(*mode)) : kNotReady;
    if (err) return ErrorText("Update proxy failed: " + err.text());
    return nullptr;
  });
}

char* KivoNet_trigger_get_domains(const TarvexParamsConfig* params) {
  return GuardText("_trigger_get_domains", [&]() -> char* {
    if (params == nullptr) return ErrorText("tarvex_params is null");
    auto built = BuildTarvexParams(*params);
    if (!built.ok()) return ErrorText(built.error().text());
    // Before the engine runs, the parameters are still checked and then released, and the call
    // succeeds without triggering anything.
    if (auto* client = kivo_net::engine::GlobalClient::TryGet()) client->TriggerGetDomain(built->get());
    return nullptr;
  });
}

char* KivoNet_add_event_listener(const char* name, KivoNetEventListenerFunc func) {
  return GuardText("_add_event_listener", [&]() -> char* {
    // A null name and an engine that is not running both give null.
    if (name == nullptr) return nullptr;
    auto* client = kivo_net::engine::GlobalClient::TryGet();
    if (client == nullptr) return nullptr;
    return const_cast<char*>(client->AddEventListener(name, func));
  });
}

void KivoNet_add_store_region_listener(KivoNetStoreRegionCallback func) {
  GuardVoid("_add_store_region_listener", [&] {
    if (func == nullptr) return;
    // The first function is kept, but each call registers StoreRegionChanged again, so after two
    // calls with different functions the first one is called twice per change.
    StoreRegionCell().Set(func);
    kivo_net::engine::AddStoreRegionListener(&StoreRegionChanged);
  });
}

void KivoNet_update_store_region_config_from_response(const NameValuePair* headers, uint32_t count, const char* text) {
  GuardVoid("_update_store_region_config_from_response", [&] {
    if (text == nullptr) return;
    // Holds the host's pointers without copying the strings, so they must stay valid during this
    // call. Entries missing a name or a value are skipped and the rest keep their order.
    std::vector<std::pair<const char*, const char*>> pairs;
    if (headers != nullptr) {
      for (uint32_t i = 0; i < count; ++i) {
        if (headers[i].name != nullptr && headers[i].value != nullptr) pairs.emplace_back(headers[i].name, headers[i].value);
      }
    }
    kivo_net::engine::UpdateStoreRegionConfigFromResponse(pairs, text);
  });
}

void KivoNet_Error_free(char* text) {
  GuardVoid("_Error_free", [&] { std::free(text); });
}

void _KivoNet_dummy(void) {}

}  // extern "C"
