// Parsing into pool documents: the builder that makes every copied text a fixed-length
// string, the whole-text rule of Parse, and the checks a finished document must pass (valid
// UTF-8, no member named twice), which callers also run on values of their own.

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/json_internal.h"
#include "tools/utf8.h"

namespace rapidjson {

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
// A number handed over as raw text becomes a string value, under the same length and copy rules as
// any other text.
bool FixedBuilder::RawNumber(const char* text, SizeType length, bool copy) { return String(text, length, copy); }

bool FixedBuilder::String(const char* text, SizeType length, bool copy) {
    // Without copy the value only points at the reader's text: it gets no capacity of its own, and
    // that text must outlive the value.
    if (!copy) return document_.Base::String(text, length, false);
    // The null pushes a placeholder on the build stack, which is then turned into the fixed-length
    // string in place. The push must come first, since stack_top would otherwise return the value
    // before it.
    document_.Base::Null();
    PoolValue* v = ValueAccess::stack_top(document_);
    // A fixedLength_ of 0 sizes the string to its own text: "abc" gets capacity 4, the terminating
    // zero included. With a fixedLength_ of 64 the same text gets 65 and can grow later.
    set_string_raw(*v, text, length, &document_.GetAllocator(), fixedLength_ ? fixedLength_ : length);
    return true;
}

bool FixedBuilder::StartObject() {
    // Objects and arrays count against one limit, and a maxDepth_ of 0 means none. Returning false
    // makes the reader stop with kParseErrorTermination; with maxDepth_ 2, a start that finds
    // depth_ at 2 is refused and depth_ stays 2.
    if (maxDepth_ && depth_ >= maxDepth_) return false;
    ++depth_;
    return document_.Base::StartObject();
}

bool FixedBuilder::EndObject(SizeType memberCount) {
    --depth_;
    // The base pops memberCount name and value pairs off the build stack and makes them the
    // members of the object below them.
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
    // The base never deletes an allocator passed to it, so the one created above must be
    // registered as its own, or it would leak with the document.
    ValueAccess::adopt_allocator(*this);
}

// The allocator stays the caller's: it is not adopted here and must outlive the document and the
// values built in it.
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
    // Values left on the build stack by an earlier run would keep finish_parse from finding
    // exactly one root.
    begin_parse();
    GenericReader<UTF8<>, UTF8<>, CrtAllocator> reader;
    FixedBuilder builder(*this, m_uFixedLength, tools::limits::json_max_depth);
    // The stream reads a NUL as its end: the reader stops after the value, and what follows
    // is looked at here, up to the given length.
    ParseResult result = reader.Parse<kParseStopWhenDoneFlag>(is, builder);
    if (result) {
        // Tell counts from the start of text. For "{} x" the value ends at 2, the blank is
        // skipped, and the error is placed at offset 3. A NUL inside the given length is no blank,
        // so it counts as trailing content too.
        std::size_t at = is.Tell();
        while (at < length && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
        if (at < length) result = ParseResult(kParseErrorDocumentRootNotSingular, at);
    }
    // Runs after the check of the tail, so a text refused for what follows its value never has
    // that value moved into the document.
    end_parse(result);
    return *this;
}

void PoolDocument::begin_parse() { ValueAccess::clear_stack(*this); }

void PoolDocument::end_parse(ParseResult result) {
    // Both paths are cleared before anything can return, so that they describe this parse and not
    // an earlier one.
    m_sInvalidText.clear();
    m_sDuplicateMember.clear();
    // Moves the root in only on success; after a syntax error the document still holds its former
    // value, whereas the two checks below set it to null.
    ValueAccess::finish_parse(*this, result);
    // m_bKeepInvalidText skips the duplicate check as well as the text check.
    if (!result || m_bKeepInvalidText) return;
    // The reader copies raw bytes as they come and turns a lone "\udc00" into bytes that
    // are no UTF-8; both are found here, in the finished value.
    std::string where = InvalidTextPath(*this);
    if (!where.empty()) {
        m_sInvalidText = std::move(where);
        static_cast<PoolValue&>(*this).SetNull();
        // The offset is 0 because a finished value no longer knows its place in the source;
        // m_sInvalidText tells where instead.
        ValueAccess::set_parse_result(*this, ParseResult(kParseErrorStringInvalidEncoding, 0));
        return;
    }
    where = DuplicateMemberPath(*this);
    if (where.empty()) return;
    m_sDuplicateMember = std::move(where);
    static_cast<PoolValue&>(*this).SetNull();
    // A refused nesting depth ends with this same code; a filled m_sDuplicateMember tells the two
    // apart.
    ValueAccess::set_parse_result(*this, ParseResult(kParseErrorTermination, 0));
}

// ---------------------------------------------------------------------------------------
// Text that is not UTF-8

namespace {

bool valid_text(const PoolValue& v) { return tools::valid_utf8(v.GetString(), v.GetStringLength()); }

std::string member_step(const PoolValue& name) {
    // Keeps the path itself valid UTF-8. A member really named "?" gives the same step.
    if (!valid_text(name)) return ".?";
    const char* s = name.GetString();
    const SizeType length = name.GetStringLength();
    if (length <= tools::limits::json_path_name_shown) return "." + std::string(s, length);
    return "." + std::string(s, cut_length(s, SizeType(tools::limits::json_path_name_shown))) + "...";
}

std::string element_step(SizeType index) { return "[" + std::to_string(index) + "]"; }

// The path below value of its first invalid text, appended to at; false when there is none.
bool find_invalid(const PoolValue& value, std::string& at) {
    // On true, at is left at the offending place, as "$.a[1]" for a bad second element of a; on
    // false it is as the caller passed it.
    if (value.IsString()) return !valid_text(value);
    if (value.IsObject()) {
        for (auto m = value.MemberBegin(); m != value.MemberEnd(); ++m) {
            const std::size_t mark = at.size();
            at += member_step(m->name);
            // The name is tested before its value, so a bad name ends the path at its own step.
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

// Returns how many members were removed and elements set to null. A string passed as value itself
// is not tested; the caller must do that.
std::size_t drop_invalid(PoolValue& value, std::string& at, const std::function<void(const std::string&)>& report) {
    std::size_t dropped = 0;
    if (value.IsObject()) {
        for (auto m = value.MemberBegin(); m != value.MemberEnd();) {
            const std::size_t mark = at.size();
            at += member_step(m->name);
            // A member with a bad name goes with its whole subtree: it counts once, and nothing
            // below it is reported.
            if (!valid_text(m->name) || (m->value.IsString() && !valid_text(m->value))) {
                if (report) report(at);
                ++dropped;
                // EraseMember returns the position of the next member, hence no increment in this
                // branch.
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
                // Set to null, not erased, so the other elements keep their indexes and the
                // reported paths stay true.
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
    // The views point into the object's own names and hold only until its members are changed.
    std::vector<std::string_view> repeated;
    const SizeType n = object.MemberCount();
    if (n < 2) return repeated;
    std::vector<std::string_view> names;
    names.reserve(n);
    for (auto m = object.MemberBegin(); m != object.MemberEnd(); ++m)
        names.emplace_back(m->name.GetString(), m->name.GetStringLength());
    std::vector<SizeType> order(n);
    for (SizeType i = 0; i < n; ++i) order[i] = i;
    // Stable, so equal names stay in member order and the second of each run is the second
    // appearance. For b, a, b, a, b the order is 1, 3, 0, 2, 4; the loop below picks 3 and 2, and
    // sorting them gives b before a.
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
        // An object's own names are checked before its values: {"a":{"x":1,"x":2},"b":1,"b":2}
        // gives "$.b", not "$.a.x".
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

// Removes every member of a repeated name, keeping none, and counts names, not members:
// {"a":1,"a":2,"a":3,"b":4} becomes {"b":4} and returns 1.
std::size_t drop_duplicates(PoolValue& value, std::string& at, const std::function<void(const std::string&)>& report) {
    std::size_t dropped = 0;
    if (value.IsObject()) {
        std::vector<std::string> repeated;
        // Copied because erasing moves members, and a short name is stored inside the member
        // record itself, where a view would then read another name.
        for (std::string_view name : repeated_names(value)) repeated.emplace_back(name);
        for (const std::string& name : repeated) {
            bool reported = false;
            for (auto m = value.MemberBegin(); m != value.MemberEnd();) {
                if (std::string_view(m->name.GetString(), m->name.GetStringLength()) != name) {
                    ++m;
                    continue;
                }
                // Must come before the erase, which overwrites or ends the member m refers to. One
                // report is made per name, however many members carry it.
                if (!reported && report) report(at + member_step(m->name));
                reported = true;
                m = value.EraseMember(m);  // keeps the order of the others
            }
            ++dropped;
        }
        // Descends only into the members that remain, so duplicates inside a removed member are
        // neither reported nor counted.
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
    // A found path starts with "$", so the empty string can only mean that no name repeats.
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
    // The root has no parent to be removed from, and drop_invalid looks only at what lies below
    // its value, so a bad root string is set to null here and reported as "$".
    if (value.IsString() && !valid_text(value)) {
        if (report) report(at);
        value.SetNull();
        return 1;
    }
    return drop_invalid(value, at, report);
}

}  // namespace rapidjson
