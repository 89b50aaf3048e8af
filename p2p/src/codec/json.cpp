/*
 * Validates and writes JSON text, and reads it as a stream of events without building a document
 * tree. Reading passes through fixed stages: the whole input is checked as UTF-8, a byte order
 * mark and NUL bytes are refused, and then nlohmann's SAX parser drives an adapter that forwards
 * to the caller's JsonEvents. A false return from an event stops the parser, and the adapter's
 * recorded state then tells which error to report. Events may already have been delivered when an
 * error comes back, so a receiver must not treat its partial result as complete.
 */
#include "p2p/src/codec/json.h"

#include <cstring>

#include <nlohmann/json.hpp>

namespace p2p {
namespace {

bool in_range(uint8_t byte, uint8_t low, uint8_t high) { return byte >= low && byte <= high; }

// Forwards nlohmann's SAX events to JsonEvents, counting nesting and remembering why reading stopped.
class SaxAdapter {
 public:
  using json = nlohmann::json;

  SaxAdapter(JsonEvents& events, size_t max_depth) : events_(events), max_depth_(max_depth) {}

  bool null() { return events_.other_scalar(); }
  bool boolean(bool) { return events_.other_scalar(); }
  bool number_integer(json::number_integer_t value) {
    const bool negative = value < 0;
    // Subtracting in unsigned arithmetic avoids the signed overflow that negating the lowest value
    // would cause: -9223372036854775808 gives the magnitude 9223372036854775808. "-0" arrives here
    // as 0 and so is not negative.
    const uint64_t magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    return events_.integer(negative, magnitude);
  }
  bool number_unsigned(json::number_unsigned_t value) { return events_.integer(false, value); }
  // Integers that do not fit 64 bits also arrive here, for example 18446744073709551616.
  bool number_float(json::number_float_t, const json::string_t&) { return events_.other_scalar(); }
  bool string(json::string_t& value) { return events_.string(value); }
  bool binary(json::binary_t&) { return events_.other_scalar(); }
  // The depth is checked first, so the receiver sees no begin event for a container that is
  // refused.
  bool start_object(std::size_t) { return enter() && events_.begin_object(); }
  bool key(json::string_t& name) { return events_.key(name); }
  bool end_object() {
    --depth_;
    return events_.end_object();
  }
  bool start_array(std::size_t) { return enter() && events_.begin_array(); }
  bool end_array() {
    --depth_;
    return events_.end_array();
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    syntax_error_at_ = position;
    return false;
  }

  // Meaningful only after sax_parse has returned false. A refusal by the receiver sets neither
  // flag, which is why Rejected is what remains when the other two causes are ruled out.
  JsonError failure() const {
    if (too_deep_) {
      return {JsonErrorKind::TooDeep, "JSON nested deeper than " + std::to_string(max_depth_) + " levels"};
    }
    if (syntax_error_at_) return syntax_error(*syntax_error_at_);
    return {JsonErrorKind::Rejected, "JSON value rejected by its reader"};
  }

  // Static so that read_json can report errors it finds before an adapter exists.
  static JsonError syntax_error(size_t position) {
    return {JsonErrorKind::Syntax, "JSON syntax error at byte " + std::to_string(position)};
  }

 private:
  bool enter() {
    // Counts the container being opened: with a limit of 3 the third level passes and the fourth
    // fails. A limit of 0 still allows a lone scalar.
    if (++depth_ > max_depth_) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  JsonEvents& events_;
  const size_t max_depth_;
  size_t depth_ = 0;
  bool too_deep_ = false;
  std::optional<size_t> syntax_error_at_;
};

}  // namespace

// Walks the text one sequence at a time. The lead byte fixes the length and, for four special
// leads, a narrower range for the second byte; later bytes need only be continuation bytes.
bool is_valid_utf8(std::span<const uint8_t> bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint8_t second_low = 0x80, second_high = 0xBF;
    if (in_range(b, 0xC2, 0xDF)) {
      length = 2;
    } else if (in_range(b, 0xE0, 0xEF)) {
      length = 3;
      if (b == 0xE0) second_low = 0xA0;   // overlong
      if (b == 0xED) second_high = 0x9F;  // UTF-16 surrogates
    } else if (in_range(b, 0xF0, 0xF4)) {
      length = 4;
      if (b == 0xF0) second_low = 0x90;   // overlong
      if (b == 0xF4) second_high = 0x8F;  // above U+10FFFF
    } else {
      // Lands here for a stray continuation byte (80 to BF), for C0 and C1, which could only start
      // overlong forms, and for F5 and above.
      return false;
    }
    // Must come before the reads below, which would otherwise run past the end on a truncated
    // sequence. i is below n here, so the subtraction cannot wrap.
    if (n - i < length) return false;
    if (!in_range(bytes[i + 1], second_low, second_high)) return false;
    for (size_t k = 2; k < length; ++k) {
      if (!in_range(bytes[i + k], 0x80, 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

bool is_valid_utf8(std::string_view text) {
  return is_valid_utf8(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass the c < 0x20 test, so
    // non-ASCII text would be escaped as control characters.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(HEX[c >> 4]);
          out.push_back(HEX[c & 0x0F]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string_view describe(const JsonError& error) { return error.message; }

rt::Expected<void, JsonError> read_json(std::span<const uint8_t> text, JsonEvents& events, size_t max_depth) {
  // Covers the whole input, so a bad byte after a complete value gives InvalidUtf8 rather than
  // Syntax.
  if (!is_valid_utf8(text)) return rt::unexpected(JsonError{JsonErrorKind::InvalidUtf8, "JSON text is not valid UTF-8"});
  // nlohmann skips a leading byte order mark, and its lexer takes a NUL byte for the end of the input,
  // so "{}\0garbage" would pass. Neither is JSON: no NUL may appear even inside a string.
  if (text.size() >= 3 && text[0] == 0xEF && text[1] == 0xBB && text[2] == 0xBF) {
    return rt::unexpected(SaxAdapter::syntax_error(0));
  }
  if (const void* nul = std::memchr(text.data(), 0, text.size())) {
    return rt::unexpected(SaxAdapter::syntax_error(static_cast<const uint8_t*>(nul) - text.data()));
  }
  SaxAdapter adapter(events, max_depth);
  try {
    if (!nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &adapter,
                                   nlohmann::json::input_format_t::json, /*strict=*/true)) {
      return rt::unexpected(adapter.failure());
    }
  } catch (const nlohmann::json::exception&) {
    // The SAX interface reports errors through parse_error; this only keeps a library version that
    // throws instead from carrying an exception out of the reader.
    return rt::unexpected(JsonError{JsonErrorKind::Syntax, "JSON syntax error"});
  }
  return {};
}

}  // namespace p2p
