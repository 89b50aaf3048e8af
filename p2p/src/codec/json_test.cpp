/*
 * Tests the UTF-8 check, the string writer and the event reader with tables of input and expected
 * outcome. Reader tests plug in a receiver that turns events into one line of text, so delivery
 * order and values are compared as a string. Refusals are compared by error kind and not by
 * message. Texts with an embedded NUL are built with an explicit length, since a plain literal
 * would end at the NUL.
 */
#include "p2p/src/codec/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace p2p {
namespace {

// Gives a view without copying, so the text must outlive the span.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Passing a std::string selects the string_view overload, which forwards to the span one, so both
// are exercised. The rows sit on either side of the limits: ED 9F BF is the last code point before
// the surrogates and ED A0 80 the first surrogate.
TEST(Utf8, AcceptsWellFormedAndRefusesEverythingElse) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ascii with NUL", std::string("a\0b", 3), true},
      {"two-byte", "\xC3\xA9", true},
      {"three-byte", "\xE2\x82\xAC", true},
      {"four-byte, highest code point", "\xF4\x8F\xBF\xBF", true},
      {"last before surrogates", "\xED\x9F\xBF", true},
      {"lone continuation byte", "\x80", false},
      {"overlong two-byte", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"overlong four-byte", "\xF0\x80\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead byte", "\xF5\x80\x80\x80", false},
      {"FF byte", "a\xFF", false},
      {"truncated three-byte", "\xE2\x82", false},
      {"continuation missing mid-sequence", "\xE2\x41\xAC", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

TEST(JsonString, CompactEscaping) {
  struct Case {
    const char* name;
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"slash stays raw", "a/b", R"("a/b")"},
      {"short control escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls as lower-case hex", std::string("\0\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"DEL stays raw", "\x7f", "\"\x7f\""},
      {"non-ASCII stays raw", "\xC3\xA9\xE2\x80\xA8", "\"\xC3\xA9\xE2\x80\xA8\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a non-empty string shows that the function appends and leaves what was there.
    std::string out = "x";
    append_json_string(out, c.text);
    EXPECT_EQ(out, "x" + c.json);
  }
}

// Writes the events as a compact trace so a test can compare what the reader delivered.
class Trace final : public JsonEvents {
 public:
  bool begin_object() override { return add("{"); }
  // Prefixes keep kinds apart: "k:" marks a key, "s:" a string and "i" an integer, while "x"
  // stands for null, booleans and other numbers alike.
  bool key(std::string_view name) override { return add("k:" + std::string(name)); }
  bool end_object() override { return add("}"); }
  bool begin_array() override { return add("["); }
  bool end_array() override { return add("]"); }
  bool string(std::string_view value) override { return add("s:" + std::string(value)); }
  bool integer(bool negative, uint64_t magnitude) override {
    return add(std::string(negative ? "i-" : "i") + std::to_string(magnitude));
  }
  bool other_scalar() override { return add("x"); }

  std::string text;
  // Number of events to take before refusing; the default is too large to be reached here.
  size_t stop_after = SIZE_MAX;

 private:
  bool add(const std::string& event) {
    text += text.empty() ? event : " " + event;
    // The event is recorded before the countdown, so the trace includes the one that is refused.
    // Setting stop_after to 0 would wrap around and not stop.
    return --stop_after != 0;
  }
};

TEST(ReadJson, DeliversEventsOfOneValue) {
  struct Case {
    const char* name;
    std::string json;
    std::string events;
  };
  // The integer row covers both ends of the range, 2^64 - 1 and -2^63. One more than the upper
  // end, as well as 1.0 and 1e2, must come through other_scalar. The escaped surrogate pair must
  // arrive joined as a single four-byte character.
  const Case cases[] = {
      {"integers", "[0,255,-1,-0,18446744073709551615,-9223372036854775808]",
       "[ i0 i255 i-1 i0 i18446744073709551615 i-9223372036854775808 ]"},
      {"not integers", "[1.0,1e2,18446744073709551616,null,true,false]", "[ x x x x x x ]"},
      {"escapes unescaped", R"({"a\u005fb":"\/\u00e9\ud83d\ude00"})", "{ k:a_b s:/\xC3\xA9\xF0\x9F\x98\x80 }"},
      {"surrounding whitespace", " \t\r\n{ \"k\" : [ ] }\n ", "{ k:k [ ] }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trace trace;
    auto read = read_json(bytes_of(c.json), trace);
    ASSERT_TRUE(read.has_value()) << describe(read.error());
    EXPECT_EQ(trace.text, c.events);
  }
}

TEST(ReadJson, RefusesAnythingButOneValue) {
  struct Case {
    const char* name;
    std::string json;
    JsonErrorKind kind;
  };
  // Some rows fail only after a complete value, such as "{} x", so the receiver may have had
  // events by then; the trace is therefore not compared. "[] \xFF" expects InvalidUtf8 because
  // encoding is checked over the whole text before parsing.
  const Case cases[] = {
      {"empty", "", JsonErrorKind::Syntax},
      {"whitespace only", "  \n", JsonErrorKind::Syntax},
      {"trailing character", "{} x", JsonErrorKind::Syntax},
      {"second value", "[] []", JsonErrorKind::Syntax},
      {"form feed is not whitespace", "{}\f", JsonErrorKind::Syntax},
      {"trailing NUL", std::string("{}\0", 3), JsonErrorKind::Syntax},
      {"NUL then garbage", std::string("{}\0garbage", 10), JsonErrorKind::Syntax},
      {"NUL inside a string", std::string("[\"a\0\"]", 6), JsonErrorKind::Syntax},
      {"byte order mark", "\xEF\xBB\xBF{}", JsonErrorKind::Syntax},
      {"lone surrogate escape", R"(["\ud800"])", JsonErrorKind::Syntax},
      {"raw control character in string", "[\"a\x01\"]", JsonErrorKind::Syntax},
      {"trailing comma", "[1,]", JsonErrorKind::Syntax},
      {"leading zero", "[01]", JsonErrorKind::Syntax},
      {"comment", "[] // c", JsonErrorKind::Syntax},
      {"number beyond a double", "[1e400]", JsonErrorKind::Syntax},
      {"invalid UTF-8 in a string", "[\"\xC0\xAF\"]", JsonErrorKind::InvalidUtf8},
      {"invalid UTF-8 after the value", "[] \xFF", JsonErrorKind::InvalidUtf8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trace trace;
    auto read = read_json(bytes_of(c.json), trace);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, c.kind) << describe(read.error());
  }
}

TEST(ReadJson, NestingLimit) {
  struct Case {
    const char* name;
    size_t levels;
    size_t max_depth;
    bool accepted;
  };
  const Case cases[] = {
      {"128 levels, default limit", 128, DEFAULT_JSON_MAX_DEPTH, true},
      {"129 levels, default limit", 129, DEFAULT_JSON_MAX_DEPTH, false},
      {"100000 levels, default limit", 100000, DEFAULT_JSON_MAX_DEPTH, false},
      {"3 levels, limit 3", 3, 3, true},
      {"4 levels, limit 3", 4, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Objects and arrays both count.
    std::string open, close;
    // Opens all levels but the innermost, alternating arrays and objects. Three levels give
    // `[{"k":` here, with "]}" collected for closing.
    for (size_t i = 0; i + 1 < c.levels; ++i) {
      open += i % 2 ? "{\"k\":" : "[";
      close += i % 2 ? '}' : ']';
    }
    // Closers were collected from the outside in and must be written from the inside out: "]}"
    // becomes "}]".
    std::reverse(close.begin(), close.end());
    // The innermost container is empty and continues the alternation, so three levels give
    // `[{"k":[]}]` and four give `[{"k":[{}]}]`.
    const std::string json = open + ((c.levels - 1) % 2 ? "{}" : "[]") + close;
    Trace trace;
    auto read = read_json(bytes_of(json), trace, c.max_depth);
    EXPECT_EQ(read.has_value(), c.accepted);
    if (!c.accepted) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind, JsonErrorKind::TooDeep);
    }
  }
}

TEST(ReadJson, StopsWhenTheReceiverRefuses) {
  Trace trace;
  // "[" brings the count to 1 and the integer 1 brings it to 0, which refuses; 2 and 3 must not be
  // delivered.
  trace.stop_after = 2;
  auto read = read_json(bytes_of("[1,2,3]"), trace);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, JsonErrorKind::Rejected);
  EXPECT_EQ(trace.text, "[ i1");
}

}  // namespace
}  // namespace p2p
