// The one instantiation of the JSON document types that base/json.h
// declares.
#include "base/json.h"

template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
