// The engine's store-region listener and updates.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace kivo_net::engine {

// Called on the executor thread with both texts and their lengths counting
// the terminating NUL.
using StoreRegionFn = void (*)(const char* first, size_t first_len, const char* second, size_t second_len);

// Keeps the first function given; while the engine runs, each call adds one
// more engine listener (none before the engine starts).
void AddStoreRegionListener(StoreRegionFn fn);
// Hands the pairs and text to the engine; nothing before it starts.
void UpdateStoreRegionConfigFromResponse(const std::vector<std::pair<const char*, const char*>>& headers,
                                         const char* text);

}  // namespace kivo_net::engine
