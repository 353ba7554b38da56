#pragma once
// JSON device documents: RapidJSON values over the daemon's own pool allocator, with
// fixed-length strings that are rewritten in place, get-or-create access, reference
// member names, an in-place merge and the path lookup of configuration messages.
//
// Use:
//   rapidjson::PoolDocument doc(0x4000001);          // allocator id of the call site
//   rapidjson::PoolAllocator& a = doc.GetAllocator();
//   rapidjson::ValueRef root(doc);
//   root("identity", a)("name", a).SetStringRaw("dev", 3, &a, 32);
//   root["identity"]["name"].UpdateString("other");  // no allocation
//   std::string text = root.ToString();
//
// A statement that begins with a parenthesised handle, ValueRef(v)("x", a);, declares a
// variable v: write ValueRef{v}("x", a); or use a named handle.
//
// Nothing here throws (except std::bad_alloc when the heap is exhausted) or aborts:
// failures are written as JSON error reports and the value stays as it was, or null.

#ifndef TOVREN_RAPIDJSON_CONFIG
#error "tools/rapidjson_config.h must be included before any RapidJSON header (set by CMake)"
#endif

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/reader.h>

#include "tools/limits.h"

namespace rapidjson {

// Writes one JSON error report: the system log at priority 3 (text cut to 512 bytes),
// then standard output in bold red, not flushed. Messages end in "\n" themselves.
void JsonErrorReport(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Guards the running allocator counters. A function-local object, so that it exists before
// any allocator, including allocators of static objects; it is never destroyed.
std::recursive_mutex& s_mutex();

// The pool allocator of every document: chunks from the heap, blocks handed out by a
// pointer bump, nothing freed before the allocator goes. Chunks are sized to the document
// (limits::json_first_chunk_capacity, then growing to limits::json_chunk_capacity) unless
// a fixed chunk capacity is given. Counted in process-wide statistics; after
// m_bAllocationProhibited is set every allocation is reported (and still made).
class PoolAllocator {
public:
    static const bool kNeedFree = false;
    // Chunk capacity 0: sized to the document.
    static constexpr std::size_t kDefaultChunkCapacity = 0;

    explicit PoolAllocator(std::size_t chunkCapacity = kDefaultChunkCapacity,
                           CrtAllocator* baseAllocator = nullptr);
    explicit PoolAllocator(int id);
    // buffer becomes the first chunk (header inside it); it is not counted and never freed.
    PoolAllocator(void* buffer, std::size_t size, std::size_t chunkCapacity = kDefaultChunkCapacity,
                  CrtAllocator* baseAllocator = nullptr);
    ~PoolAllocator();
    PoolAllocator(const PoolAllocator&) = delete;
    PoolAllocator& operator=(const PoolAllocator&) = delete;

    void* Malloc(std::size_t size);
    void* Realloc(void* originalPtr, std::size_t originalSize, std::size_t newSize);
    static void Free(void*) {}
    void Clear();
    bool AddChunk(std::size_t capacity);

    std::size_t Capacity() const;  // data bytes of every chunk held
    std::size_t Size() const;      // data bytes handed out (blocks rounded up)

    bool m_bAllocationProhibited = false;
    std::int32_t m_iAllocatorId = -1;

    static std::atomic<bool> s_bRapidjSonStatEnabled;
    static std::atomic<bool> s_bRapidjSonStatLogEnabled;
    static std::atomic<std::int64_t> s_lNumberOfAllocator;
    static std::atomic<std::int64_t> s_lMemoryAllocated;
    static std::atomic<std::int64_t> s_lLastAddChunkMemoryAllocated;
    static std::atomic<std::int64_t> s_lLastClearMemoryAllocated;

private:
    struct ChunkHeader {
        std::uint64_t capacity;
        std::uint64_t size;
        ChunkHeader* next;
    };
    static char* data_of(ChunkHeader* c);
    void count_in();
    // Capacity of the next chunk that must hold size more bytes.
    std::size_t next_chunk(std::size_t size) const;

    ChunkHeader* chunkHead_ = nullptr;
    std::uint64_t chunk_capacity_;  // 0: sized to the document
    std::uint64_t held_ = 0;        // data bytes of the chunks from the heap
    void* userBuffer_ = nullptr;
    CrtAllocator* baseAllocator_;
    CrtAllocator* ownBaseAllocator_ = nullptr;
    bool counted_ = false;
};

typedef GenericValue<UTF8<>, PoolAllocator> PoolValue;
typedef GenericMember<UTF8<>, PoolAllocator> PoolMember;

class PoolDocument;

// SAX handler that builds a value on a document's stack; every copied string and member
// name becomes a fixed-length string (capacity fixedLength + 1, or its own length + 1).
class FixedBuilder {
public:
    FixedBuilder(PoolDocument& document, std::uint32_t fixedLength, unsigned maxDepth);

    bool Null();
    bool Bool(bool b);
    bool Int(int i);
    bool Uint(unsigned u);
    bool Int64(std::int64_t i);
    bool Uint64(std::uint64_t u);
    bool Double(double d);
    bool RawNumber(const char* text, SizeType length, bool copy);
    bool String(const char* text, SizeType length, bool copy);
    bool Key(const char* text, SizeType length, bool copy) { return String(text, length, copy); }
    bool StartObject();
    bool EndObject(SizeType memberCount);
    bool StartArray();
    bool EndArray(SizeType elementCount);

private:
    PoolDocument& document_;
    std::uint32_t fixedLength_;
    unsigned maxDepth_;  // 0: no limit
    unsigned depth_ = 0;
};

// A document over a PoolAllocator. Parsing copies every string as a fixed-length string of
// exactly its own length and refuses text nested deeper than tools::limits::json_max_depth.
class PoolDocument : public GenericDocument<UTF8<>, PoolAllocator, CrtAllocator> {
public:
    typedef GenericDocument<UTF8<>, PoolAllocator, CrtAllocator> Base;

    explicit PoolDocument(int allocatorId);          // creates and owns its allocator
    explicit PoolDocument(PoolAllocator* allocator);  // uses allocator, never deletes it
    PoolDocument(PoolDocument&&) = default;
    PoolDocument& operator=(PoolDocument&&) = default;

    PoolDocument& Parse(const char* text);
    // The whole text is the document: anything but whitespace after the value (a NUL
    // included) is refused with kParseErrorDocumentRootNotSingular at its offset.
    PoolDocument& Parse(const char* text, std::size_t length);
    PoolDocument& Parse(const std::string& text) { return Parse(text.data(), text.size()); }
    template <unsigned parseFlags, typename InputStream>
    PoolDocument& ParseStream(InputStream& is);

    // When non-zero, strings copied while this document is built get capacity
    // m_uFixedLength + 1 instead of their own length + 1.
    std::uint32_t m_uFixedLength = 0;
    // A parsed text holding a string or member name that is not valid UTF-8 (see
    // tools/utf8.h; a lone surrogate escape such as "\udc00" included) is refused with
    // kParseErrorStringInvalidEncoding, and m_sInvalidText names where (InvalidTextPath).
    // One whose object names a member twice (which of the two counts is left open: readers
    // differ) is refused with kParseErrorTermination, and m_sDuplicateMember names it
    // (DuplicateMemberPath). Set m_bKeepInvalidText to keep both kinds of document and
    // refuse their values one by one.
    bool m_bKeepInvalidText = false;
    std::string m_sInvalidText;
    std::string m_sDuplicateMember;

private:
    friend class FixedBuilder;
    void begin_parse();
    void end_parse(ParseResult result);
};

template <unsigned parseFlags, typename InputStream>
PoolDocument& PoolDocument::ParseStream(InputStream& is) {
    begin_parse();
    GenericReader<UTF8<>, UTF8<>, CrtAllocator> reader;
    FixedBuilder builder(*this, m_uFixedLength, tools::limits::json_max_depth);
    end_parse(reader.template Parse<parseFlags>(is, builder));
    return *this;
}

// Where the first string or member name below value that is not valid UTF-8 stands, as a
// path ("$", "$.identity.name", "$.list[2]"); empty when all text is valid. A name that is
// not valid itself is shown as "?", a long one cut.
std::string InvalidTextPath(const PoolValue& value);
// Takes every such text out of value: a member whose name or text is not valid UTF-8 is
// erased, such an array element becomes null (the indexes of the others stay). report is
// called with each one's path (before it is taken out); returns how many there were.
std::size_t DropInvalidText(PoolValue& value, const std::function<void(const std::string&)>& report);

// Where the second of two members of one object that share a name stands, as a path
// ("$.value", "$.list[0].name"); the first such pair found; empty when there is none.
std::string DuplicateMemberPath(const PoolValue& value);
// Takes out every member whose object names it more than once (all of them: no reader can
// tell which one was meant). report is called once per such name with its path; returns
// how many names there were.
std::size_t DropDuplicateMembers(PoolValue& value, const std::function<void(const std::string&)>& report);

// A copied fixed-length string of capacity s.size() + 1 (an empty text gets one byte).
PoolValue FixedString(const std::string& s, PoolAllocator& allocator);

// Read access with the daemon's habits: a missing member is reported and reads as the
// shared null value, whose text is empty and whose numbers are 0.
class ConstValueRef {
public:
    ConstValueRef(const PoolValue& value) : v_(&value) {}  // NOLINT: implicit on purpose

    ConstValueRef operator[](const char* name) const;
    ConstValueRef operator[](const std::string& name) const { return (*this)[name.c_str()]; }
    ConstValueRef operator[](const PoolValue& name) const;

    // null, strings, objects, arrays: false; numbers: true unless 0 (NaN is true).
    bool GetBool() const;
    // Compact JSON text (no whitespace).
    std::string ToString() const;

    // Capacity recorded on a fixed-length string (terminating zero included); 0 otherwise.
    SizeType FixedCapacity() const;

    bool IsMissing() const { return v_ == &NullValue(); }
    const PoolValue& get() const { return *v_; }
    const PoolValue* operator->() const { return v_; }
    operator const PoolValue&() const { return *v_; }  // NOLINT

    // The one shared null value handed out for missing members; read-only.
    static const PoolValue& NullValue();

private:
    const PoolValue* v_;
};

// Write access: a non-owning handle on one value of a document. Handles returned for a
// missing member refuse every write (reported); get() on them gives a scratch null, so the
// shared null value cannot be changed through them.
class ValueRef {
public:
    typedef GenericStringRef<char> StringRefType;
    static constexpr SizeType kTextLength = ~SizeType(0);  // max_length: the text's length

    ValueRef(PoolValue& value) : v_(&value) {}  // NOLINT: implicit on purpose

    PoolValue& get() const { return v_ ? *v_ : scratch_null(); }
    PoolValue* operator->() const { return &get(); }
    operator PoolValue&() const { return get(); }  // NOLINT
    operator ConstValueRef() const { return v_ ? ConstValueRef(*v_) : ConstValueRef(ConstValueRef::NullValue()); }  // NOLINT
    bool IsMissing() const { return v_ == nullptr; }

    // Get-or-create: the member (appended as null when absent, the name kept by reference)
    // or the element (the array grows with nulls); another type is replaced silently.
    ValueRef operator()(const char* name, PoolAllocator& allocator) const;
    ValueRef operator()(SizeType index, PoolAllocator& allocator) const;
    ValueRef operator()(int index, PoolAllocator& allocator) const;

    // Lookup: the first member of that name, else a report and a missing handle.
    ValueRef operator[](const char* name) const;
    ValueRef operator[](const std::string& name) const { return (*this)[name.c_str()]; }
    ValueRef operator[](const PoolValue& name) const;

    // Appends (no duplicate check) a member whose name is kept by reference; returns the
    // object. Texts given as const char* are kept by reference too, std::string is copied
    // as a fixed-length string, a PoolValue is moved in and left null.
    ValueRef AddMemberRef(const char* name, const char* value, PoolAllocator& allocator) const;
    ValueRef AddMemberRef(const char* name, PoolValue& value, PoolAllocator& allocator) const;
    ValueRef AddMemberRef(const char* name, PoolValue&& value, PoolAllocator& allocator) const;
    ValueRef AddMemberRef(const char* name, const std::string& value, PoolAllocator& allocator) const;
    ValueRef AddMemberRef(const char* name, int value, PoolAllocator& allocator) const;
    ValueRef AddMemberRef(const char* name, unsigned value, PoolAllocator& allocator) const;
    ValueRef AddMemberRef(const char* name, bool value, PoolAllocator& allocator) const;
    // Appends a string kept by reference to an array; returns the array.
    ValueRef PushBackRef(const char* text, PoolAllocator& allocator) const;

    bool GetBool() const;
    std::string ToString() const;

    // Makes the value a fixed-length string of capacity max_length + 1 holding text (cut
    // with a report when longer); a value that already is a fixed-length string keeps its
    // buffer and ignores allocator and max_length.
    void SetStringRaw(StringRefType text, PoolAllocator* allocator, SizeType max_length = kTextLength) const;
    void SetStringRaw(const char* text, SizeType length, PoolAllocator* allocator,
                      SizeType max_length = kTextLength) const;
    // As SetStringRaw, but refused (reported, value unchanged) while allocator prohibits.
    ValueRef SetString(const char* text, SizeType length, PoolAllocator& allocator,
                       SizeType max_length = kTextLength) const;
    // Deep copy of source; copied strings become fixed-length strings of capacity
    // fixed_length + 1 (0: their own length + 1), reference strings stay references.
    ValueRef CopyFrom(const PoolValue& source, PoolAllocator& allocator, std::uint32_t fixed_length = 0) const;

    // Rewrites a fixed-length string in place (cut to its capacity less one, reported);
    // anything else is reported and left unchanged. Never allocates.
    ValueRef UpdateString(const char* text, SizeType length) const;
    ValueRef UpdateString(const char* text) const;
    ValueRef UpdateString(const std::string& text) const { return UpdateString(text.data(), SizeType(text.size())); }

    // Capacity recorded on a fixed-length string (terminating zero included); 0 otherwise.
    SizeType FixedCapacity() const;

    // Merges source into target in place: matching members and elements, strings through
    // UpdateString, other scalars copied; never adds, removes or allocates; each mismatch is
    // reported and skipped.
    static void UpdateFrom_Parser(const PoolValue& source, PoolValue& target);

private:
    explicit ValueRef(std::nullptr_t) : v_(nullptr) {}
    static PoolValue& scratch_null();
    bool refuse(const char* operation) const;
    bool refuse_member(const char* name) const;

    PoolValue* v_;
};

// Path lookup of configuration messages: base_value lies at base_path; the result is the
// value that path names below it, or null when path does not begin with base_path or a
// step is missing or null. Steps: ".member", "[index]" and "[?(@.id==N)][0]".
const PoolValue* getSubValue2(const std::string& base_path, const PoolValue& base_value, const std::string& path);
PoolValue* getSubValue2(const std::string& base_path, PoolValue& base_value, const std::string& path);

// A path text; a - b is the rest of a after the prefix b, or the empty path.
class JsonPath {
public:
    explicit JsonPath(std::string text) : text_(std::move(text)) {}
    JsonPath operator-(const JsonPath& other) const;
    const std::string& str() const { return text_; }
    bool empty() const { return text_.empty(); }

private:
    std::string text_;
};

}  // namespace rapidjson
