#include "tools/pattern.h"

#include "tools/log.h"

namespace tools {

pattern::pattern(const char* extended) {
    const int rc = ::regcomp(&compiled_, extended, REG_EXTENDED | REG_NEWLINE);
    valid_ = rc == 0;
    if (!valid_) {
        char why[128];
        ::regerror(rc, &compiled_, why, sizeof why);
        RV_LOG(3, "pattern %s does not compile: %s\n", extended, why);
    }
}

pattern::~pattern() {
    if (valid_) ::regfree(&compiled_);
}

bool pattern::match(const char* text, std::size_t length, std::vector<std::string>* groups) const {
    return run(text, length, true, groups);
}

bool pattern::search(const char* text, std::size_t length, std::vector<std::string>* groups) const {
    return run(text, length, false, groups);
}

bool pattern::run(const char* text, std::size_t length, bool whole, std::vector<std::string>* groups) const {
    if (!valid_) return false;
    if (!text) length = 0;
    // REG_STARTEND: the text is the range given (it need not end in a zero, and a zero
    // inside it is a character like any other).
    std::vector<regmatch_t> m(compiled_.re_nsub + 1);
    m[0].rm_so = 0;
    m[0].rm_eo = static_cast<regoff_t>(length);
    if (::regexec(&compiled_, text ? text : "", m.size(), m.data(), REG_STARTEND) != 0) return false;
    // The match found is the leftmost and, from there, the longest: the whole text matches
    // exactly when it begins at the start and reaches the end.
    if (whole && (m[0].rm_so != 0 || m[0].rm_eo != static_cast<regoff_t>(length))) return false;
    if (groups) {
        groups->clear();
        for (const regmatch_t& g : m)
            groups->push_back(g.rm_so < 0 ? std::string()
                                          : std::string(text + g.rm_so, static_cast<std::size_t>(g.rm_eo - g.rm_so)));
    }
    return true;
}

}  // namespace tools
