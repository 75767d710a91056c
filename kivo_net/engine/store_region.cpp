#include "kivo_net/engine/store_region.h"

#include <atomic>
#include <cstring>

#include "kivo_net/engine/client.h"

namespace kivo_net::engine {
namespace {

std::atomic<StoreRegionFn> g_callback{nullptr};

void RawOnStoreRegionChanged(Cronet_StoreRegionListenerPtr, Cronet_String first, Cronet_String second) {
  StoreRegionFn fn = g_callback.load(std::memory_order_acquire);
  if (fn == nullptr) return;
  const char* a = first ? first : "";
  const char* b = second ? second : "";
  fn(a, std::strlen(a) + 1, b, std::strlen(b) + 1);
}

}  // namespace

void AddStoreRegionListener(StoreRegionFn fn) {
  StoreRegionFn expected = nullptr;
  g_callback.compare_exchange_strong(expected, fn, std::memory_order_acq_rel);
  Client* client = GlobalClient::TryGet();
  if (client == nullptr) return;
  // Never destroyed: engine listeners stay for the process.
  Cronet_StoreRegionListenerPtr listener = Cronet_StoreRegionListener_CreateWith(&RawOnStoreRegionChanged);
  Cronet_Engine_AddStoreRegionListener(client->engine(), listener, client->executor());
}

void UpdateStoreRegionConfigFromResponse(const std::vector<std::pair<const char*, const char*>>& headers,
                                         const char* text) {
  Client* client = GlobalClient::TryGet();
  if (client == nullptr) return;
  Cronet_HeaderListPtr list = Cronet_HeaderList_Create();
  for (const auto& [name, value] : headers) {
    Cronet_HttpHeaderPtr h = Cronet_HttpHeader_Create();
    Cronet_HttpHeader_name_set(h, name);
    Cronet_HttpHeader_value_set(h, value);
    Cronet_HeaderList_header_list_add(list, h);
    Cronet_HttpHeader_Destroy(h);
  }
  Cronet_Engine_UpdateStoreRegionConfigFromResponse(client->engine(), list, text);
  Cronet_HeaderList_Destroy(list);
}

}  // namespace kivo_net::engine
