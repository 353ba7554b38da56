/*
 * Checks the TXT record encoding in both directions: a list of strings becomes one block in which
 * a length byte precedes each string, and the parser turns such a block back into a list. The
 * encoder takes a list whole or rejects it whole, and a non-null data() is the sign that it was
 * accepted. The parser is also fed hand-made blocks that end in the middle of a string.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zeroconf/dns_txt_records.h"

namespace {

using zeroconf::dns_txt_records;

std::vector<unsigned char> bytes(const dns_txt_records& r) {
    return r.data() ? std::vector<unsigned char>(r.data(), r.data() + r.size()) : std::vector<unsigned char>();
}

TEST(DnsTxtRecords, EncodesLengthPrefixedStringsAndDecodesThemBack) {
    dns_txt_records r({"a", "bc"});
    EXPECT_EQ(bytes(r), (std::vector<unsigned char>{1, 'a', 2, 'b', 'c'}));
    // The old entry shows that the parser replaces the contents of out instead of appending.
    std::vector<std::string> out{"stale"};
    EXPECT_TRUE(dns_txt_records::parser(out, r.size(), r.data()));
    EXPECT_EQ(out, (std::vector<std::string>{"a", "bc"}));
}

TEST(DnsTxtRecords, LimitsPerStringAndInTotal) {
    struct limit_case {
        const char* what;
        std::vector<std::string> txt;
        bool accepted;
        std::size_t size;
    };
    // 255 strings of 127 bytes and one of 126 encode to 32767 bytes; one more byte is too many.
    std::vector<std::string> exact(256, std::string(127, 'x'));
    // Each full string takes 128 bytes with its length byte: 255 * 128 + 127 = 32767.
    exact.back().pop_back();
    std::vector<std::string> over = exact;
    over.back().push_back('y');
    const limit_case cases[] = {
        {"127-byte string", {std::string(127, 'k')}, true, 128},
        {"128-byte string rejects the list", {"ok", std::string(128, 'k')}, false, 0},
        {"32767 bytes in total", exact, true, 32767},
        {"32768 bytes in total", over, false, 0},
        {"empty strings are dropped", {"", "a", ""}, true, 2},
        {"empty list", {}, true, 0},
    };
    for (const auto& c : cases) {
        dns_txt_records r(c.txt);
        // The empty list separates the two checks: its size is 0, yet data() is not null because
        // it was accepted.
        EXPECT_EQ(r.data() != nullptr, c.accepted) << c.what;
        EXPECT_EQ(r.size(), c.size) << c.what;
        // Encoding over an earlier list must leave nothing of it, so a rejected list gives size 0
        // and not the size of "old".
        dns_txt_records again({"old"});
        EXPECT_EQ(again.encoder(c.txt), c.accepted) << c.what;
        EXPECT_EQ(again.size(), c.size) << c.what;
    }
    std::vector<std::string> out;
    dns_txt_records r(exact);
    dns_txt_records::parser(out, r.size(), r.data());
    EXPECT_EQ(out, exact);
}

TEST(DnsTxtRecords, ParserStopsAtTheDeclaredSize) {
    // An empty string, then "hi", then a length of 5 with only three bytes behind it.
    const unsigned char data[] = {0, 2, 'h', 'i', 5, 'c', 'u', 't'};
    struct parse_case {
        std::uint16_t size;
        const unsigned char* data;
        std::vector<std::string> out;
    };
    // With size 3, the length 2 at offset 1 needs offsets 2 and 3, but the last valid offset is 2,
    // so "hi" is dropped. Size 4 just fits it.
    const parse_case cases[] = {
        {0, data, {}},
        {8, nullptr, {}},
        {1, data, {""}},
        {4, data, {"", "hi"}},
        {3, data, {""}},              // "hi" would run past the size
        {sizeof data, data, {"", "hi"}},  // so would "cut.."
    };
    for (const auto& c : cases) {
        std::vector<std::string> out{"stale"};
        // A string that is cut off ends the parse but is not an error: the result is still true
        // and the strings before it are kept.
        EXPECT_TRUE(dns_txt_records::parser(out, c.size, c.data));
        EXPECT_EQ(out, c.out) << "size " << c.size;
    }
}

}  // namespace
