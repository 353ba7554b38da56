#pragma once
// The JSON types the device framework works in: values and documents over the pool
// allocator of the JSON layer.

#include "tools/json.h"

namespace device {

using Value = rapidjson::PoolValue;
using Document = rapidjson::PoolDocument;
using Allocator = rapidjson::PoolAllocator;

}  // namespace device
