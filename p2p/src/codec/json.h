#pragma once
// Strict JSON text handling for the node's JSON messages: a UTF-8 check, the compact string form they
// are signed in, and an event reader that takes exactly one value, bounds nesting and never throws.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/expected.h"

namespace p2p {

// True if `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::span<const uint8_t> bytes);
bool is_valid_utf8(std::string_view text);

// Appends `text` as a JSON string in the compact form: quotation marks around it, `"` and `\` escaped
// with a backslash, U+0000..U+001F as \b \t \n \f \r or \u00xx (lower-case hex), every other
// character (`/` and non-ASCII included) as its raw UTF-8 bytes. `text` must be valid UTF-8.
void append_json_string(std::string& out, std::string_view text);

// Receives the parts of one JSON value in document order. Each call returns false to stop reading;
// the receiver keeps its own reason. Strings and keys arrive unescaped, as UTF-8. Called on the thread
// that runs read_json.
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  virtual bool begin_object() = 0;
  virtual bool key(std::string_view name) = 0;
  virtual bool end_object() = 0;
  virtual bool begin_array() = 0;
  virtual bool end_array() = 0;
  virtual bool string(std::string_view value) = 0;
  // A number without fraction or exponent that fits 64 bits; `negative` only below zero ("-0" is 0).
  virtual bool integer(bool negative, uint64_t magnitude) = 0;
  // null, true, false, or any other number.
  virtual bool other_scalar() = 0;
};

enum class JsonErrorKind {
  InvalidUtf8,  // the input is not UTF-8 (checked before any parsing)
  Syntax,       // not exactly one JSON value, optionally surrounded by whitespace
  TooDeep,      // arrays and objects nested deeper than allowed
  Rejected,     // the event receiver stopped reading
};

struct JsonError {
  JsonErrorKind kind;
  std::string message;
};
std::string_view describe(const JsonError& error);

// Nesting allowed by read_json unless the caller says otherwise.
inline constexpr size_t DEFAULT_JSON_MAX_DEPTH = 128;

// Reads `text` as exactly one JSON value and delivers its events to `events`. Whitespace (space, tab,
// line feed, carriage return) may surround the value; anything else around it, a byte order mark
// included, is a Syntax error. Arrays and objects nested more than `max_depth` levels are refused.
// A number beyond the range of a double (such as 1e400) is refused as a Syntax error.
rt::Expected<void, JsonError> read_json(std::span<const uint8_t> text, JsonEvents& events,
                                        size_t max_depth = DEFAULT_JSON_MAX_DEPTH);

}  // namespace p2p
