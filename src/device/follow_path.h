#pragma once
// Reading configuration messages: the lookup with which every configuring object finds
// the value meant for one of its keys, and the channel-map converters.

#include <cstddef>
#include <string>
#include <vector>

#include "device/json_types.h"

namespace device {

// The value that target names, given that value sits at message_path; null when
// message_path is neither target nor one of its ancestors, or a step is missing. Steps are
// ".name" and "[digits]" only: an id filter can be part of message_path (compared as text)
// but is never walked below it. A present null is returned as such.
const Value* follow_path(const std::string& target, const Value& value, const std::string& message_path);
// The same with the message path as length characters at message_path (not copied).
const Value* follow_path(const std::string& target, const Value& value, const char* message_path, std::size_t length);

// Empties the array (its elements stay in the pool) and appends numbers in order; a value
// that is not an array becomes one.
void to_array(Value& array, Allocator& allocator, const std::vector<int>& numbers);
// numbers becomes the array's elements as integers; null (and anything not a number) gives 0.
void to_vector(std::vector<int>& numbers, const Value& array);

}  // namespace device
