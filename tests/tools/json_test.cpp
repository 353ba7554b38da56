// JSON document model: pool allocator, fixed-length strings, access extensions, merge.

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <syslog.h>

#include "common/log_capture.h"
#include "tools/json.h"
#include "tools/limits.h"

using rapidjson::ConstValueRef;
using rapidjson::PoolAllocator;
using rapidjson::PoolDocument;
using rapidjson::PoolValue;
using rapidjson::SizeType;
using rapidjson::ValueRef;

namespace {

// An allocator made during static initialisation: its statistics lock must already work.
PoolAllocator g_static_allocator(0x77);

// Rounding one byte up yields the allocator's block unit, so the expectations follow the
// platform's alignment.
constexpr std::size_t kAlign = RAPIDJSON_ALIGN(1);
constexpr std::size_t kFirst = tools::limits::json_first_chunk_capacity;
constexpr std::size_t kRegular = tools::limits::json_chunk_capacity;

// Hands over the captured texts and checks that each was logged as an error. Taking them empties
// the capture, so the next call sees just what was logged in between; several tests rely on this
// to check one step at a time.
std::vector<std::string> texts(test::syslog_capture& sys) {
    std::vector<std::string> out;
    for (auto& r : sys.take()) {
        EXPECT_EQ(r.priority, LOG_ERR) << r.text;
        out.push_back(r.text);
    }
    return out;
}

// SetStringRaw and UpdateString both give this text when they cut a string.
const std::string kTooSmall = "rapidjson: SetStringRaw: fixed string too small\n";

// Uses the stored length rather than the terminator, so a wrong length shows up in the comparison.
std::string str(const PoolValue& v) { return std::string(v.GetString(), v.GetStringLength()); }
// Room in bytes including the terminator; 0 for a value that is not a fixed-length string, such as
// a reference.
SizeType cap(const PoolValue& v) { return ConstValueRef{v}.FixedCapacity(); }

PoolDocument parsed(const char* text, int id = 0x1) {
    PoolDocument d(id);
    d.Parse(text);
    // EXPECT rather than ASSERT, because a fatal gtest assertion can be used only in a function
    // returning void.
    EXPECT_FALSE(d.HasParseError()) << text;
    return d;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Allocator

TEST(JsonAllocator, BlocksAreRoundedAndZeroUsesNothing) {
    PoolAllocator a;
    char* p1 = static_cast<char*>(a.Malloc(1));
    char* p2 = static_cast<char*>(a.Malloc(4));
    char* p3 = static_cast<char*>(a.Malloc(0));
    char* p4 = static_cast<char*>(a.Malloc(kAlign));
    EXPECT_EQ(p2 - p1, std::ptrdiff_t(kAlign));
    EXPECT_EQ(p3 - p2, std::ptrdiff_t(kAlign));
    EXPECT_EQ(p4, p3);  // Malloc(0) is the current position
    // The requests of 1, 4 and kAlign bytes each take one unit and Malloc(0) takes none, which
    // makes three.
    EXPECT_EQ(a.Size(), 3 * kAlign);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p1) % kAlign, 0u);
    EXPECT_EQ(a.Capacity(), kFirst);
}

TEST(JsonAllocator, OversizedRequestGetsAChunkOfItsOwnSize) {
    PoolAllocator a;
    a.Malloc(16);
    // The statistics are static and shared by the allocators of the process, so tests compare
    // against a value read beforehand instead of an absolute number.
    std::int64_t before = PoolAllocator::s_lMemoryAllocated;
    char* big = static_cast<char*>(a.Malloc(70000));
    // 70000 is a multiple of 8 and of 16, so rounding adds nothing, and the counter shows no
    // bookkeeping bytes for the chunk.
    EXPECT_EQ(PoolAllocator::s_lMemoryAllocated - before, 70000);
    EXPECT_EQ(PoolAllocator::s_lLastAddChunkMemoryAllocated.load(), PoolAllocator::s_lMemoryAllocated.load());
    EXPECT_EQ(a.Capacity(), kFirst + 70000u);
    // The big chunk is full: the next block needs a new chunk (as large as the document
    // allows), the old head's remainder is not used again.
    char* next = static_cast<char*>(a.Malloc(8));
    EXPECT_NE(next, big + 70000);
    // Three chunks add up here: the first one, the one made to measure and a regular one for the
    // last 8 bytes.
    EXPECT_EQ(a.Capacity(), kFirst + 70000u + kRegular);
}

TEST(JsonAllocator, ChunksAreSizedToTheirDocument) {
    // A small document holds one small chunk, not a regular one.
    PoolDocument small = parsed(R"({"id":1,"name":"a"})");
    EXPECT_EQ(small.GetAllocator().Capacity(), kFirst);
    // A growing one doubles its room up to regular chunks: never more than one regular
    // chunk beyond what it uses, and few chunks.
    PoolAllocator big;
    // Together 64 * 8192 = 524288 bytes, many times the first chunk, so that the growth steps are
    // run through.
    const std::size_t block = 64, blocks = 8192;
    for (std::size_t i = 0; i < blocks; ++i) big.Malloc(block);
    EXPECT_GE(big.Capacity(), blocks * block);
    // Upper bound on waste: at most one regular chunk may be held beyond the bytes in use.
    EXPECT_LE(big.Capacity(), blocks * block + kRegular);
    EXPECT_EQ(big.Size(), blocks * block);
    // A fixed capacity is kept.
    PoolAllocator fixed(std::size_t(4096));
    // The cast to std::size_t on the constructor argument matters: a plain int is taken as an
    // allocator id elsewhere in these tests, not as a capacity.
    fixed.Malloc(8);
    EXPECT_EQ(fixed.Capacity(), 4096u);
}

TEST(JsonAllocator, ReallocGrowsOnlyTheLastBlockInPlace) {
    PoolAllocator a;
    char* first = static_cast<char*>(a.Malloc(8));
    std::memcpy(first, "abcdefg", 8);
    // Growing from 8 to 12 bytes rounds up to 16, which is the size expected next; the pointer
    // stays because nothing was allocated after this block.
    EXPECT_EQ(a.Realloc(first, 8, 12), first);  // last block grows in place
    EXPECT_EQ(a.Size(), 16u);
    EXPECT_EQ(a.Realloc(first, 12, 4), first);  // never shrinks
    // This allocation ends the first block's place as the last one, so the next Realloc has to
    // copy.
    char* second = static_cast<char*>(a.Malloc(8));
    // The caller passes the old size, here 8, and that covers the seven letters and their
    // terminator.
    char* moved = static_cast<char*>(a.Realloc(first, 8, 24));  // not the last: copied
    EXPECT_NE(moved, first);
    EXPECT_NE(moved, second);
    EXPECT_STREQ(moved, "abcdefg");
    EXPECT_STREQ(first, "abcdefg");  // the old block stays
    // Without an original block, Realloc acts as a plain allocation.
    EXPECT_NE(a.Realloc(nullptr, 0, 8), nullptr);
}

TEST(JsonAllocator, StatisticsReturnToWhereTheyWere) {
    // Counts are read before the inner block so that other live allocators, such as the static
    // one, do not disturb the comparison.
    std::int64_t n = PoolAllocator::s_lNumberOfAllocator;
    std::int64_t m = PoolAllocator::s_lMemoryAllocated;
    {
        PoolAllocator a(0x10);
        EXPECT_EQ(PoolAllocator::s_lNumberOfAllocator, n + 1);
        PoolAllocator b;
        b.Malloc(100000);
        EXPECT_EQ(PoolAllocator::s_lNumberOfAllocator, n + 2);
        // Allocator a never calls Malloc and still counts kFirst, since construction already takes
        // the first chunk. Allocator b adds kFirst plus a chunk of 100000, hence twice kFirst plus
        // 100000.
        EXPECT_EQ(PoolAllocator::s_lMemoryAllocated, std::int64_t(m + 2 * kFirst + 100000));
    }
    EXPECT_EQ(PoolAllocator::s_lNumberOfAllocator, n);
    EXPECT_EQ(PoolAllocator::s_lMemoryAllocated, m);
    // The last-clear figure holds the total left after the latest release, which equals the
    // starting value once both allocators are gone.
    EXPECT_EQ(PoolAllocator::s_lLastClearMemoryAllocated, m);
    EXPECT_EQ(g_static_allocator.m_iAllocatorId, 0x77);
}

TEST(JsonAllocator, LogSwitchWritesLifeCycleLines) {
    test::syslog_capture sys;
    // The switch is static and affects each allocator in the process. It is turned off again
    // before the first ASSERT, because a failed ASSERT leaves the test at once and would keep
    // logging on for later tests.
    PoolAllocator::s_bRapidjSonStatLogEnabled = true;
    std::int64_t n = PoolAllocator::s_lNumberOfAllocator;
    std::int64_t m = PoolAllocator::s_lMemoryAllocated;
    { PoolAllocator a; }
    PoolAllocator::s_bRapidjSonStatLogEnabled = false;
    auto lines = texts(sys);
    // One line each for constructor, first chunk, clear and destructor. The totals are those after
    // the step: n + 1 once constructed, m again once cleared, n once destroyed. An allocator made
    // without an id prints 0xffffffff.
    ASSERT_EQ(lines.size(), 4u);
    auto num = [](std::int64_t v) { return std::to_string(v); };
    EXPECT_EQ(lines[0], "[0xffffffff] rapidJson: MemoryPoolAllocator ctor: " + num(n + 1) + "\n");
    EXPECT_EQ(lines[1], "[0xffffffff] rapidJson: MemoryPoolAllocator: AddChunk: memory: " + num(m + kFirst) + "\n");
    EXPECT_EQ(lines[2], "[0xffffffff] rapidJson: MemoryPoolAllocator: clear(" + num(kFirst) + "): memory: " + num(m) + "\n");
    EXPECT_EQ(lines[3], "[0xffffffff] rapidJson: MemoryPoolAllocator dtor: " + num(n) + "\n");
}

TEST(JsonAllocator, ProhibitedModeReportsAndStillAllocates) {
    PoolAllocator a(0x5);
    char* last = static_cast<char*>(a.Malloc(8));
    // Set after the first Malloc, so that the block used for the in-place growth exists without a
    // report.
    a.m_bAllocationProhibited = true;
    test::syslog_capture sys;
    EXPECT_EQ(a.Realloc(last, 8, 16), last);  // in place: silent
    EXPECT_TRUE(texts(sys).empty());
    void* p = a.Malloc(3);
    // Prohibition is a diagnostic and not a refusal: the caller still gets usable memory.
    EXPECT_NE(p, nullptr);
    auto lines = texts(sys);
    ASSERT_EQ(lines.size(), 2u);
    // The size reported is the 3 bytes asked for, before rounding.
    EXPECT_EQ(lines[0], "rapidJson: Malloc: allocation prohibited, size = 3\n");
    // Only the beginning is compared, since the figures that follow depend on how many allocators
    // are alive.
    EXPECT_EQ(lines[1].rfind("rapidJson: MemoryPoolAllocator: number of allocator: ", 0), 0u) << lines[1];
    // The 3-byte block now lies behind this one, so growth to 64 cannot happen in place and goes
    // through Malloc with its two lines.
    a.Realloc(last, 16, 64);  // must move: reported through Malloc
    EXPECT_EQ(texts(sys).size(), 2u);
}

TEST(JsonAllocator, UserBufferIsTheFirstChunk) {
    alignas(8) static char buffer[1024];
    std::int64_t m = PoolAllocator::s_lMemoryAllocated;
    {
        PoolAllocator a(buffer, sizeof buffer);
        char* p = static_cast<char*>(a.Malloc(16));
        // The first block lies strictly after the buffer's start, because the allocator keeps its
        // chunk bookkeeping in front. A caller therefore has less room than the buffer's size.
        EXPECT_TRUE(p > buffer && p < buffer + sizeof buffer);
        // Memory supplied by the caller is left out of the statistics; just the heap chunk below
        // is counted.
        EXPECT_EQ(PoolAllocator::s_lMemoryAllocated, m);
        a.Malloc(3000);  // beyond the buffer: from the heap
        // 3000 is a multiple of 8, so with 8-byte alignment the chunk is exactly as large as the
        // request.
        EXPECT_EQ(PoolAllocator::s_lMemoryAllocated, std::int64_t(m + 3000));
    }
    // Destruction takes back the 3000 heap bytes and nothing for the buffer, otherwise the total
    // would end below its start.
    EXPECT_EQ(PoolAllocator::s_lMemoryAllocated, m);
}

TEST(JsonAllocator, DocumentGivenAnAllocatorLeavesIt) {
    PoolAllocator a(0x9);
    {
        // Passing a pointer lends the allocator to the document. The inner scope destroys the
        // document first, so the Malloc afterwards checks that its destructor did not free the
        // borrowed pool.
        PoolDocument d(&a);
        d.Parse("{\"a\":\"some text\"}");
        ASSERT_FALSE(d.HasParseError());
    }
    EXPECT_NE(a.Malloc(8), nullptr);  // still alive (ASan would object otherwise)
    // Given an id instead, the document makes its own allocator and passes the id on to it.
    PoolDocument owner(0x4000001);
    EXPECT_EQ(owner.GetAllocator().m_iAllocatorId, 0x4000001);
}

// ---------------------------------------------------------------------------------------
// Reports and assertions

TEST(JsonReport, GoesToSyslogAndInRedToStandardOutput) {
    test::syslog_capture sys;
    testing::internal::CaptureStdout();
    rapidjson::JsonErrorReport("rapidJson: member %s not found; please fix it!\n", "x");
    // Flushed before the capture is read, because text still in the stdio buffer would otherwise
    // be missing from it.
    std::fflush(stdout);
    // The escape sequences switch to red and bold, and the reset comes after the message's own
    // newline. The system-log copy carries none of them.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\x1b[31m\x1b[1mrapidJson: member x not found; please fix it!\n\x1b[0m");
    auto lines = texts(sys);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "rapidJson: member x not found; please fix it!\n");
    // The system-log copy is cut at 512 bytes, standard output is not.
    std::string longer(600, 'y');
    testing::internal::CaptureStdout();
    rapidjson::JsonErrorReport("%s", longer.c_str());
    std::fflush(stdout);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(longer), std::string::npos);
    // A 512-byte buffer holds 511 characters and the terminator, so 600 letters arrive as 511.
    EXPECT_EQ(texts(sys).at(0).size(), 511u);
}

TEST(JsonReport, BrokenLibraryPreconditionIsReportedNotFatal) {
    test::syslog_capture sys;
    PoolValue v;
    // Reading an int from a null value breaks a RapidJSON precondition. The assertion is turned
    // into a log line and the call carries on, returning 0 from the empty value instead of
    // aborting the process.
    EXPECT_EQ(v.GetInt(), 0);
    auto lines = texts(sys);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("rapidjson: assertion failed: ", 0), 0u) << lines[0];
}

// ---------------------------------------------------------------------------------------
// Fixed-length strings

TEST(JsonFixedString, SetStringRawCases) {
    // The capacity column includes the terminator, so a max_length of 7 expects 8. Rows without a
    // held text expect a null value and one report.
    struct Case {
        const char* name;
        const char* text;
        SizeType max_length;
        bool with_allocator;
        SizeType capacity;      // 0: value stays null
        const char* held;
        std::vector<std::string> reports;
    };
    // Compared as a prefix, because a pointer follows whose printed form varies from run to run.
    const std::string missing1 = "rapidjson: SetStringRaw(x): error: allocator(";
    // With max_length 7 the ten digits are cut to "0123456" and reported, while seven digits fit
    // silently. An empty text needs no max_length and still gets one byte; a text of one character
    // with max_length 0 is an error. The "*" entries are placeholders that are not compared.
    const Case cases[] = {
        {"cut", "0123456789", 7, true, 8, "0123456", {kTooSmall}},
        {"exact room", "0123456", 7, true, 8, "0123456", {}},
        {"empty, max 0", "", 0, true, 1, "", {}},
        {"default max", "abcd", ValueRef::kTextLength, true, 5, "abcd", {}},
        {"short text, roomy buffer", "ab", 20, true, 21, "ab", {}},
        {"one char, max 0", "x", 0, true, 0, nullptr, {"*"}},
        {"no allocator", "x", 5, false, 0, nullptr, {"*"}},
    };
    for (const auto& c : cases) {
        PoolAllocator a;
        PoolValue v;
        test::syslog_capture sys;
        // The value starts as null, so there is no earlier buffer and both the allocator and the
        // length count. With kTextLength the text's own length becomes the maximum: "abcd" gets 5
        // bytes.
        ValueRef{v}.SetStringRaw(c.text, SizeType(std::strlen(c.text)), c.with_allocator ? &a : nullptr, c.max_length);
        auto lines = texts(sys);
        EXPECT_EQ(ValueRef{v}.FixedCapacity(), c.capacity) << c.name;
        if (c.held) {
            EXPECT_EQ(str(v), c.held) << c.name;
            EXPECT_EQ(lines, c.reports) << c.name;
        } else {
            EXPECT_TRUE(v.IsNull()) << c.name;
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_EQ(lines[0].rfind(missing1, 0), 0u) << lines[0];
        }
    }
}

TEST(JsonFixedString, MissingAllocatorReportNamesAllocatorAndLength) {
    test::syslog_capture sys;
    PoolValue v;
    ValueRef{v}.SetStringRaw("abc", 3, nullptr, 0);
    char expected[200];
    // How %p prints a null pointer differs between C libraries, so the expected text is made with
    // the same format at run time.
    std::snprintf(expected, sizeof expected,
                  "rapidjson: SetStringRaw(abc): error: allocator(%p) missing or max_length(0) == 0\n",
                  static_cast<void*>(nullptr));
    EXPECT_EQ(texts(sys), std::vector<std::string>{expected});
}

TEST(JsonFixedString, ExistingBufferIsReusedWithoutAllocator) {
    PoolAllocator a;
    PoolValue v;
    ValueRef r(v);
    r.SetStringRaw("seven77", 7, &a, 7);
    const char* buffer = v.GetString();
    std::size_t used = a.Size();
    // The same arguments fail on a null value. Here the buffer from the first call is reused, so
    // neither an allocator nor a length is needed.
    r.SetStringRaw("abc", 3, nullptr, 0);
    EXPECT_EQ(v.GetString(), buffer);
    EXPECT_EQ(str(v), "abc");
    // The capacity stays 8 although the text now has 3 letters; it describes the buffer and not
    // its content.
    EXPECT_EQ(r.FixedCapacity(), 8u);
    EXPECT_EQ(a.Size(), used);
    r.SetStringRaw(rapidjson::StringRef("0123456789"), &a, 100);  // max_length ignored
    // The buffer still has 8 bytes, so the ten digits are cut to seven even though 100 was passed.
    EXPECT_EQ(str(v), "0123456");
}

TEST(JsonFixedString, EveryCreationPathGivesFixedStrings) {
    PoolAllocator a;
    PoolValue four = rapidjson::FixedString("abcd", a);
    EXPECT_EQ(cap(four), 5u);
    PoolValue empty = rapidjson::FixedString("", a);
    EXPECT_EQ(cap(empty), 1u);
    EXPECT_EQ(str(empty), "");

    // Parsing: short strings (which the library would keep inside the value) too.
    PoolDocument d = parsed("{\"k\":\"abc\",\"long key with more text\":[\"\",\"x\",\"fifteen chars..\"]}");
    ConstValueRef root(d);
    // Three letters plus terminator. A zero here would mean that the string was stored the
    // library's own way and could not be updated in place.
    EXPECT_EQ(root["k"].FixedCapacity(), 4u);
    const PoolValue& arr = root["long key with more text"];
    EXPECT_EQ(cap(arr[0]), 1u);
    EXPECT_EQ(cap(arr[1]), 2u);
    EXPECT_EQ(cap(arr[2]), 16u);
    // Member names get buffers as well, each exactly one byte longer than its text.
    for (auto m = d.MemberBegin(); m != d.MemberEnd(); ++m) EXPECT_EQ(cap(m->name), m->name.GetStringLength() + 1);

    // Get-or-create plus SetStringRaw with only a text.
    PoolValue o;
    // Without a fourth argument the room follows the text, so "hello" gets 6 bytes.
    ValueRef{o}("n", a).SetStringRaw("hello", 5, &a);
    EXPECT_EQ(ValueRef{o}["n"].FixedCapacity(), 6u);
}

TEST(JsonFixedString, CopyFromGivesCopiesTheirOwnCapacity) {
    // Static storage, because AddMemberRef keeps the pointers and the copies below go on pointing
    // at the same characters.
    static const char kRefName[] = "ref";
    static const char kRefText[] = "referenced";
    PoolDocument src = parsed("{\"name\":\"value\"}");
    ValueRef{src}.AddMemberRef(kRefName, kRefText, src.GetAllocator());

    PoolDocument dst(0x2);
    // The length 16 applies to each copied string: "name" and "value" both end up with 16 + 1
    // bytes, leaving room for longer updates.
    ValueRef{dst}.CopyFrom(src, dst.GetAllocator(), 16);
    ASSERT_TRUE(dst.IsObject());
    ASSERT_EQ(dst.MemberCount(), 2u);
    const auto& first = *dst.MemberBegin();
    EXPECT_EQ(cap(first.name), 17u);
    EXPECT_EQ(cap(first.value), 17u);
    EXPECT_EQ(str(first.value), "value");
    // A different address shows that the copy owns its text and does not share the source's
    // buffer.
    EXPECT_NE(first.value.GetString(), src.MemberBegin()->value.GetString());
    const auto& second = *(dst.MemberBegin() + 1);
    EXPECT_EQ(second.name.GetString(), kRefName);  // references stay references to the same text
    EXPECT_EQ(second.value.GetString(), kRefText);
    EXPECT_EQ(cap(second.value), 0u);

    PoolValue own;
    // Without a length the copies are sized to their own text, so "value" has 5 + 1 bytes.
    ValueRef{own}.CopyFrom(src, dst.GetAllocator());
    EXPECT_EQ(ValueRef{own}["name"].FixedCapacity(), 6u);
    EXPECT_EQ(ValueRef{own}.ToString(), "{\"name\":\"value\",\"ref\":\"referenced\"}");

    // A copy of a value into itself, and of a scalar.
    ValueRef{own}.CopyFrom(own, dst.GetAllocator());
    // Copying a value onto itself must leave it intact, so the old content may not be dropped
    // before it has been read.
    EXPECT_EQ(ValueRef{own}.ToString(), "{\"name\":\"value\",\"ref\":\"referenced\"}");
    PoolValue n(42);
    ValueRef{own}.CopyFrom(n, dst.GetAllocator());
    EXPECT_EQ(own.GetInt(), 42);
}

TEST(JsonFixedString, ProhibitedModeEffects) {
    PoolDocument d(0x101010);
    PoolAllocator& a = d.GetAllocator();
    PoolDocument src = parsed("[1,\"two\"]");
    ValueRef root(d);
    // Gives the root its 5-byte buffer before allocation is prohibited; the later in-place update
    // depends on it.
    root.SetStringRaw("keep", 4, &a);
    a.m_bAllocationProhibited = true;
    test::syslog_capture sys;

    // CopyFrom refuses as a whole: one report, and the target keeps its old text instead of being
    // left half copied.
    root.CopyFrom(src, a);
    EXPECT_EQ(texts(sys), std::vector<std::string>{"rapidJson: CopyFrom Allocation is prohibited from this allocator\n"});
    EXPECT_EQ(str(d), "keep");

    PoolValue target;
    // SetString refuses too and the target stays null, unlike SetStringRaw below, which reports
    // and then stores the text.
    ValueRef{target}.SetString("new", 3, a);
    EXPECT_EQ(texts(sys), std::vector<std::string>{"rapidJson: SetString(new): Allocation is Prohibited\n"});
    EXPECT_TRUE(target.IsNull());

    ValueRef{target}.SetStringRaw("new", 3, &a);
    auto lines = texts(sys);
    // One line from SetStringRaw itself and two from Malloc. The size is 4: three letters and the
    // terminator.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "rapidjson: SetStringRaw(new): error: allocation prohibited\n");
    EXPECT_EQ(lines[1], "rapidJson: Malloc: allocation prohibited, size = 4\n");
    EXPECT_EQ(str(target), "new");

    // In-place rewrites need nothing and stay silent.
    root.UpdateString("kept");
    // "old" fits the 4 bytes taken for "new", and so does the merged "two". Neither touches the
    // allocator, hence no report.
    ValueRef{target}.SetStringRaw("old", 3, &a);
    ValueRef::UpdateFrom_Parser(src[1], target);
    EXPECT_TRUE(texts(sys).empty());
    EXPECT_EQ(str(d), "kept");
    EXPECT_EQ(str(target), "two");

    // Appends still grow the document, reported by the allocator.
    PoolValue& obj = root("members", a);  // the root becomes an object: a new member list
    EXPECT_TRUE(obj.IsNull());
    // The new member list has to come from the pool, so the prohibition is reported, but the
    // member exists all the same.
    EXPECT_FALSE(texts(sys).empty());
}

TEST(JsonFixedString, SurvivesParseUpdateAndWriteInPlace) {
    PoolDocument d = parsed("{\"identity\":{\"name\":\"device-one\"},\"n\":1}");
    PoolAllocator& a = d.GetAllocator();
    // The handle refers to the value inside the document, so updates through it show when the
    // document is written out.
    ValueRef name = ValueRef{d}["identity"]["name"];
    const char* buffer = name->GetString();
    std::size_t used = a.Size();
    name.UpdateString("dev-2");
    EXPECT_EQ(ValueRef{d}.ToString(), "{\"identity\":{\"name\":\"dev-2\"},\"n\":1}");
    EXPECT_EQ(name->GetString(), buffer);
    // "device-one" has 10 letters, giving 11 bytes; the shorter "dev-2" does not reduce that.
    EXPECT_EQ(name.FixedCapacity(), 11u);
    EXPECT_EQ(a.Size(), used);

    // Moving the value record keeps its capacity; the library's own setters end it.
    PoolValue moved(std::move(name.get()));
    // The capacity travels with the value record, while the text buffer itself stays where it was.
    EXPECT_EQ(cap(moved), 11u);
    EXPECT_EQ(moved.GetString(), buffer);
    // This record held a 64-bit number before it became a library string. Its capacity must read
    // 0, whatever bits the number left behind.
    PoolValue reused(std::int64_t(0x7fffffff00000000));
    reused.SetString("a text of twenty chars", 22, a);
    EXPECT_EQ(cap(reused), 0u);
    // With capacity 0 the update has no known room to write into, so the text stays as it was.
    ValueRef{reused}.UpdateString("x");
    EXPECT_EQ(str(reused), "a text of twenty chars");
}

TEST(JsonFixedString, UpdateStringCases) {
    PoolDocument d = parsed("[\"abc\",\"abcdef\"]");
    ValueRef abc(d[0]);
    test::syslog_capture sys;
    abc.UpdateString("abcd");
    // The cut result equals the old text, so the report is what proves that the update ran.
    EXPECT_EQ(str(d[0]), "abc");
    EXPECT_EQ(texts(sys), std::vector<std::string>{kTooSmall});
    abc.UpdateString("xy");
    EXPECT_EQ(str(d[0]), "xy");
    // Growing back from two letters to three is silent, because the limit is the 4-byte buffer and
    // not the current length.
    abc.UpdateString("abc");
    EXPECT_EQ(str(d[0]), "abc");
    abc.UpdateString(std::string());
    EXPECT_EQ(str(d[0]), "");
    EXPECT_TRUE(texts(sys).empty());

    // Source and target may overlap.
    ValueRef six(d[1]);
    // The source points into the target's own buffer: three letters from offset 2 of "abcdef" are
    // "cde". Copying has to allow for overlap.
    six.UpdateString(d[1].GetString() + 2, 3);
    EXPECT_EQ(str(d[1]), "cde");

    // Anything but a fixed-length string is reported and left alone.
    PoolValue ref(rapidjson::StringRef("const"));
    ValueRef{ref}.UpdateString("other");
    EXPECT_EQ(texts(sys),
              std::vector<std::string>{"rapidjson::UpdateString: (other) not a string or fixed length(0) is null\n"});
    EXPECT_EQ(str(ref), "const");
    PoolValue number(5);
    // A number has no buffer either, so it gets one report and keeps its value.
    ValueRef{number}.UpdateString("7", 1);
    EXPECT_EQ(texts(sys).size(), 1u);
    EXPECT_EQ(number.GetInt(), 5);
}

// ---------------------------------------------------------------------------------------
// Access extensions

TEST(JsonAccess, GetOrCreateByName) {
    PoolAllocator a;
    PoolValue v(5);
    test::syslog_capture sys;
    // Applied to a number, the call turns the value into an empty object first and then appends
    // "a" with a null value.
    ValueRef m = ValueRef{v}("a", a);
    EXPECT_TRUE(v.IsObject());
    EXPECT_EQ(v.MemberCount(), 1u);
    EXPECT_TRUE(m->IsNull());
    // The handle leads to the stored value and not to a copy, which is why SetInt below changes
    // the object.
    EXPECT_EQ(&m.get(), &v.MemberBegin()->value);
    m->SetInt(3);
    // Lookup compares bytes and not pointers; otherwise this name would add a second member.
    std::string name = "a";  // same bytes, another pointer
    EXPECT_EQ(ValueRef{v}(name.c_str(), a)->GetInt(), 3);
    EXPECT_EQ(v.MemberCount(), 1u);
    EXPECT_TRUE(texts(sys).empty());  // replacing the number is silent

    // The name is kept by reference.
    static const char kName[] = "ref";
    // The pool does not copy the name, so it must outlive the object. A static array or a literal
    // does.
    ValueRef{v}(kName, a);
    EXPECT_EQ((v.MemberEnd() - 1)->name.GetString(), kName);
}

TEST(JsonAccess, GetOrCreateByIndex) {
    PoolAllocator a;
    PoolValue v;
    // Index 3 on a null value makes an array of four elements, with nulls filling the first three
    // places.
    ValueRef{v}(3u, a)->SetInt(9);
    ASSERT_TRUE(v.IsArray());
    EXPECT_EQ(v.Size(), 4u);
    EXPECT_EQ(v.Capacity(), 16u);
    EXPECT_TRUE(v[0].IsNull() && v[1].IsNull() && v[2].IsNull());
    EXPECT_EQ(ValueRef{v}(3, a)->GetInt(), 9);
    ValueRef{v}(15u, a);
    EXPECT_EQ(v.Capacity(), 16u);
    // Index 20 needs 21 places, so the room doubles from 16 to 32. Index 100 later needs 101 and
    // goes over 64 to 128.
    ValueRef{v}(20u, a);
    EXPECT_EQ(v.Size(), 21u);
    EXPECT_EQ(v.Capacity(), 32u);
    ValueRef{v}(100u, a);
    EXPECT_EQ(v.Capacity(), 128u);

    test::syslog_capture sys;
    // A negative index gives the missing value and one report, and the array does not grow.
    EXPECT_TRUE(ValueRef{v}(-1, a).IsMissing());
    EXPECT_EQ(texts(sys).size(), 1u);
    EXPECT_EQ(v.Size(), 101u);
}

TEST(JsonAccess, MemberListStartsAtSixteenAndDoublesInPlace) {
    PoolAllocator a;
    PoolValue v(rapidjson::kObjectType);
    static const char* const names[] = {"n0", "n1", "n2",  "n3",  "n4",  "n5",  "n6",  "n7", "n8",
                                        "n9", "nA", "nB", "nC", "nD", "nE", "nF", "nG"};
    std::size_t before = a.Size();
    // The first append reserves sixteen members at once, and the measured bytes show that the name
    // and the number take nothing from the pool.
    ValueRef{v}.AddMemberRef(names[0], 0, a);
    EXPECT_EQ(a.Size() - before, 16 * sizeof(rapidjson::PoolMember));
    const rapidjson::PoolMember* list = &*v.MemberBegin();
    // Brings the object to 17 members, one more than the first reservation, which forces a single
    // doubling.
    for (int i = 1; i < 17; ++i) ValueRef{v}(names[i], a);
    EXPECT_EQ(v.MemberCount(), 17u);
    // Staying in place depends on nothing being allocated after the list. With another block in
    // between the list would move, and references to its members would go stale.
    EXPECT_EQ(&*v.MemberBegin(), list);  // grown in place: the list is the latest block
    EXPECT_EQ(a.Size() - before, 32 * sizeof(rapidjson::PoolMember));

    PoolValue arr(rapidjson::kArrayType);
    for (int i = 0; i < 17; ++i) ValueRef{arr}.PushBackRef(names[i], a);
    EXPECT_EQ(arr.Capacity(), 32u);
    EXPECT_EQ(arr[16].GetString(), names[16]);
}

TEST(JsonAccess, AddMemberRefKinds) {
    PoolAllocator a;
    PoolValue v(rapidjson::kObjectType);
    static const char kText[] = "text by reference";
    PoolValue moved(7.5);
    // Each call returns the handle, so the calls can be chained. A character pointer is kept by
    // reference, while a std::string is copied into a fixed-length buffer.
    ValueRef{v}
        .AddMemberRef("s", kText, a)
        .AddMemberRef("v", moved, a)
        .AddMemberRef("str", std::string("abcd"), a)
        .AddMemberRef("i", -3, a)
        .AddMemberRef("u", 4000000000u, a)
        .AddMemberRef("b", true, a)
        .AddMemberRef("x", 1, a)
        .AddMemberRef("x", 2, a);
    // A value passed in is moved, not copied, so the caller's variable is null afterwards.
    EXPECT_TRUE(moved.IsNull());
    EXPECT_EQ(v["s"].GetString(), kText);
    EXPECT_EQ(cap(v["s"]), 0u);
    EXPECT_EQ(v["v"].GetDouble(), 7.5);
    EXPECT_EQ(cap(v["str"]), 5u);
    EXPECT_EQ(v["i"].GetInt(), -3);
    EXPECT_EQ(v["u"].GetUint(), 4000000000u);
    EXPECT_TRUE(v["b"].IsTrue());
    // AddMemberRef does not look for an existing name: both "x" members count, and a lookup
    // returns the earlier one.
    EXPECT_EQ(v.MemberCount(), 8u);
    EXPECT_EQ(ValueRef{v}["x"]->GetInt(), 1);  // the first of two
    EXPECT_EQ(ValueRef{v}.ToString(),
              "{\"s\":\"text by reference\",\"v\":7.5,\"str\":\"abcd\",\"i\":-3,\"u\":4000000000,\"b\":true,"
              "\"x\":1,\"x\":2}");

    // On anything but an object (or array for PushBackRef): reported, unchanged.
    test::syslog_capture sys;
    PoolValue s(rapidjson::StringRef("plain"));
    // A failed append still returns the handle, so the chain runs on and each call reports for
    // itself.
    ValueRef{s}.AddMemberRef("k", 1, a).PushBackRef("t", a);
    EXPECT_EQ(texts(sys), (std::vector<std::string>{"rapidjson: AddMemberRef(k): not an object\n",
                                                    "rapidjson: PushBackRef(t): not an array\n"}));
    EXPECT_EQ(str(s), "plain");
}

TEST(JsonAccess, MissingMemberReadsAsSharedNull) {
    PoolDocument d = parsed("{\"a\":{\"b\":1},\"s\":\"x\"}");
    test::syslog_capture sys;
    // The lookup reports at once; the handle remembers that it is missing and can still be read
    // like a null.
    ValueRef missing = ValueRef{d}["x"];
    EXPECT_TRUE(missing.IsMissing());
    EXPECT_EQ(texts(sys), std::vector<std::string>{"rapidJson: member x not found; please fix it!\n"});
    // A string has no members, so the lookup reports the name and does not break a library
    // precondition.
    ValueRef{d}["s"]["deeper"];  // not an object: no members
    EXPECT_EQ(texts(sys), std::vector<std::string>{"rapidJson: member deeper not found; please fix it!\n"});
    ConstValueRef{d}["a"]["c"];
    EXPECT_EQ(texts(sys), std::vector<std::string>{"rapidJson: member c not found; please fix it!\n"});

    const PoolValue& null = ConstValueRef::NullValue();
    EXPECT_TRUE(null.IsNull());
    EXPECT_STREQ(null.GetString(), "");
    EXPECT_EQ(null.GetStringLength(), 0u);
    EXPECT_EQ(null.GetInt(), 0);
    EXPECT_EQ(null.GetUint64(), 0u);
    EXPECT_EQ(null.GetDouble(), 0.0);
    EXPECT_FALSE(missing.GetBool());
    EXPECT_EQ(missing.ToString(), "null");
    // Discards whatever the reads above have logged, so that the next count covers just the
    // writes.
    texts(sys);

    // Writes through a missing member's handle never reach the shared value.
    PoolAllocator& a = d.GetAllocator();
    missing("k", a);
    missing(2u, a);
    missing.AddMemberRef("k", 1, a);
    missing.SetStringRaw("t", 1, &a);
    missing.CopyFrom(d, a);
    // Five refused writes, one report each, even though the document's allocator was passed to
    // them.
    EXPECT_EQ(texts(sys).size(), 5u);
    // Writes through the raw value bypass the handle's checks, so they cannot be refused. The
    // checks after them show that the shared null keeps its type and its empty text.
    missing->SetInt(12);
    missing.get().SetObject();
    EXPECT_TRUE(null.IsNull());
    EXPECT_STREQ(null.GetString(), "");
    EXPECT_TRUE(ValueRef{d}["nothing"]->IsNull());
    ConstValueRef read_only = ValueRef{d}["a"];
    EXPECT_EQ(read_only["b"]->GetInt(), 1);
    // None of the writes above went into the document either.
    EXPECT_EQ(ValueRef{d}.ToString(), "{\"a\":{\"b\":1},\"s\":\"x\"}");
}

TEST(JsonAccess, MemberNameMatchNeedsEqualBytes) {
    PoolAllocator a;
    PoolValue v;
    ValueRef{v}("ab", a);
    test::syslog_capture sys;
    // "a" is a prefix of "ab" and "abc" extends it. Both must miss, so the length takes part in
    // the comparison.
    EXPECT_TRUE(ValueRef{v}["a"].IsMissing());
    EXPECT_TRUE(ValueRef{v}["abc"].IsMissing());
    EXPECT_FALSE(ValueRef{v}[std::string("ab")].IsMissing());
    PoolValue key = rapidjson::FixedString("ab", a);
    // A string value works as a key as well, matched by its text.
    EXPECT_FALSE(ValueRef{v}[key].IsMissing());
    EXPECT_EQ(texts(sys).size(), 2u);
}

TEST(JsonAccess, GetBoolIsLenient) {
    struct Case {
        const char* json;
        bool expected;
    };
    // Numbers are true unless they equal zero, including 0.5 and the extremes of the 64-bit types.
    // Strings, null and containers are false, so even the text "true" does not count.
    const Case cases[] = {{"2", true},      {"0", false},        {"0.0", false},   {"-1", true},
                          {"0.5", true},    {"\"true\"", false}, {"null", false},  {"true", true},
                          {"false", false}, {"{}", false},       {"[1]", false},   {"18446744073709551615", true},
                          {"-9223372036854775808", true}};
    for (const auto& c : cases) {
        PoolDocument d = parsed(c.json);
        EXPECT_EQ(ValueRef{d}.GetBool(), c.expected) << c.json;
        EXPECT_EQ(ConstValueRef{d}.GetBool(), c.expected) << c.json;
    }
    PoolValue nan(std::nan(""));
    // NaN compares unequal to zero and therefore counts as true.
    EXPECT_TRUE(ValueRef{nan}.GetBool());
}

TEST(JsonAccess, ToStringIsCompact) {
    PoolAllocator a;
    PoolValue v;
    // The chain creates member "a", makes it an array of two and sets the second element. The
    // first stays null until the next line fills it.
    ValueRef{v}("a", a)(1u, a)->SetInt(2);
    ValueRef{v}["a"].get()[0].SetInt(1);
    EXPECT_EQ(ValueRef{v}.ToString(), "{\"a\":[1,2]}");
    PoolDocument d = parsed(" { \"k\" : [ 1 , \"t\\n\" , { } , [ ] , null , 1.5 ] } ");
    EXPECT_EQ(ValueRef{d}.ToString(), "{\"k\":[1,\"t\\n\",{},[],null,1.5]}");
}

// ---------------------------------------------------------------------------------------
// Merge

TEST(JsonMerge, Cases) {
    struct Case {
        const char* source;
        const char* target;
        const char* result;
        std::vector<std::string> reports;
    };
    // The target decides the shape. Members and elements it lacks are reported and not added, and
    // those the source lacks stay as they are. Null empties a string but turns an array into null,
    // a number replaces an object, and an object does not replace a number.
    const Case cases[] = {
        {"{\"a\":1,\"b\":\"xy\"}", "{\"a\":0,\"b\":\"zz\",\"c\":true}", "{\"a\":1,\"b\":\"xy\",\"c\":true}", {}},
        {"{\"d\":1}", "{\"a\":0}", "{\"a\":0}", {"rapidjson: UpdateFrom_Parser: member(d) not found in target\n"}},
        {"[1,2,3]", "[0,0]", "[1,2]", {"rapidjson: UpdateFrom_Parser: index(2) out of range\n"}},
        {"[1]", "[0,0]", "[1,0]", {}},
        {"null", "\"abc\"", "\"\"", {}},
        {"5", "\"abc\"", "\"abc\"", {"rapidjson: UpdateFrom_Parser: target(abc) is a string but source is not neither a null\n"}},
        {"\"s\"", "5", "5", {"rapidjson: UpdateFrom_Parser: source(s) is a string but target is not\n"}},
        {"5", "{\"a\":1}", "5", {}},
        {"{\"a\":1}", "5", "5", {}},
        {"[]", "[7]", "[7]", {}},
        {"[1]", "{\"a\":1}", "{\"a\":1}", {}},
        {"-2.5", "true", "-2.5", {}},
        {"null", "[1,2]", "null", {}},
        {"\"toolong\"", "\"abc\"", "\"too\"", {kTooSmall}},
        {"{\"o\":{\"p\":[{\"q\":\"new\"}]}}", "{\"o\":{\"p\":[{\"q\":\"old\",\"r\":1}]}}",
         "{\"o\":{\"p\":[{\"q\":\"new\",\"r\":1}]}}", {}},
    };
    for (const auto& c : cases) {
        PoolDocument source = parsed(c.source);
        PoolDocument target = parsed(c.target);
        PoolAllocator& a = target.GetAllocator();
        // Measured after parsing and compared after the merge: merging must not take a byte from
        // the target's pool.
        std::size_t used = a.Size();
        // The capture starts after both parses, so the list holds reports of the merge alone.
        test::syslog_capture sys;
        ValueRef::UpdateFrom_Parser(source, target);
        EXPECT_EQ(ValueRef{target}.ToString(), c.result) << c.source << " into " << c.target;
        EXPECT_EQ(texts(sys), c.reports) << c.source << " into " << c.target;
        EXPECT_EQ(a.Size(), used) << c.source << " into " << c.target;
    }
}

TEST(JsonMerge, StringsKeepTheirBuffers) {
    PoolDocument target = parsed("{\"b\":\"zz\",\"n\":\"abc\"}");
    PoolDocument source = parsed("{\"b\":\"xy\",\"n\":null}");
    const char* b = target["b"].GetString();
    const char* n = target["n"].GetString();
    ValueRef::UpdateFrom_Parser(source, target);
    EXPECT_EQ(target["b"].GetString(), b);
    // A null source clears the text but keeps the buffer, here still 3 + 1 bytes for later
    // updates.
    EXPECT_EQ(target["n"].GetString(), n);
    EXPECT_EQ(cap(target["n"]), 4u);
    // A reference string in the target is reported, not rewritten.
    PoolValue t(rapidjson::kObjectType);
    ValueRef{t}.AddMemberRef("b", "ref", target.GetAllocator());
    test::syslog_capture sys;
    // Reports follow the source's member order: "b" is found but is a reference without a buffer,
    // then "n" has no counterpart.
    ValueRef::UpdateFrom_Parser(source, t);
    EXPECT_EQ(texts(sys), (std::vector<std::string>{"rapidjson::UpdateString: (xy) not a string or fixed length(0) is null\n",
                                                     "rapidjson: UpdateFrom_Parser: member(n) not found in target\n"}));
}

// ---------------------------------------------------------------------------------------
// Parsing

TEST(JsonParse, ErrorsAndDepthLimit) {
    const unsigned max = tools::limits::json_max_depth;
    std::string ok(max, '[');
    ok += std::string(max, ']');
    PoolDocument d(0x3);
    d.Parse(ok);
    // The limit is inclusive: exactly max nested arrays parse and one more is an error.
    EXPECT_FALSE(d.HasParseError());
    std::string deep(max + 1, '[');
    deep += std::string(max + 1, ']');
    d.Parse(deep);
    EXPECT_TRUE(d.HasParseError());
    // Far deeper than the stack could take.
    std::string hostile(1000000, '[');
    d.Parse(hostile);
    EXPECT_TRUE(d.HasParseError());

    for (const char* bad : {"", "{", "{\"a\":1} x", "[1,]", "{'a':1}"}) {
        PoolDocument e(0x3);
        // A value set beforehand makes it visible that a failed parse leaves the document's
        // content alone.
        e.SetInt(4);
        e.Parse(bad);
        EXPECT_TRUE(e.HasParseError()) << bad;
        EXPECT_EQ(e.GetInt(), 4) << bad;  // unchanged on error
    }
    PoolDocument n(0x3);
    // Length 7 covers exactly the object; the letters after it are not read.
    n.Parse("{\"a\":1}xyz", 7);
    EXPECT_FALSE(n.HasParseError());
    EXPECT_EQ(ValueRef{n}.ToString(), "{\"a\":1}");
}

// A text with a length is the whole document: the stream's end is the length, not a NUL.
TEST(JsonParse, OnlyWhitespaceMayFollowTheValue) {
    using namespace std::string_literals;
    struct row {
        std::string text;
        bool accepted;
        std::size_t offset;  // of the refused byte
    } rows[] = {
        {R"({"a":1})", true, 0},
        {" \t\r\n{\"a\":1} \t\r\n", true, 0},
        {"{\"a\":1}\0"s, false, 7},
        {"{\"a\":1}\0{{{"s, false, 7},
        {"{\"a\":1} \0 "s, false, 8},
        {"{\"a\":1}{\"a\":2}", false, 7},
        {"{\"a\":1} x", false, 8},
        {"[1]]", false, 3},
        {"1 2", false, 2},
        {"\"x\"\v", false, 3},  // JSON whitespace is four characters only
    };
    for (const auto& r : rows) {
        PoolDocument d(0x3);
        d.SetInt(4);
        // The object takes bytes 0 to 6, so whatever follows directly is refused at offset 7. With
        // a blank in between the offset is 8.
        d.Parse(r.text.data(), r.text.size());
        EXPECT_EQ(!d.HasParseError(), r.accepted) << r.text;
        if (r.accepted) continue;
        EXPECT_EQ(d.GetParseError(), rapidjson::kParseErrorDocumentRootNotSingular) << r.text;
        EXPECT_EQ(d.GetErrorOffset(), r.offset) << r.text;
        EXPECT_EQ(d.GetInt(), 4) << r.text;  // unchanged on error
    }
    // The std::string form counts its length too.
    PoolDocument d(0x3);
    d.Parse("{\"a\":1}\0x"s);
    EXPECT_TRUE(d.HasParseError());
}

TEST(JsonParse, MemberNamedTwiceIsRefusedAndNamed) {
    struct row {
        const char* text;
        const char* path;  // "" : accepted
    } rows[] = {
        {R"({"path":"$","value":"dupA","value":"dupB"})", "$.value"},
        {R"({"path":"$","path":"$.x","value":1})", "$.path"},
        {R"({"value":{"io":1,"sampleRate":48000,"sampleRate":96000}})", "$.value.sampleRate"},
        {R"([{"a":1},{"b":1,"c":2,"b":3}])", "$[1].b"},
        // The first name seen twice, in the order of the second appearance.
        {R"({"x":1,"y":1,"z":1,"y":2,"x":2})", "$.y"},
        {R"({"a":{"b":1},"a":{"b":1}})", "$.a"},
        // Equal bytes, not equal prefixes or escapes of other text.
        {R"({"a":1,"a\u0000":2,"ab":3})", ""},
        {R"({"\u0061":1,"a":2})", "$.a"},
        {R"({"a":[{"b":1}],"c":{"d":{"b":2}}})", ""},
    };
    for (const auto& r : rows) {
        PoolDocument d(0x3);
        d.Parse(r.text, std::strlen(r.text));
        // Acceptance is derived from the path column: a row with a path must fail and one without
        // must parse.
        EXPECT_EQ(d.HasParseError(), *r.path != '\0') << r.text;
        EXPECT_EQ(d.m_sDuplicateMember, r.path) << r.text;
        EXPECT_EQ(rapidjson::DuplicateMemberPath(d), "") << r.text;  // a refused document is null
        // Kept when asked, for its values to be refused one by one.
        PoolDocument kept(0x3);
        // Set before parsing, this flag lets the repeated names through, and DuplicateMemberPath
        // then finds the same path in the finished document.
        kept.m_bKeepInvalidText = true;
        kept.Parse(r.text);
        EXPECT_FALSE(kept.HasParseError()) << r.text;
        EXPECT_EQ(rapidjson::DuplicateMemberPath(kept), r.path) << r.text;
    }
    // A long object is sorted, not compared pairwise; the repeated name is still found.
    std::string many = "{";
    // With 20000 members, comparing each pair would take about 200 million steps. The repeat of
    // "m7" comes last, far from its first appearance.
    for (int i = 0; i < 20000; ++i) many += "\"m" + std::to_string(i) + "\":0,";
    many += "\"m7\":1}";
    PoolDocument d(0x3);
    d.Parse(many);
    EXPECT_EQ(d.m_sDuplicateMember, "$.m7");
}

TEST(JsonParse, DropDuplicateMembersTakesEveryMemberOfTheName) {
    PoolDocument d(0x3);
    // Without the flag Parse would refuse this text and leave nothing to drop from.
    d.m_bKeepInvalidText = true;
    d.Parse(R"({"a":1,"b":{"c":1,"c":2,"d":3},"a":2,"e":[{"f":1,"f":1}],"g":1,"a":3})");
    ASSERT_FALSE(d.HasParseError());
    std::vector<std::string> reported;
    // Counts names and not members: "a" occurs three times but is reported once. Three names are
    // returned while seven members go: three "a", two "c" and two "f".
    EXPECT_EQ(rapidjson::DropDuplicateMembers(d, [&](const std::string& at) { reported.push_back(at); }), 3u);
    EXPECT_EQ(reported, (std::vector<std::string>{"$.a", "$.b.c", "$.e[0].f"}));
    // No occurrence survives, not even the first, and an object emptied this way stays in its
    // array as {}.
    EXPECT_EQ(ValueRef{d}.ToString(), R"({"b":{"d":3},"e":[{}],"g":1})");
}

TEST(JsonParse, DocumentFixedLengthWidensEveryCopiedString) {
    PoolDocument d(0x3);
    // Has to be set before Parse, since the buffers are sized while the strings are being copied.
    d.m_uFixedLength = 32;
    d.Parse("{\"k\":[\"a\",\"bb\"]}");
    ASSERT_FALSE(d.HasParseError());
    EXPECT_EQ(cap(d.MemberBegin()->name), 33u);
    EXPECT_EQ(cap(d["k"][0]), 33u);
    // The new text has 26 letters and blanks and fits the 32 reserved; sized to "bb" the buffer
    // would hold just two.
    ValueRef{d["k"][1]}.UpdateString("a text much longer than bb");
    EXPECT_EQ(str(d["k"][1]), "a text much longer than bb");
}
