// Path lookup of configuration messages, and the path text whose difference names the rest
// of a path below a prefix.
//
// The rest of the path after the base path is cut at the eight characters @?()=.[] into
// tokens (runs of delimiters give no empty tokens). A token is a member name, an array
// index, the word id (which starts a filter), the filter's operand, or the token after the
// operand, which is skipped: "[?(@.id==5)][0]" becomes id, 5, 0.

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/json.h"

namespace rapidjson {

namespace {

struct walk {
    const PoolValue* current;
    bool filter_pending = false;
    bool skip_next = false;
};

// The whole token read as by strtol with base 0 (blanks first, a sign, 0x and a leading 0
// accepted; nothing may follow).
bool whole_integer(const std::string& token, long& out) {
    const char* s = token.c_str();
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 0);
    if (end == s || *end != '\0') return false;
    out = v;
    return true;
}

// An id member taken as a signed 32-bit number; null and booleans count as 0.
bool id_as_int32(const PoolValue& id, std::int32_t& out) {
    if (id.IsNull() || id.IsBool()) {
        out = 0;
        return true;
    }
    if (!id.IsNumber()) return false;
    std::uint64_t bits;
    if (id.IsInt64())
        bits = static_cast<std::uint64_t>(id.GetInt64());
    else if (id.IsUint64())
        bits = id.GetUint64();
    else {
        double d = id.GetDouble();
        if (!(d > -9.2e18 && d < 9.2e18)) return false;
        bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
    }
    out = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
    return true;
}

const PoolValue* member(const PoolValue& object, const char* name, std::size_t length) {
    for (auto m = object.MemberBegin(); m != object.MemberEnd(); ++m)
        if (m->name.GetStringLength() == length && std::memcmp(m->name.GetString(), name, length) == 0)
            return &m->value;
    return nullptr;
}

const PoolValue* select(const PoolValue& array, const std::string& operand) {
    bool text = !operand.empty() && (operand[0] == '"' || operand[0] == '\'');
    std::string wanted;
    long number = 0;
    if (text)
        wanted = operand.size() > 2 ? operand.substr(1, operand.size() - 2) : std::string();
    else if (!whole_integer(operand, number))
        return nullptr;
    if (!array.IsArray()) return nullptr;
    for (auto e = array.Begin(); e != array.End(); ++e) {
        if (!e->IsObject()) continue;
        const PoolValue* id = member(*e, "id", 2);
        if (!id) continue;
        if (text) {
            if (id->IsString() && id->GetStringLength() == wanted.size() &&
                std::memcmp(id->GetString(), wanted.data(), wanted.size()) == 0)
                return &*e;
        } else {
            std::int32_t value;
            if (id_as_int32(*id, value) && long(value) == number) return &*e;
        }
    }
    return nullptr;
}

void step(walk& w, const std::string& token) {
    if (!w.current || w.current->IsNull()) return;
    if (w.filter_pending) {
        w.filter_pending = false;
        w.skip_next = true;
        w.current = select(*w.current, token);
        return;
    }
    if (w.skip_next) {
        w.skip_next = false;
        return;
    }
    if (token == "id") {
        w.filter_pending = true;
        return;
    }
    const PoolValue& v = *w.current;
    if (v.IsObject()) {
        w.current = member(v, token.data(), token.size());
    } else if (v.IsArray()) {
        long index;
        if (whole_integer(token, index) && index >= 0 && static_cast<unsigned long>(index) < v.Size())
            w.current = &v[SizeType(index)];
        else
            w.current = nullptr;
    } else {
        w.current = nullptr;
    }
}

}  // namespace

const PoolValue* getSubValue2(const std::string& base_path, const PoolValue& base_value, const std::string& path) {
    if (path.size() < base_path.size() || path.compare(0, base_path.size(), base_path) != 0) return nullptr;
    walk w{&base_value};
    static const char delimiters[] = "@?()=.[]";
    std::size_t pos = base_path.size();
    while (pos < path.size()) {
        std::size_t start = path.find_first_not_of(delimiters, pos);
        if (start == std::string::npos) break;
        std::size_t end = path.find_first_of(delimiters, start);
        if (end == std::string::npos) end = path.size();
        step(w, path.substr(start, end - start));
        pos = end;
    }
    if (!w.current || w.current->IsNull()) return nullptr;
    return w.current;
}

PoolValue* getSubValue2(const std::string& base_path, PoolValue& base_value, const std::string& path) {
    return const_cast<PoolValue*>(getSubValue2(base_path, static_cast<const PoolValue&>(base_value), path));
}

// ---------------------------------------------------------------------------------------
// Path object

JsonPath JsonPath::operator-(const JsonPath& other) const {
    if (text_.compare(0, other.text_.size(), other.text_) == 0 && text_.size() >= other.text_.size())
        return JsonPath(text_.substr(other.text_.size()));
    return JsonPath(std::string());
}

}  // namespace rapidjson
