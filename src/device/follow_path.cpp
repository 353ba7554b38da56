/*
 * Finds the value a textual path points to inside a JSON message, and copies integer lists between
 * JSON arrays and vectors. follow_path strips the path of the message itself from the target, then
 * walks the rest one ".name" or "[index]" step at a time, using member() for names. The result
 * points into the caller's value, so it lasts no longer than that value does.
 */
#include "device/follow_path.h"

#include <cstring>

namespace device {

namespace {

// Takes a length because the name is a slice of the path with no terminator. With duplicate names
// the first one wins.
const Value* member(const Value& object, const char* name, std::size_t length) {
    for (auto m = object.MemberBegin(); m != object.MemberEnd(); ++m)
        if (m->name.GetStringLength() == length && std::memcmp(m->name.GetString(), name, length) == 0)
            return &m->value;
    return nullptr;
}

}  // namespace

const Value* follow_path(const std::string& target, const Value& value, const std::string& message_path) {
    return follow_path(target, value, message_path.data(), message_path.size());
}

// With message path "$.ios" and target "$.ios.outs[2].name" the steps are ".outs", "[2]" and
// ".name". Equal paths return the value itself. A prefix that ends inside a name fails, as the
// rest then starts with neither '.' nor '['.
const Value* follow_path(const std::string& target, const Value& value, const char* message_path, std::size_t length) {
    if (target.size() < length || target.compare(0, length, message_path, length) != 0) return nullptr;
    const Value* current = &value;
    std::size_t at = length;  // target[0, at) is the path of current
    while (at < target.size()) {
        // The search starts one past the step's own '.' or '[', which would otherwise end it at
        // once.
        std::size_t end = target.find_first_of(".[", at + 1);
        if (end == std::string::npos) end = target.size();
        const std::size_t step_length = end - at;
        if (step_length < 2) return nullptr;
        const char* step = target.data() + at;
        if (step[0] == '.') {
            if (!current->IsObject()) return nullptr;
            current = member(*current, step + 1, step_length - 1);
            if (!current) return nullptr;
        } else if (step[0] == '[' && step[step_length - 1] == ']' && step_length > 2) {
            std::uint64_t index = 0;
            for (std::size_t i = 1; i + 1 < step_length; ++i) {
                if (step[i] < '0' || step[i] > '9') return nullptr;
                index = index * 10 + unsigned(step[i] - '0');
                // Tested after each digit, so the 64-bit product cannot overflow however long the
                // number is.
                if (index > 0xFFFFFFFFull) return nullptr;  // beyond any array
            }
            if (!current->IsArray() || index >= current->Size()) return nullptr;
            current = &(*current)[rapidjson::SizeType(index)];
        } else {
            return nullptr;
        }
        at = end;
    }
    return current;
}

void to_array(Value& array, Allocator& allocator, const std::vector<int>& numbers) {
    if (!array.IsArray()) array.SetArray();
    array.Clear();  // the pool keeps the old elements' memory
    for (int n : numbers) {
        if (array.Size() == array.Capacity())
            array.Reserve(array.Capacity() ? array.Capacity() * 2 : tools::limits::json_first_room, allocator);
        array.PushBack(Value(n), allocator);
    }
}

// An element that is not a number becomes 0 instead of being skipped, so positions are kept: [1,
// "x", 3] gives 1, 0, 3.
void to_vector(std::vector<int>& numbers, const Value& array) {
    numbers.clear();
    if (!array.IsArray()) return;
    numbers.reserve(array.Size());
    for (auto e = array.Begin(); e != array.End(); ++e) {
        int n = 0;
        if (e->IsInt())
            n = e->GetInt();
        else if (e->IsInt64())
            n = static_cast<int>(e->GetInt64());
        else if (e->IsUint64())
            n = static_cast<int>(e->GetUint64());
        else if (e->IsDouble() && e->GetDouble() > -2147483649.0 && e->GetDouble() < 2147483648.0)
            n = static_cast<int>(e->GetDouble());
        numbers.push_back(n);
    }
}

}  // namespace device
