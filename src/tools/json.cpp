#include "tools/json.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <vector>
#include <syslog.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "tools/log.h"
#include "tools/utf8.h"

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

namespace {
// Room of a member or element list after one more append to a full list.
SizeType next_room(SizeType room) {
    if (room == 0) return tools::limits::json_first_room;
    if (room > std::numeric_limits<SizeType>::max() / 2) return std::numeric_limits<SizeType>::max();
    return room * 2;
}
}  // namespace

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

// ---------------------------------------------------------------------------------------
// Reports

void JsonErrorReport(const char* format, ...) {
    if (!tools::log_enabled(LOG_ERR)) return;
    char buf[tools::limits::json_report_size];
    va_list ap;
    va_start(ap, format);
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

void AssertionReport(const char* condition, const char* file, int line) noexcept {
    const char* base = std::strrchr(file, '/');
    JsonErrorReport("rapidjson: assertion failed: %s (%s:%d)\n", condition, base ? base + 1 : file, line);
}

// The shared pool allocator's lock; rank 15 in src/THREADS.md.
std::recursive_mutex& s_mutex() {
    static std::recursive_mutex* m = new std::recursive_mutex;
    return *m;
}

namespace {

// Reports print texts that are not zero-terminated.
std::string text_of(const char* s, SizeType length) { return s ? std::string(s, length) : std::string(); }

// Blocks are rounded to the platform's value alignment (4 bytes on 32-bit targets, 8 on
// 64-bit ones), so that the values, pointers and doubles placed in them are aligned.
constexpr std::size_t kAlign = RAPIDJSON_ALIGN(1);
static_assert(kAlign == 8 || kAlign == 4, "pool rounding");

std::size_t round_up(std::size_t n) { return RAPIDJSON_ALIGN(n); }

[[noreturn]] void out_of_memory(std::size_t size) {
    JsonErrorReport("rapidJson: MemoryPoolAllocator: out of memory, size = %zu\n", size);
    throw std::bad_alloc();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Allocator

std::atomic<bool> PoolAllocator::s_bRapidjSonStatEnabled{true};
std::atomic<bool> PoolAllocator::s_bRapidjSonStatLogEnabled{false};
std::atomic<std::int64_t> PoolAllocator::s_lNumberOfAllocator{0};
std::atomic<std::int64_t> PoolAllocator::s_lMemoryAllocated{0};
std::atomic<std::int64_t> PoolAllocator::s_lLastAddChunkMemoryAllocated{0};
std::atomic<std::int64_t> PoolAllocator::s_lLastClearMemoryAllocated{0};

char* PoolAllocator::data_of(ChunkHeader* c) {
    return reinterpret_cast<char*>(c) + round_up(sizeof(ChunkHeader));
}

void PoolAllocator::count_in() {
    if (!s_bRapidjSonStatEnabled) return;
    std::int64_t n;
    {
        std::lock_guard<std::recursive_mutex> lock(s_mutex());
        n = ++s_lNumberOfAllocator;
    }
    counted_ = true;
    if (s_bRapidjSonStatLogEnabled)
        JsonErrorReport("[0x%x] rapidJson: MemoryPoolAllocator ctor: %lld\n", unsigned(m_iAllocatorId), (long long)n);
}

PoolAllocator::PoolAllocator(std::size_t chunkCapacity, CrtAllocator* baseAllocator)
    : chunk_capacity_(chunkCapacity), baseAllocator_(baseAllocator) {
    if (!baseAllocator_) baseAllocator_ = ownBaseAllocator_ = new CrtAllocator();
    count_in();
    AddChunk(next_chunk(0));
}

PoolAllocator::PoolAllocator(int id) : chunk_capacity_(kDefaultChunkCapacity) {
    m_iAllocatorId = id;
    baseAllocator_ = ownBaseAllocator_ = new CrtAllocator();
    count_in();
    AddChunk(next_chunk(0));
}

PoolAllocator::PoolAllocator(void* buffer, std::size_t size, std::size_t chunkCapacity, CrtAllocator* baseAllocator)
    : chunk_capacity_(chunkCapacity), baseAllocator_(baseAllocator) {
    count_in();
    // The header goes at the buffer's first aligned address; a buffer too small for it is
    // not used.
    std::uintptr_t start = reinterpret_cast<std::uintptr_t>(buffer);
    std::uintptr_t aligned = (start + kAlign - 1) & ~std::uintptr_t(kAlign - 1);
    std::size_t skip = aligned - start;
    std::size_t header = round_up(sizeof(ChunkHeader));
    if (buffer && size >= skip + header) {
        userBuffer_ = reinterpret_cast<void*>(aligned);
        chunkHead_ = static_cast<ChunkHeader*>(userBuffer_);
        chunkHead_->capacity = (size - skip - header) & ~std::uint64_t(kAlign - 1);
        chunkHead_->size = 0;
        chunkHead_->next = nullptr;
    }
    if (!baseAllocator_) baseAllocator_ = ownBaseAllocator_ = new CrtAllocator();
    if (!chunkHead_) AddChunk(next_chunk(0));
}

PoolAllocator::~PoolAllocator() {
    Clear();
    delete ownBaseAllocator_;
    if (counted_) {
        std::int64_t n;
        {
            std::lock_guard<std::recursive_mutex> lock(s_mutex());
            n = --s_lNumberOfAllocator;
        }
        if (s_bRapidjSonStatLogEnabled)
            JsonErrorReport("[0x%x] rapidJson: MemoryPoolAllocator dtor: %lld\n", unsigned(m_iAllocatorId), (long long)n);
    }
}

void* PoolAllocator::Malloc(std::size_t size) {
    if (m_bAllocationProhibited) {
        JsonErrorReport("rapidJson: Malloc: allocation prohibited, size = %zu\n", size);
        if (s_bRapidjSonStatEnabled)
            JsonErrorReport("rapidJson: MemoryPoolAllocator: number of allocator: %lld, memory allocated: %lld\n",
                            (long long)s_lNumberOfAllocator.load(), (long long)s_lMemoryAllocated.load());
    }
    if (size > std::numeric_limits<std::size_t>::max() - kAlign) out_of_memory(size);
    size = round_up(size);
    if (!chunkHead_ || chunkHead_->size + size > chunkHead_->capacity) AddChunk(next_chunk(size));
    char* block = data_of(chunkHead_) + chunkHead_->size;
    chunkHead_->size += size;
    return block;
}

void* PoolAllocator::Realloc(void* originalPtr, std::size_t originalSize, std::size_t newSize) {
    if (!originalPtr) return Malloc(newSize);
    if (originalSize >= newSize) return originalPtr;
    if (newSize > std::numeric_limits<std::size_t>::max() - kAlign) out_of_memory(newSize);
    std::size_t used = round_up(originalSize);
    std::size_t increment = round_up(newSize) - used;
    if (chunkHead_ && chunkHead_->size >= used &&
        static_cast<char*>(originalPtr) == data_of(chunkHead_) + chunkHead_->size - used &&
        chunkHead_->size + increment <= chunkHead_->capacity) {
        chunkHead_->size += increment;
        return originalPtr;
    }
    void* block = Malloc(newSize);
    if (originalSize) std::memcpy(block, originalPtr, originalSize);
    return block;
}

std::size_t PoolAllocator::next_chunk(std::size_t size) const {
    std::size_t regular = chunk_capacity_;
    if (!regular) {
        // As much as the chunks so far hold: the document doubles its room each time.
        regular = held_ < tools::limits::json_first_chunk_capacity ? tools::limits::json_first_chunk_capacity
                  : held_ > tools::limits::json_chunk_capacity    ? tools::limits::json_chunk_capacity
                                                                   : std::size_t(held_);
    }
    return regular > size ? regular : size;
}

bool PoolAllocator::AddChunk(std::size_t capacity) {
    std::size_t header = round_up(sizeof(ChunkHeader));
    if (capacity > std::numeric_limits<std::size_t>::max() - header) out_of_memory(capacity);
    if (!baseAllocator_) baseAllocator_ = ownBaseAllocator_ = new CrtAllocator();
    auto* chunk = static_cast<ChunkHeader*>(baseAllocator_->Malloc(header + capacity));
    if (!chunk) out_of_memory(capacity);
    chunk->capacity = capacity;
    chunk->size = 0;
    chunk->next = chunkHead_;
    chunkHead_ = chunk;
    held_ += capacity;
    if (s_bRapidjSonStatEnabled) {
        std::int64_t total;
        {
            std::lock_guard<std::recursive_mutex> lock(s_mutex());
            total = (s_lMemoryAllocated += std::int64_t(capacity));
        }
        s_lLastAddChunkMemoryAllocated = total;
        if (s_bRapidjSonStatLogEnabled)
            JsonErrorReport("[0x%x] rapidJson: MemoryPoolAllocator: AddChunk: memory: %lld\n", unsigned(m_iAllocatorId),
                            (long long)total);
    }
    return true;
}

void PoolAllocator::Clear() {
    std::int64_t released = 0;
    while (chunkHead_ && chunkHead_ != userBuffer_) {
        ChunkHeader* next = chunkHead_->next;
        released += std::int64_t(chunkHead_->capacity);
        baseAllocator_->Free(chunkHead_);
        chunkHead_ = next;
    }
    if (chunkHead_) chunkHead_->size = 0;
    held_ = 0;
    if (s_bRapidjSonStatEnabled) {
        std::int64_t total;
        {
            std::lock_guard<std::recursive_mutex> lock(s_mutex());
            total = (s_lMemoryAllocated -= released);
        }
        s_lLastClearMemoryAllocated = total;
        if (s_bRapidjSonStatLogEnabled)
            JsonErrorReport("[0x%x] rapidJson: MemoryPoolAllocator: clear(%lld): memory: %lld\n",
                            unsigned(m_iAllocatorId), (long long)released, (long long)total);
    }
}

std::size_t PoolAllocator::Capacity() const {
    std::size_t n = 0;
    for (ChunkHeader* c = chunkHead_; c; c = c->next) n += c->capacity;
    return n;
}

std::size_t PoolAllocator::Size() const {
    std::size_t n = 0;
    for (ChunkHeader* c = chunkHead_; c; c = c->next) n += c->size;
    return n;
}

// ---------------------------------------------------------------------------------------
// Fixed-length strings

namespace {

// A text cut to at most length bytes ends before a whole character: a cut through a UTF-8
// sequence would leave text that is not valid.
SizeType cut_length(const char* text, SizeType length) {
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    return length;
}

// Writes text into the value's own buffer of capacity n, cut to n - 1 with a report.
// The text may lie inside that buffer.
void write_fixed(PoolValue& v, const char* text, SizeType length, SizeType n) {
    if (length >= n) {
        JsonErrorReport("rapidjson: SetStringRaw: fixed string too small\n");
        length = cut_length(text, n - 1);
    }
    char* buf = ValueAccess::buffer(v);
    if (length) std::memmove(buf, text, length);
    buf[length] = '\0';
    ValueAccess::set_length(v, length);
}

void set_string_raw(PoolValue& v, const char* text, SizeType length, PoolAllocator* allocator,
                    SizeType max_length) {
    if (!text) length = 0;
    if (max_length == ValueRef::kTextLength) max_length = length;
    if (SizeType n = ValueAccess::capacity(v)) {
        write_fixed(v, text, length, n);
        return;
    }
    if (!allocator || (max_length == 0 && length != 0) || max_length == ValueRef::kTextLength) {
        JsonErrorReport("rapidjson: SetStringRaw(%s): error: allocator(%p) missing or max_length(%u) == 0\n",
                        text_of(text, length).c_str(), static_cast<void*>(allocator), unsigned(max_length));
        return;
    }
    if (allocator->m_bAllocationProhibited)
        JsonErrorReport("rapidjson: SetStringRaw(%s): error: allocation prohibited\n", text_of(text, length).c_str());
    SizeType n = max_length + 1;
    // The text may lie inside the value itself (a short string): copy it before the value
    // is rewritten.
    char* buf = static_cast<char*>(allocator->Malloc(n));
    bool cut = length >= n;
    if (cut) length = cut_length(text, n - 1);
    if (length) std::memcpy(buf, text, length);
    buf[length] = '\0';
    ValueAccess::make_fixed(v, buf, n, length);
    if (cut) JsonErrorReport("rapidjson: SetStringRaw: fixed string too small\n");
}

}  // namespace

PoolValue FixedString(const std::string& s, PoolAllocator& allocator) {
    PoolValue v;
    set_string_raw(v, s.data(), SizeType(s.size()), &allocator, SizeType(s.size()));
    return v;
}

// ---------------------------------------------------------------------------------------
// Builder and document

FixedBuilder::FixedBuilder(PoolDocument& document, std::uint32_t fixedLength, unsigned maxDepth)
    : document_(document), fixedLength_(fixedLength), maxDepth_(maxDepth) {}

bool FixedBuilder::Null() { return document_.Base::Null(); }
bool FixedBuilder::Bool(bool b) { return document_.Base::Bool(b); }
bool FixedBuilder::Int(int i) { return document_.Base::Int(i); }
bool FixedBuilder::Uint(unsigned u) { return document_.Base::Uint(u); }
bool FixedBuilder::Int64(std::int64_t i) { return document_.Base::Int64(i); }
bool FixedBuilder::Uint64(std::uint64_t u) { return document_.Base::Uint64(u); }
bool FixedBuilder::Double(double d) { return document_.Base::Double(d); }
bool FixedBuilder::RawNumber(const char* text, SizeType length, bool copy) { return String(text, length, copy); }

bool FixedBuilder::String(const char* text, SizeType length, bool copy) {
    if (!copy) return document_.Base::String(text, length, false);
    document_.Base::Null();
    PoolValue* v = ValueAccess::stack_top(document_);
    set_string_raw(*v, text, length, &document_.GetAllocator(), fixedLength_ ? fixedLength_ : length);
    return true;
}

bool FixedBuilder::StartObject() {
    if (maxDepth_ && depth_ >= maxDepth_) return false;
    ++depth_;
    return document_.Base::StartObject();
}

bool FixedBuilder::EndObject(SizeType memberCount) {
    --depth_;
    return document_.Base::EndObject(memberCount);
}

bool FixedBuilder::StartArray() {
    if (maxDepth_ && depth_ >= maxDepth_) return false;
    ++depth_;
    return document_.Base::StartArray();
}

bool FixedBuilder::EndArray(SizeType elementCount) {
    --depth_;
    return document_.Base::EndArray(elementCount);
}

PoolDocument::PoolDocument(int allocatorId)
    : Base(new PoolAllocator(allocatorId), tools::limits::json_build_stack) {
    ValueAccess::adopt_allocator(*this);
}

PoolDocument::PoolDocument(PoolAllocator* allocator) : Base(allocator, tools::limits::json_build_stack) {}

PoolDocument& PoolDocument::Parse(const char* text) {
    if (!text) text = "";
    GenericStringStream<UTF8<>> s(text);
    return ParseStream<kParseDefaultFlags>(s);
}

PoolDocument& PoolDocument::Parse(const char* text, std::size_t length) {
    if (!text) length = 0;
    MemoryStream ms(text ? text : "", length);
    EncodedInputStream<UTF8<>, MemoryStream> is(ms);
    begin_parse();
    GenericReader<UTF8<>, UTF8<>, CrtAllocator> reader;
    FixedBuilder builder(*this, m_uFixedLength, tools::limits::json_max_depth);
    // The stream reads a NUL as its end: the reader stops after the value, and what follows
    // is looked at here, up to the given length.
    ParseResult result = reader.Parse<kParseStopWhenDoneFlag>(is, builder);
    if (result) {
        std::size_t at = is.Tell();
        while (at < length && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
        if (at < length) result = ParseResult(kParseErrorDocumentRootNotSingular, at);
    }
    end_parse(result);
    return *this;
}

void PoolDocument::begin_parse() { ValueAccess::clear_stack(*this); }

void PoolDocument::end_parse(ParseResult result) {
    m_sInvalidText.clear();
    m_sDuplicateMember.clear();
    ValueAccess::finish_parse(*this, result);
    if (!result || m_bKeepInvalidText) return;
    // The reader copies raw bytes as they come and turns a lone "\udc00" into bytes that
    // are no UTF-8; both are found here, in the finished value.
    std::string where = InvalidTextPath(*this);
    if (!where.empty()) {
        m_sInvalidText = std::move(where);
        static_cast<PoolValue&>(*this).SetNull();
        ValueAccess::set_parse_result(*this, ParseResult(kParseErrorStringInvalidEncoding, 0));
        return;
    }
    where = DuplicateMemberPath(*this);
    if (where.empty()) return;
    m_sDuplicateMember = std::move(where);
    static_cast<PoolValue&>(*this).SetNull();
    ValueAccess::set_parse_result(*this, ParseResult(kParseErrorTermination, 0));
}

// ---------------------------------------------------------------------------------------
// Read access

namespace {

bool name_matches(const PoolValue& name, const char* text, SizeType length) {
    if (!name.IsString() || name.GetStringLength() != length) return false;
    const char* s = name.GetString();
    return s == text || std::memcmp(s, text, length) == 0;
}

const PoolValue* find_member(const PoolValue& object, const char* name, SizeType length) {
    if (!object.IsObject()) return nullptr;
    for (auto m = object.MemberBegin(); m != object.MemberEnd(); ++m)
        if (name_matches(m->name, name, length)) return &m->value;
    return nullptr;
}

bool lenient_bool(const PoolValue& v) {
    if (v.IsBool()) return v.IsTrue();
    if (!v.IsNumber()) return false;
    if (v.IsDouble()) return !(v.GetDouble() == 0.0);  // NaN compares unequal: true
    if (v.IsInt64()) return v.GetInt64() != 0;
    return v.GetUint64() != 0;
}

std::string compact_text(const PoolValue& v) {
    GenericStringBuffer<UTF8<>> buffer(nullptr, tools::limits::json_text_room);
    Writer<GenericStringBuffer<UTF8<>>> writer(buffer);
    v.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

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
    const PoolValue* found = find_member(object, name.GetString(), name.GetStringLength());
    if (!found)
        JsonErrorReport("rapidJson: member %s not found; please fix it!\n",
                        text_of(name.GetString(), name.GetStringLength()).c_str());
    return found;
}

}  // namespace

const PoolValue& ConstValueRef::NullValue() {
    alignas(PoolValue) static unsigned char storage[sizeof(PoolValue)];
    static const PoolValue* null = [] {
        auto* v = new (storage) PoolValue();
        ValueAccess::make_shared_null(*v);
        return v;
    }();
    return *null;
}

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
    alignas(PoolValue) thread_local unsigned char storage[sizeof(PoolValue)];
    auto* v = new (storage) PoolValue();
    ValueAccess::make_shared_null(*v);
    return *v;
}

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
    ValueAccess::ensure_member_room(v, allocator);
    PoolValue n(StringRef(name, length));
    PoolValue value;
    v.AddMember(n, value, allocator);
    return ValueRef((v.MemberEnd() - 1)->value);
}

ValueRef ValueRef::operator()(SizeType index, PoolAllocator& allocator) const {
    if (refuse("operator()")) return *this;
    PoolValue& v = *v_;
    if (!v.IsArray()) v.SetArray();
    if (index < v.Size()) return ValueRef(v[index]);
    if (index == std::numeric_limits<SizeType>::max()) {
        JsonErrorReport("rapidjson: operator(): index %u out of range\n", unsigned(index));
        return ValueRef(nullptr);
    }
    // The room the one-by-one appends would reach, reserved at once.
    SizeType need = index + 1;
    SizeType room = v.Capacity();
    while (room < need) {
        SizeType next = next_room(room);
        room = next > room ? next : need;
    }
    if (room > v.Capacity()) v.Reserve(room, allocator);
    while (v.Size() < need) {
        PoolValue n;
        v.PushBack(n, allocator);
    }
    return ValueRef(v[index]);
}

ValueRef ValueRef::operator()(int index, PoolAllocator& allocator) const {
    if (index < 0) {
        JsonErrorReport("rapidjson: operator(): index %d out of range\n", index);
        return ValueRef(nullptr);
    }
    return (*this)(SizeType(index), allocator);
}

ValueRef ValueRef::operator[](const char* name) const {
    const PoolValue* found = lookup(v_ ? *v_ : ConstValueRef::NullValue(), name);
    return found ? ValueRef(const_cast<PoolValue&>(*found)) : ValueRef(nullptr);
}

ValueRef ValueRef::operator[](const PoolValue& name) const {
    const PoolValue* found = lookup(v_ ? *v_ : ConstValueRef::NullValue(), name);
    return found ? ValueRef(const_cast<PoolValue&>(*found)) : ValueRef(nullptr);
}

namespace {

void append_member(PoolValue& object, const char* name, PoolValue& value, PoolAllocator& allocator) {
    ValueAccess::ensure_member_room(object, allocator);
    PoolValue n(StringRef(name ? name : ""));
    object.AddMember(n, value, allocator);
}

}  // namespace

bool ValueRef::refuse_member(const char* name) const {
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
    return AddMemberRef(name, value, allocator);
}

ValueRef ValueRef::AddMemberRef(const char* name, const char* value, PoolAllocator& allocator) const {
    PoolValue v(StringRef(value ? value : ""));
    return AddMemberRef(name, v, allocator);
}

ValueRef ValueRef::AddMemberRef(const char* name, const std::string& value, PoolAllocator& allocator) const {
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
            if (i >= target.Size()) {
                JsonErrorReport("rapidjson: UpdateFrom_Parser: index(%u) out of range\n", unsigned(target.Size()));
                return;
            }
            UpdateFrom_Parser(source[i], target[i]);
        }
        return;
    }
    if (!source.IsString() && !target.IsString()) {
        ValueAccess::copy_scalar(target, source);
    } else if (source.IsString() && target.IsString()) {
        ValueRef(target).UpdateString(source.GetString(), source.GetStringLength());
    } else if (target.IsString() && source.IsNull()) {
        ValueRef(target).UpdateString("", 0);
    } else if (target.IsString()) {
        JsonErrorReport("rapidjson: UpdateFrom_Parser: target(%s) is a string but source is not neither a null\n",
                        text_of(target.GetString(), target.GetStringLength()).c_str());
    } else {
        JsonErrorReport("rapidjson: UpdateFrom_Parser: source(%s) is a string but target is not\n",
                        text_of(source.GetString(), source.GetStringLength()).c_str());
    }
}

// ---------------------------------------------------------------------------------------
// Text that is not UTF-8

namespace {

bool valid_text(const PoolValue& v) { return tools::valid_utf8(v.GetString(), v.GetStringLength()); }

std::string member_step(const PoolValue& name) {
    if (!valid_text(name)) return ".?";
    const char* s = name.GetString();
    const SizeType length = name.GetStringLength();
    if (length <= tools::limits::json_path_name_shown) return "." + std::string(s, length);
    return "." + std::string(s, cut_length(s, SizeType(tools::limits::json_path_name_shown))) + "...";
}

std::string element_step(SizeType index) { return "[" + std::to_string(index) + "]"; }

// The path below value of its first invalid text, appended to at; false when there is none.
bool find_invalid(const PoolValue& value, std::string& at) {
    if (value.IsString()) return !valid_text(value);
    if (value.IsObject()) {
        for (auto m = value.MemberBegin(); m != value.MemberEnd(); ++m) {
            const std::size_t mark = at.size();
            at += member_step(m->name);
            if (!valid_text(m->name) || find_invalid(m->value, at)) return true;
            at.resize(mark);
        }
    } else if (value.IsArray()) {
        for (SizeType i = 0; i < value.Size(); ++i) {
            const std::size_t mark = at.size();
            at += element_step(i);
            if (find_invalid(value[i], at)) return true;
            at.resize(mark);
        }
    }
    return false;
}

std::size_t drop_invalid(PoolValue& value, std::string& at, const std::function<void(const std::string&)>& report) {
    std::size_t dropped = 0;
    if (value.IsObject()) {
        for (auto m = value.MemberBegin(); m != value.MemberEnd();) {
            const std::size_t mark = at.size();
            at += member_step(m->name);
            if (!valid_text(m->name) || (m->value.IsString() && !valid_text(m->value))) {
                if (report) report(at);
                ++dropped;
                m = value.EraseMember(m);  // keeps the order of the others
            } else {
                dropped += drop_invalid(m->value, at, report);
                ++m;
            }
            at.resize(mark);
        }
    } else if (value.IsArray()) {
        for (SizeType i = 0; i < value.Size(); ++i) {
            const std::size_t mark = at.size();
            at += element_step(i);
            if (value[i].IsString() && !valid_text(value[i])) {
                if (report) report(at);
                ++dropped;
                value[i].SetNull();
            } else {
                dropped += drop_invalid(value[i], at, report);
            }
            at.resize(mark);
        }
    }
    return dropped;
}

// The names object holds more than once, each once, in the order of their second
// appearance. Sorted, not compared pairwise: an object from a peer may be long.
std::vector<std::string_view> repeated_names(const PoolValue& object) {
    std::vector<std::string_view> repeated;
    const SizeType n = object.MemberCount();
    if (n < 2) return repeated;
    std::vector<std::string_view> names;
    names.reserve(n);
    for (auto m = object.MemberBegin(); m != object.MemberEnd(); ++m)
        names.emplace_back(m->name.GetString(), m->name.GetStringLength());
    std::vector<SizeType> order(n);
    for (SizeType i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](SizeType a, SizeType b) { return names[a] < names[b]; });
    std::vector<SizeType> seconds;
    for (SizeType k = 1; k < n; ++k)
        if (names[order[k]] == names[order[k - 1]] && (k < 2 || names[order[k - 1]] != names[order[k - 2]]))
            seconds.push_back(order[k]);
    std::sort(seconds.begin(), seconds.end());
    for (SizeType i : seconds) repeated.push_back(names[i]);
    return repeated;
}

bool find_duplicate(const PoolValue& value, std::string& at) {
    if (value.IsObject()) {
        const std::vector<std::string_view> repeated = repeated_names(value);
        if (!repeated.empty()) {
            for (auto m = value.MemberBegin(); m != value.MemberEnd(); ++m)
                if (std::string_view(m->name.GetString(), m->name.GetStringLength()) == repeated.front()) {
                    at += member_step(m->name);
                    return true;
                }
        }
        for (auto m = value.MemberBegin(); m != value.MemberEnd(); ++m) {
            const std::size_t mark = at.size();
            at += member_step(m->name);
            if (find_duplicate(m->value, at)) return true;
            at.resize(mark);
        }
    } else if (value.IsArray()) {
        for (SizeType i = 0; i < value.Size(); ++i) {
            const std::size_t mark = at.size();
            at += element_step(i);
            if (find_duplicate(value[i], at)) return true;
            at.resize(mark);
        }
    }
    return false;
}

std::size_t drop_duplicates(PoolValue& value, std::string& at, const std::function<void(const std::string&)>& report) {
    std::size_t dropped = 0;
    if (value.IsObject()) {
        std::vector<std::string> repeated;
        for (std::string_view name : repeated_names(value)) repeated.emplace_back(name);
        for (const std::string& name : repeated) {
            bool reported = false;
            for (auto m = value.MemberBegin(); m != value.MemberEnd();) {
                if (std::string_view(m->name.GetString(), m->name.GetStringLength()) != name) {
                    ++m;
                    continue;
                }
                if (!reported && report) report(at + member_step(m->name));
                reported = true;
                m = value.EraseMember(m);  // keeps the order of the others
            }
            ++dropped;
        }
        for (auto m = value.MemberBegin(); m != value.MemberEnd(); ++m) {
            const std::size_t mark = at.size();
            at += member_step(m->name);
            dropped += drop_duplicates(m->value, at, report);
            at.resize(mark);
        }
    } else if (value.IsArray()) {
        for (SizeType i = 0; i < value.Size(); ++i) {
            const std::size_t mark = at.size();
            at += element_step(i);
            dropped += drop_duplicates(value[i], at, report);
            at.resize(mark);
        }
    }
    return dropped;
}

}  // namespace

std::string DuplicateMemberPath(const PoolValue& value) {
    std::string at = "$";
    return find_duplicate(value, at) ? at : std::string();
}

std::size_t DropDuplicateMembers(PoolValue& value, const std::function<void(const std::string&)>& report) {
    std::string at = "$";
    return drop_duplicates(value, at, report);
}

std::string InvalidTextPath(const PoolValue& value) {
    std::string at = "$";
    return find_invalid(value, at) ? at : std::string();
}

std::size_t DropInvalidText(PoolValue& value, const std::function<void(const std::string&)>& report) {
    std::string at = "$";
    if (value.IsString() && !valid_text(value)) {
        if (report) report(at);
        value.SetNull();
        return 1;
    }
    return drop_invalid(value, at, report);
}

// ---------------------------------------------------------------------------------------
// Path object

JsonPath JsonPath::operator-(const JsonPath& other) const {
    if (text_.compare(0, other.text_.size(), other.text_) == 0 && text_.size() >= other.text_.size())
        return JsonPath(text_.substr(other.text_.size()));
    return JsonPath(std::string());
}

}  // namespace rapidjson
