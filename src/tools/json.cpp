// The layer's own code: its reports, fixed-length strings, and the read and write handles
// on values. The allocator (json_pool.cpp), parsing with the checks of parsed text
// (json_parse.cpp) and path lookup (json_path.cpp) stand apart.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <syslog.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "tools/json_internal.h"
#include "tools/log.h"

namespace rapidjson {

// ---------------------------------------------------------------------------------------
// Reports

void JsonErrorReport(const char* format, ...) {
    // Nothing is formatted when errors are not being logged, and the copy on standard output is
    // dropped with the log entry.
    if (!tools::log_enabled(LOG_ERR)) return;
    char buf[tools::limits::json_report_size];
    va_list ap;
    va_start(ap, format);
    // The first vsnprintf uses up ap, so the second print needs an argument list of its own. The
    // log text is limited by buf, while standard output gets the whole message.
    va_list again;
    va_copy(again, ap);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    tools::write_syslog(LOG_ERR, buf);
    std::fputs("\x1b[31m\x1b[1m", stdout);
    std::vfprintf(stdout, format, again);
    va_end(again);
    std::fputs("\x1b[0m", stdout);
}

// Shortens the path to what follows its last slash, so "a/b/document.h" is reported as
// "document.h"; a path without a slash is printed as it is.
void AssertionReport(const char* condition, const char* file, int line) noexcept {
    const char* base = std::strrchr(file, '/');
    JsonErrorReport("rapidjson: assertion failed: %s (%s:%d)\n", condition, base ? base + 1 : file, line);
}

namespace {

// Reports print texts that are not zero-terminated.
std::string text_of(const char* s, SizeType length) { return s ? std::string(s, length) : std::string(); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Fixed-length strings

// A text cut to at most length bytes ends before a whole character: a cut through a UTF-8
// sequence would leave text that is not valid.
SizeType cut_length(const char* text, SizeType length) {
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    // Example: "aé" is the bytes 61 C3 A9. With length 2, text[2] is A9, a continuation byte, so
    // length drops to 1; text[1] is C3, a lead byte, and the loop stops with "a". The byte at
    // text[length] is read, so the length passed in must be below the real length of the text, as
    // it is in both calls here.
    return length;
}

namespace {

// Writes text into the value's own buffer of capacity n, cut to n - 1 with a report.
// The text may lie inside that buffer.
void write_fixed(PoolValue& v, const char* text, SizeType length, SizeType n) {
    // One byte of the capacity belongs to the terminating zero, so a text of exactly n bytes is
    // already too long: with n = 4, "abcd" is cut to "abc".
    if (length >= n) {
        JsonErrorReport("rapidjson: SetStringRaw: fixed string too small\n");
        length = cut_length(text, n - 1);
    }
    char* buf = ValueAccess::buffer(v);
    // memmove, because source and destination may overlap. The test keeps a null text, which
    // arrives with length 0, out of the call.
    if (length) std::memmove(buf, text, length);
    buf[length] = '\0';
    ValueAccess::set_length(v, length);
}

}  // namespace

// Two ways to store a text: a value that already has a recorded capacity is rewritten in its own
// buffer, and the allocator is not looked at; otherwise a new block is taken and the value is
// turned into a fixed-length string over it.
void set_string_raw(PoolValue& v, const char* text, SizeType length, PoolAllocator* allocator,
                    SizeType max_length) {
    if (!text) length = 0;
    // Has to follow the line above, so that a null text without an explicit maximum ends up with
    // max_length 0 and not with the caller's length.
    if (max_length == ValueRef::kTextLength) max_length = length;
    if (SizeType n = ValueAccess::capacity(v)) {
        write_fixed(v, text, length, n);
        return;
    }
    // After the substitution above, max_length can still equal kTextLength if the text's length
    // has that value itself; max_length + 1 would then wrap to 0. A maximum of 0 is accepted for
    // an empty text, which gets a buffer of one byte.
    if (!allocator || (max_length == 0 && length != 0) || max_length == ValueRef::kTextLength) {
        JsonErrorReport("rapidjson: SetStringRaw(%s): error: allocator(%p) missing or max_length(%u) == 0\n",
                        text_of(text, length).c_str(), static_cast<void*>(allocator), unsigned(max_length));
        return;
    }
    // Reports and carries on. Callers that must not allocate while this flag is set have to test
    // it first, as SetString and CopyFrom do.
    if (allocator->m_bAllocationProhibited)
        JsonErrorReport("rapidjson: SetStringRaw(%s): error: allocation prohibited\n", text_of(text, length).c_str());
    SizeType n = max_length + 1;
    // The text may lie inside the value itself (a short string): copy it before the value
    // is rewritten.
    char* buf = static_cast<char*>(allocator->Malloc(n));
    // Example: max_length 3 gives n = 4, so "hello" (5 bytes) is cut to "hel" plus the zero, while
    // "abc" fits whole.
    bool cut = length >= n;
    if (cut) length = cut_length(text, n - 1);
    if (length) std::memcpy(buf, text, length);
    buf[length] = '\0';
    ValueAccess::make_fixed(v, buf, n, length);
    if (cut) JsonErrorReport("rapidjson: SetStringRaw: fixed string too small\n");
}

// The maximum equals the text's own size, so nothing is cut here; later updates of the string in
// place are held to that size.
PoolValue FixedString(const std::string& s, PoolAllocator& allocator) {
    PoolValue v;
    set_string_raw(v, s.data(), SizeType(s.size()), &allocator, SizeType(s.size()));
    return v;
}

// ---------------------------------------------------------------------------------------
// Read access

namespace {

// The lengths are compared first, so memcmp stays inside both texts and names with embedded zero
// bytes compare correctly. Equal pointers, common when names are kept by reference, skip the byte
// comparison.
bool name_matches(const PoolValue& name, const char* text, SizeType length) {
    if (!name.IsString() || name.GetStringLength() != length) return false;
    const char* s = name.GetString();
    return s == text || std::memcmp(s, text, length) == 0;
}

// A linear scan, so the first of several members with the same name is found. A value that is not
// an object gives null, where RapidJSON's own member access would assert.
const PoolValue* find_member(const PoolValue& object, const char* name, SizeType length) {
    if (!object.IsObject()) return nullptr;
    for (auto m = object.MemberBegin(); m != object.MemberEnd(); ++m)
        if (name_matches(m->name, name, length)) return &m->value;
    return nullptr;
}

bool lenient_bool(const PoolValue& v) {
    if (v.IsBool()) return v.IsTrue();
    if (!v.IsNumber()) return false;
    // Negative zero equals 0.0 and so reads as false.
    if (v.IsDouble()) return !(v.GetDouble() == 0.0);  // NaN compares unequal: true
    // Integers that fit a signed 64-bit number end here, unsigned ones included; what is left for
    // the last line is 2^63 and above.
    if (v.IsInt64()) return v.GetInt64() != 0;
    return v.GetUint64() != 0;
}

std::string compact_text(const PoolValue& v) {
    GenericStringBuffer<UTF8<>> buffer(nullptr, tools::limits::json_text_room);
    Writer<GenericStringBuffer<UTF8<>>> writer(buffer);
    v.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// A null name is looked up as the empty name, which also keeps a null pointer away from strlen and
// the report.
const PoolValue* lookup(const PoolValue& object, const char* name) {
    if (!name) name = "";
    const PoolValue* found = find_member(object, name, SizeType(std::strlen(name)));
    if (!found) JsonErrorReport("rapidJson: member %s not found; please fix it!\n", name);
    return found;
}

const PoolValue* lookup(const PoolValue& object, const PoolValue& name) {
    if (!name.IsString()) {
        JsonErrorReport("rapidJson: member %s not found; please fix it!\n", "(not a string)");
        return nullptr;
    }
    // Passes the stored length instead of measuring the text, so a name containing a zero byte is
    // matched in full.
    const PoolValue* found = find_member(object, name.GetString(), name.GetStringLength());
    if (!found)
        JsonErrorReport("rapidJson: member %s not found; please fix it!\n",
                        text_of(name.GetString(), name.GetStringLength()).c_str());
    return found;
}

}  // namespace

// Built once, on the first call, in raw static storage, so no destructor runs at exit and late
// readers still find it. The address must stay the same for the whole run:
// ConstValueRef::IsMissing recognises a missing member by comparing it.
const PoolValue& ConstValueRef::NullValue() {
    alignas(PoolValue) static unsigned char storage[sizeof(PoolValue)];
    static const PoolValue* null = [] {
        auto* v = new (storage) PoolValue();
        ValueAccess::make_shared_null(*v);
        return v;
    }();
    return *null;
}

// A chain of lookups goes on after a missing step: in root["a"]["b"] without "a", the second
// lookup runs on the shared null, fails as well and writes a second report.
ConstValueRef ConstValueRef::operator[](const char* name) const {
    const PoolValue* found = lookup(*v_, name);
    return found ? ConstValueRef(*found) : ConstValueRef(NullValue());
}

ConstValueRef ConstValueRef::operator[](const PoolValue& name) const {
    const PoolValue* found = lookup(*v_, name);
    return found ? ConstValueRef(*found) : ConstValueRef(NullValue());
}

bool ConstValueRef::GetBool() const { return lenient_bool(*v_); }

std::string ConstValueRef::ToString() const { return compact_text(*v_); }

// ---------------------------------------------------------------------------------------
// Write access

PoolValue& ValueRef::scratch_null() {
    // Rebuilt on each call, so whatever was written through an earlier scratch reference is gone
    // by the next one. Being per thread, it keeps stray writes of different threads apart;
    // references obtained earlier in the same thread name the same storage.
    alignas(PoolValue) thread_local unsigned char storage[sizeof(PoolValue)];
    auto* v = new (storage) PoolValue();
    ValueAccess::make_shared_null(*v);
    return *v;
}

// True means the caller must stop. Write methods ask this before they dereference v_, which is
// null in a missing handle.
bool ValueRef::refuse(const char* operation) const {
    if (v_) return false;
    JsonErrorReport("rapidjson: %s: the value is a missing member; nothing written\n", operation);
    return true;
}

ValueRef ValueRef::operator()(const char* name, PoolAllocator& allocator) const {
    if (refuse("operator()")) return *this;
    if (!name) name = "";
    PoolValue& v = *v_;
    if (!v.IsObject()) v.SetObject();
    SizeType length = SizeType(std::strlen(name));
    for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m)
        if (name_matches(m->name, name, length)) return ValueRef(m->value);
    // Adding a member may move the member array. Handles to other members of this object that were
    // taken earlier may then point at the old copy, so fetch them again after an append.
    ValueAccess::ensure_member_room(v, allocator);
    // Stores the pointer and not a copy: name must outlive the document, as a string literal does.
    PoolValue n(StringRef(name, length));
    PoolValue value;
    v.AddMember(n, value, allocator);
    // AddMember appends, so the new member is the last one; its address is taken after any move of
    // the array.
    return ValueRef((v.MemberEnd() - 1)->value);
}

ValueRef ValueRef::operator()(SizeType index, PoolAllocator& allocator) const {
    if (refuse("operator()")) return *this;
    PoolValue& v = *v_;
    if (!v.IsArray()) v.SetArray();
    if (index < v.Size()) return ValueRef(v[index]);
    // For this index, index + 1 would wrap to 0, and the loops below would add nothing before
    // v[index] is read.
    if (index == std::numeric_limits<SizeType>::max()) {
        JsonErrorReport("rapidjson: operator(): index %u out of range\n", unsigned(index));
        return ValueRef(nullptr);
    }
    // The room the one-by-one appends would reach, reserved at once.
    SizeType need = index + 1;
    SizeType room = v.Capacity();
    while (room < need) {
        SizeType next = next_room(room);
        // If next_room returns no larger value, room jumps straight to need, so the loop ends.
        room = next > room ? next : need;
    }
    if (room > v.Capacity()) v.Reserve(room, allocator);
    // Example: index 5 on an array of two elements gives need = 6, so four nulls are appended and
    // the last of them is returned.
    while (v.Size() < need) {
        PoolValue n;
        v.PushBack(n, allocator);
    }
    return ValueRef(v[index]);
}

ValueRef ValueRef::operator()(int index, PoolAllocator& allocator) const {
    // Tested before the conversion: -2 would become 4294967294 as an unsigned index and pass the
    // range check of the other overload.
    if (index < 0) {
        JsonErrorReport("rapidjson: operator(): index %d out of range\n", index);
        return ValueRef(nullptr);
    }
    return (*this)(SizeType(index), allocator);
}

ValueRef ValueRef::operator[](const char* name) const {
    // A missing handle is looked up as the shared null, which has no members: the step is reported
    // and another missing handle comes back. A member that is found therefore belongs to *v_,
    // which this handle may write, and that makes the const_cast below valid.
    const PoolValue* found = lookup(v_ ? *v_ : ConstValueRef::NullValue(), name);
    return found ? ValueRef(const_cast<PoolValue&>(*found)) : ValueRef(nullptr);
}

ValueRef ValueRef::operator[](const PoolValue& name) const {
    const PoolValue* found = lookup(v_ ? *v_ : ConstValueRef::NullValue(), name);
    return found ? ValueRef(const_cast<PoolValue&>(*found)) : ValueRef(nullptr);
}

namespace {

// The caller has already made sure that object is an object. As in operator(), the name's pointer
// is kept, and the append may move the member array.
void append_member(PoolValue& object, const char* name, PoolValue& value, PoolAllocator& allocator) {
    ValueAccess::ensure_member_room(object, allocator);
    PoolValue n(StringRef(name ? name : ""));
    object.AddMember(n, value, allocator);
}

}  // namespace

bool ValueRef::refuse_member(const char* name) const {
    // Must come first: IsObject on a missing handle would dereference null.
    if (refuse("AddMemberRef")) return true;
    if (v_->IsObject()) return false;
    JsonErrorReport("rapidjson: AddMemberRef(%s): not an object\n", name ? name : "");
    return true;
}

ValueRef ValueRef::AddMemberRef(const char* name, PoolValue& value, PoolAllocator& allocator) const {
    if (!refuse_member(name)) append_member(*v_, name, value, allocator);
    return *this;
}

ValueRef ValueRef::AddMemberRef(const char* name, PoolValue&& value, PoolAllocator& allocator) const {
    // Inside the function value is an lvalue, so this calls the PoolValue& overload and not
    // itself.
    return AddMemberRef(name, value, allocator);
}

ValueRef ValueRef::AddMemberRef(const char* name, const char* value, PoolAllocator& allocator) const {
    // The value keeps the caller's pointer, so the text must live as long as the document; a null
    // pointer is stored as an empty text.
    PoolValue v(StringRef(value ? value : ""));
    return AddMemberRef(name, v, allocator);
}

ValueRef ValueRef::AddMemberRef(const char* name, const std::string& value, PoolAllocator& allocator) const {
    // Checked before FixedString, so a refused call takes no memory from the pool, which could not
    // give it back before the allocator is cleared or destroyed.
    if (refuse_member(name)) return *this;
    PoolValue v = FixedString(value, allocator);
    append_member(*v_, name, v, allocator);
    return *this;
}

ValueRef ValueRef::AddMemberRef(const char* name, int value, PoolAllocator& allocator) const {
    return AddMemberRef(name, PoolValue(value), allocator);
}

ValueRef ValueRef::AddMemberRef(const char* name, unsigned value, PoolAllocator& allocator) const {
    return AddMemberRef(name, PoolValue(value), allocator);
}

ValueRef ValueRef::AddMemberRef(const char* name, bool value, PoolAllocator& allocator) const {
    return AddMemberRef(name, PoolValue(value), allocator);
}

ValueRef ValueRef::PushBackRef(const char* text, PoolAllocator& allocator) const {
    if (refuse("PushBackRef")) return *this;
    PoolValue& v = *v_;
    if (!v.IsArray()) {
        JsonErrorReport("rapidjson: PushBackRef(%s): not an array\n", text ? text : "");
        return *this;
    }
    // Grows by next_room, the same step that operator() with an index uses. The array may move
    // here, so handles to its elements must be fetched again.
    if (v.Size() >= v.Capacity()) v.Reserve(next_room(v.Capacity()), allocator);
    PoolValue s(StringRef(text ? text : ""));
    v.PushBack(s, allocator);
    return *this;
}

bool ValueRef::GetBool() const { return v_ && lenient_bool(*v_); }

std::string ValueRef::ToString() const { return compact_text(v_ ? *v_ : ConstValueRef::NullValue()); }

void ValueRef::SetStringRaw(ValueRef::StringRefType text, PoolAllocator* allocator, SizeType max_length) const {
    SetStringRaw(text.s, text.length, allocator, max_length);
}

void ValueRef::SetStringRaw(const char* text, SizeType length, PoolAllocator* allocator, SizeType max_length) const {
    if (refuse("SetStringRaw")) return;
    set_string_raw(*v_, text, length, allocator, max_length);
}

ValueRef ValueRef::SetString(const char* text, SizeType length, PoolAllocator& allocator, SizeType max_length) const {
    if (refuse("SetString")) return *this;
    // Comes before the value is examined, so even a fixed-length string that could be rewritten in
    // its own buffer is refused while the flag is set.
    if (allocator.m_bAllocationProhibited) {
        JsonErrorReport("rapidJson: SetString(%s): Allocation is Prohibited\n", text_of(text, length).c_str());
        return *this;
    }
    set_string_raw(*v_, text, length, &allocator, max_length);
    return *this;
}

ValueRef ValueRef::CopyFrom(const PoolValue& source, PoolAllocator& allocator, std::uint32_t fixed_length) const {
    if (refuse("CopyFrom")) return *this;
    if (allocator.m_bAllocationProhibited) {
        JsonErrorReport("rapidJson: CopyFrom Allocation is prohibited from this allocator\n");
        return *this;
    }
    // The copy is built in a scratch document on the same allocator, by replaying source as parser
    // events. The target is not touched until the copy is complete, so source may lie inside it,
    // and a copy that stops halfway leaves it unchanged. The builder's depth limit of 0 means
    // none.
    PoolDocument scratch(&allocator);
    scratch.m_uFixedLength = fixed_length;
    FixedBuilder builder(scratch, fixed_length, 0);
    bool done = source.Accept(builder);
    if (done) ValueAccess::take_root(scratch, *v_);
    ValueAccess::clear_stack(scratch);
    return *this;
}

ValueRef ValueRef::UpdateString(const char* text, SizeType length) const {
    if (!text) length = 0;
    // Capacity 0 covers a missing handle, a value that is not a string and a string without a
    // recorded capacity; one report serves them.
    SizeType n = v_ ? ValueAccess::capacity(*v_) : 0;
    if (!n) {
        JsonErrorReport("rapidjson::UpdateString: (%s) not a string or fixed length(%u) is null\n",
                        text_of(text, length).c_str(), 0u);
        return *this;
    }
    write_fixed(*v_, text, length, n);
    return *this;
}

ValueRef ValueRef::UpdateString(const char* text) const {
    return UpdateString(text, text ? SizeType(std::strlen(text)) : 0);
}

SizeType ValueRef::FixedCapacity() const { return v_ ? ValueAccess::capacity(*v_) : 0; }

SizeType ConstValueRef::FixedCapacity() const { return ValueAccess::capacity(*v_); }

// Walks source and looks up the counterpart of each part in target, so members and elements found
// in target alone keep their values. When source repeats a name, the repeats go to the same,
// first, target member one after the other, and for plain values the last one stays.
void ValueRef::UpdateFrom_Parser(const PoolValue& source, PoolValue& target) {
    if (source.IsObject()) {
        if (!target.IsObject()) return;
        for (auto m = source.MemberBegin(); m != source.MemberEnd(); ++m) {
            const PoolValue* found = find_member(target, m->name.GetString(), m->name.GetStringLength());
            if (found)
                UpdateFrom_Parser(m->value, const_cast<PoolValue&>(*found));
            else
                JsonErrorReport("rapidjson: UpdateFrom_Parser: member(%s) not found in target\n",
                                text_of(m->name.GetString(), m->name.GetStringLength()).c_str());
        }
        return;
    }
    if (source.IsArray()) {
        if (!target.IsArray() || source.Empty()) return;
        for (SizeType i = 0; i < source.Size(); ++i) {
            // Here i equals target.Size(), so the report names the first index without a
            // counterpart. With five source and three target elements, 0 to 2 are merged, index 3
            // is reported and 4 is not visited.
            if (i >= target.Size()) {
                JsonErrorReport("rapidjson: UpdateFrom_Parser: index(%u) out of range\n", unsigned(target.Size()));
                return;
            }
            UpdateFrom_Parser(source[i], target[i]);
        }
        return;
    }
    // Source is a scalar or a string from here on. Strings are kept out of copy_scalar because
    // target must keep its own buffer and not take over a pointer into source's memory.
    if (!source.IsString() && !target.IsString()) {
        ValueAccess::copy_scalar(target, source);
    } else if (source.IsString() && target.IsString()) {
        ValueRef(target).UpdateString(source.GetString(), source.GetStringLength());
    } else if (target.IsString() && source.IsNull()) {
        // A null empties the text but leaves the value a string with its buffer, so a later merge
        // can fill it again.
        ValueRef(target).UpdateString("", 0);
    } else if (target.IsString()) {
        // What remains for this case is a boolean or a number, which is not converted to text.
        JsonErrorReport("rapidjson: UpdateFrom_Parser: target(%s) is a string but source is not neither a null\n",
                        text_of(target.GetString(), target.GetStringLength()).c_str());
    } else {
        // Target has no string buffer to write into, and this merge has no allocator to make one,
        // so the value is left as it is.
        JsonErrorReport("rapidjson: UpdateFrom_Parser: source(%s) is a string but target is not\n",
                        text_of(source.GetString(), source.GetStringLength()).c_str());
    }
}

}  // namespace rapidjson
