#pragma once
// What the parts of the JSON layer share and no other module may use: the access point into
// RapidJSON's value records, and the fixed-length string writer that both the builder and
// the write access go through.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "tools/json.h"

// The layer reaches into RapidJSON values for two things the public interface does not
// offer: the capacity of a fixed-length string, and the member list's room. The stock
// header makes every GenericValue specialization a friend of every GenericValue and
// GenericDocument, so one specialization of our own (ValueAccess below) serves as the
// access point. The assumptions it relies on are pinned here: a different RapidJSON
// must fail the build, never corrupt memory.
static_assert(RAPIDJSON_MAJOR_VERSION == 1 && RAPIDJSON_MINOR_VERSION == 1 && RAPIDJSON_PATCH_VERSION == 0,
              "the value layout below is that of RapidJSON 1.1.0");

namespace rapidjson {

struct ValueAccessTag {};

// Room of a member or element list after one more append to a full list.
inline SizeType next_room(SizeType room) {
    if (room == 0) return tools::limits::json_first_room;
    if (room > std::numeric_limits<SizeType>::max() / 2) return std::numeric_limits<SizeType>::max();
    return room * 2;
}

// Representation of a fixed-length string: the flags of a copied string plus one bit the
// library never uses, the buffer's capacity (terminating zero included) in the String
// record's reserved field, the text's length in its length field. Every library operation
// that changes a value assigns its flags anew, which drops the bit, and moves copy the whole
// record, which keeps the capacity with it.
template <>
class GenericValue<ValueAccessTag, ValueAccessTag> {
public:
    typedef PoolValue V;
    typedef PoolDocument::Base D;

    static constexpr std::uint16_t kFixedBit = 0x8000;
    static constexpr std::uint16_t kFixedStringFlag = V::kCopyStringFlag | kFixedBit;

    static_assert((kFixedBit & (V::kNullFlag | V::kTrueFlag | V::kFalseFlag | V::kNumberAnyFlag |
                                V::kShortStringFlag | V::kObjectFlag | V::kArrayFlag | V::kTypeMask)) == 0,
                  "the fixed-string bit must be unused by the library");
    static_assert(sizeof(V::Data) == sizeof(V), "a value is its data record");
    static_assert(sizeof(static_cast<V::String*>(nullptr)->hashcode) == sizeof(SizeType),
                  "the reserved field holds a capacity");
    static_assert(offsetof(V::String, hashcode) + sizeof(SizeType) <= offsetof(V::String, str),
                  "the reserved field lies before the text pointer");
    static_assert(offsetof(V::String, str) + sizeof(void*) <= sizeof(V::Data) ||
                      RAPIDJSON_48BITPOINTER_OPTIMIZATION,
                  "text pointer inside the record");
    static_assert(offsetof(V::Flag, flags) >= offsetof(V::String, hashcode) + sizeof(SizeType),
                  "the flags do not overlap the reserved field");
    static_assert(sizeof(PoolMember) == 2 * sizeof(V), "a member is a name and a value");
    static_assert(!PoolAllocator::kNeedFree, "values over the pool never free storage");

    static SizeType capacity(const V& v) {
        return v.data_.f.flags == kFixedStringFlag ? v.data_.s.hashcode : 0;
    }
    static char* buffer(V& v) { return const_cast<char*>(v.GetStringPointer()); }
    static void set_length(V& v, SizeType length) { v.data_.s.length = length; }

    // buf already holds the zero-terminated text of that length.
    static void make_fixed(V& v, char* buf, SizeType capacity, SizeType length) {
        std::memset(static_cast<void*>(&v.data_), 0, sizeof v.data_);
        v.data_.f.flags = kFixedStringFlag;
        v.SetStringPointer(buf);
        v.data_.s.hashcode = capacity;
        v.data_.s.length = length;
    }

    // Null by type; its string pointer leads to an empty text and its number fields are 0,
    // so that careless reads of a missing member find "" and 0.
    static void make_shared_null(V& v) {
        std::memset(static_cast<void*>(&v.data_), 0, sizeof v.data_);
        v.data_.f.flags = V::kNullFlag;
        v.SetStringPointer("");
    }

    // Bit copy of a null, boolean or number.
    static void copy_scalar(V& target, const V& source) { target.data_ = source.data_; }

    // Room for one more member: 16 first, then twice the room.
    static void ensure_member_room(V& object, PoolAllocator& allocator) {
        auto& o = object.data_.o;
        if (o.size < o.capacity) return;
        SizeType room = next_room(o.capacity);
        PoolMember* m = static_cast<PoolMember*>(
            allocator.Realloc(o.capacity ? object.GetMembersPointer() : nullptr,
                              std::size_t(o.capacity) * sizeof(PoolMember), std::size_t(room) * sizeof(PoolMember)));
        object.SetMembersPointer(m);
        o.capacity = room;
    }

    static void adopt_allocator(D& d) { d.ownAllocator_ = d.allocator_; }
    static void clear_stack(D& d) {
        d.stack_.Clear();
        d.stack_.ShrinkToFit();
    }
    static V* stack_top(D& d) { return d.stack_.template Top<V>(); }
    static void set_parse_result(D& d, ParseResult result) { d.parseResult_ = result; }
    static void finish_parse(D& d, ParseResult result) {
        d.parseResult_ = result;
        if (result && d.stack_.GetSize() == sizeof(V)) {
            V& self = d;
            self = *d.stack_.template Pop<V>(1);
        }
        clear_stack(d);
    }
    // Moves the single finished value of a builder document into target.
    static bool take_root(D& d, V& target) {
        if (d.stack_.GetSize() != sizeof(V)) return false;
        target = *d.stack_.template Pop<V>(1);
        return true;
    }
};

typedef GenericValue<ValueAccessTag, ValueAccessTag> ValueAccess;

// The length of text cut to at most length bytes so that it ends before a whole character.
SizeType cut_length(const char* text, SizeType length);
// Makes v a fixed-length string of capacity max_length + 1 holding text (cut with a report);
// a fixed-length string keeps its buffer; without an allocator v is reported and left as it is.
void set_string_raw(PoolValue& v, const char* text, SizeType length, PoolAllocator* allocator,
                    SizeType max_length);

}  // namespace rapidjson
