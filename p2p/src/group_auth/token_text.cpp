/*
 * Writes a signed group token as compact JSON and reads one back from a stream of JSON events.
 * While reading, TokenEvents keeps a stack of frames, one per open object or array, and asks it
 * which value is due next; strings and bytes go straight into the result. A container is pushed
 * when it opens and counts as a finished value of its parent only once it closes. A handler stores
 * an error before it returns false, and decode_signed_token prefers that error to the reader's
 * own.
 */
#include "p2p/src/group_auth/token_text.h"

#include <optional>
#include <vector>

#include "p2p/src/codec/json.h"

namespace p2p::group_auth {
namespace {

// Builds a SignedPeerGroupToken from the reader's events, following where in which record the
// reader is. Stops at the first value that does not fit. Used by one read on one thread.
class TokenEvents final : public JsonEvents {
 public:
  bool begin_object() override {
    switch (expected()) {
      case Expect::SignedToken: return push(Frame::SignedObject);
      case Expect::Token: return push(Frame::TokenObject);
      case Expect::Skip: return push(Frame::Skip);
      default: return wrong_type();
    }
  }

  bool key(std::string_view name) override {
    Frame& top = stack_.back();
    // Keys inside a skipped value are not matched, so a nested `token` under an unknown key
    // neither fills the record nor counts as a duplicate.
    if (top.kind == Frame::Skip) return true;
    if (top.kind == Frame::SignedObject) {
      top.pending = name == "token" ? Field::Token : name == "signature" ? Field::Signature : Field::Unknown;
    } else {
      top.pending = name == "peer_public_key" ? Field::PeerPublicKey
                    : name == "group_id"      ? Field::GroupId
                                              : Field::Unknown;
    }
    // An unknown key leaves no mark in `seen`, so it may occur repeatedly. Its pending value makes
    // expected() answer Skip for whatever follows.
    if (top.pending == Field::Unknown) return true;
    // GroupId is enumerator 4, so its bit is 1 << 4 = 16. A second group_id finds that bit set and
    // fails before its value is read, even if both values are equal.
    const unsigned bit = 1u << static_cast<unsigned>(top.pending);
    if (top.seen & bit) return fail(TokenDecodeErrorKind::DuplicateField, "duplicate field `" + std::string(name) + "`");
    top.seen |= bit;
    return true;
  }

  bool end_object() override {
    // Copied because pop_back destroys the frame. The pop must come before value_done, which has
    // to advance the parent and not the record just closed.
    const Frame done = stack_.back();
    stack_.pop_back();
    if (done.kind == Frame::SignedObject) {
      // Only the first missing field is reported: an empty outer object names `token`, not
      // `signature`.
      if (!has(done, Field::Token)) return missing("token");
      if (!has(done, Field::Signature)) return missing("signature");
    } else if (done.kind == Frame::TokenObject) {
      if (!has(done, Field::PeerPublicKey)) return missing("peer_public_key");
      if (!has(done, Field::GroupId)) return missing("group_id");
    }
    value_done();
    return true;
  }

  bool begin_array() override {
    switch (expected()) {
      case Expect::SignedToken: return push(Frame::SignedArray);
      case Expect::Token: return push(Frame::TokenArray);
      case Expect::Signature: return push(Frame::SignatureArray);
      case Expect::Skip: return push(Frame::Skip);
      default: return wrong_type();
    }
  }

  bool end_array() override {
    const Frame done = stack_.back();
    stack_.pop_back();
    // A third element is already refused when it starts, because expected() then gives Nothing.
    // This test catches arrays that end early, such as ["k"] with index 1. A signature array has
    // no length rule here.
    if ((done.kind == Frame::SignedArray || done.kind == Frame::TokenArray) && done.index != 2) {
      return fail(TokenDecodeErrorKind::WrongType, "a record array must have exactly 2 elements");
    }
    value_done();
    return true;
  }

  bool string(std::string_view value) override {
    switch (expected()) {
      case Expect::Skip: break;
      // text_target() reads index or pending, and value_done() changes both, so the text has to be
      // stored first.
      case Expect::Text: *text_target() = value; break;
      default: return wrong_type();
    }
    value_done();
    return true;
  }

  bool integer(bool negative, uint64_t magnitude) override {
    switch (expected()) {
      case Expect::Skip: break;
      case Expect::Byte:
        // The range test must precede the cast, which would turn 256 into 0. A set sign is refused
        // whatever the magnitude.
        if (negative || magnitude > 255) return invalid_byte();
        result_.signature.push_back(static_cast<uint8_t>(magnitude));
        break;
      default: return wrong_type();
    }
    value_done();
    return true;
  }

  bool other_scalar() override {
    switch (expected()) {
      case Expect::Skip: break;
      case Expect::Byte: return invalid_byte();
      default: return wrong_type();
    }
    value_done();
    return true;
  }

  SignedPeerGroupToken& result() { return result_; }
  const std::optional<TokenDecodeError>& error() const { return error_; }

 private:
  enum class Field : unsigned { None, Token, Signature, PeerPublicKey, GroupId, Unknown };
  enum class Expect { SignedToken, Token, Signature, Text, Byte, Skip, Nothing };

  struct Frame {
    enum Kind { SignedObject, SignedArray, TokenObject, TokenArray, SignatureArray, Skip } kind;
    size_t index = 0;             // elements completed (arrays)
    Field pending = Field::None;  // the field whose value comes next (objects)
    unsigned seen = 0;            // fields given so far, one bit per Field (objects)
  };

  // What the next value at the current position must be.
  Expect expected() const {
    // An empty stack means the root: a signed token is due until value_done() sets root_done_, and
    // nothing after that.
    if (stack_.empty()) return root_done_ ? Expect::Nothing : Expect::SignedToken;
    const Frame& top = stack_.back();
    switch (top.kind) {
      case Frame::Skip: return Expect::Skip;
      case Frame::SignatureArray: return Expect::Byte;
      case Frame::SignedArray:
        return top.index == 0 ? Expect::Token : top.index == 1 ? Expect::Signature : Expect::Nothing;
      case Frame::TokenArray: return top.index < 2 ? Expect::Text : Expect::Nothing;
      case Frame::SignedObject:
        return top.pending == Field::Token       ? Expect::Token
               : top.pending == Field::Signature ? Expect::Signature
                                                 : Expect::Skip;
      case Frame::TokenObject:
        return top.pending == Field::Unknown ? Expect::Skip : Expect::Text;
    }
    return Expect::Nothing;
  }

  // Valid only when expected() has just given Text. The top frame is then a token record, and a
  // position that is not the first field is taken as group_id.
  std::string* text_target() {
    const Frame& top = stack_.back();
    const bool first = top.kind == Frame::TokenArray ? top.index == 0 : top.pending == Field::PeerPublicKey;
    return first ? &result_.token.peer_public_key : &result_.token.group_id;
  }

  // Records one finished value in the enclosing frame. Only arrays use index and only objects use
  // pending, so both are updated without looking at the kind.
  void value_done() {
    if (stack_.empty()) {
      root_done_ = true;
      return;
    }
    Frame& top = stack_.back();
    ++top.index;
    top.pending = Field::None;
  }

  bool push(Frame::Kind kind) {
    stack_.push_back(Frame{kind});
    return true;
  }

  static bool has(const Frame& frame, Field field) {
    return (frame.seen & (1u << static_cast<unsigned>(field))) != 0;
  }

  // Calls expected() again to choose the message, so it must run before the position changes. The
  // default case serves Nothing, which is what a third element of a record array meets.
  bool wrong_type() {
    switch (expected()) {
      case Expect::SignedToken:
      case Expect::Token:
        return fail(TokenDecodeErrorKind::WrongType, "a record must be an object or an array of 2 elements");
      case Expect::Signature: return fail(TokenDecodeErrorKind::WrongType, "`signature` must be an array");
      case Expect::Text: return fail(TokenDecodeErrorKind::WrongType, "a key field must be a string");
      case Expect::Byte: return invalid_byte();
      default: return fail(TokenDecodeErrorKind::WrongType, "a record array must have exactly 2 elements");
    }
  }
  bool invalid_byte() {
    return fail(TokenDecodeErrorKind::InvalidByte, "a signature element must be an integer from 0 to 255");
  }
  bool missing(std::string_view field) {
    return fail(TokenDecodeErrorKind::MissingField, "missing field `" + std::string(field) + "`");
  }
  bool fail(TokenDecodeErrorKind kind, std::string message) {
    error_ = TokenDecodeError{kind, std::move(message)};
    return false;
  }

  std::vector<Frame> stack_;
  bool root_done_ = false;
  SignedPeerGroupToken result_;
  std::optional<TokenDecodeError> error_;
};

// Reader kinds without a counterpart of their own, Rejected included, become Syntax.
TokenDecodeErrorKind kind_of(JsonErrorKind kind) {
  switch (kind) {
    case JsonErrorKind::InvalidUtf8: return TokenDecodeErrorKind::InvalidUtf8;
    case JsonErrorKind::TooDeep: return TokenDecodeErrorKind::TooDeep;
    default: return TokenDecodeErrorKind::Syntax;
  }
}

}  // namespace

std::string_view describe(const TokenDecodeError& error) { return error.message; }

rt::Expected<std::string, TokenEncodingError> encode_signed_token(const SignedPeerGroupToken& token) {
  auto message = token_bytes(token.token);
  if (!message) return rt::unexpected(message.error());
  std::string out;
  // The fixed text takes 9 + 14 + 2 = 25 characters and a signature byte at most 3 digits and a
  // comma. With a 122-byte message and 64 bytes of 255 the text is 402 long and 408 are reserved.
  out.reserve(30 + message->size() + 4 * token.signature.size());
  out += "{\"token\":";
  // The message is already JSON, so it goes in without quotes or further escaping.
  out += *message;
  out += ",\"signature\":[";
  for (size_t i = 0; i < token.signature.size(); ++i) {
    if (i > 0) out += ',';
    // The byte is promoted to int and printed in decimal; appending it directly would add one raw
    // character.
    out += std::to_string(token.signature[i]);
  }
  out += "]}";
  return out;
}

rt::Expected<SignedPeerGroupToken, TokenDecodeError> decode_signed_token(std::span<const uint8_t> text) {
  TokenEvents events;
  auto read = read_json(text, events);
  if (!read) {
    // For Rejected the precise reason is in the events object, so it is used in place of the
    // reader's general message.
    if (read.error().kind == JsonErrorKind::Rejected && events.error()) return rt::unexpected(*events.error());
    return rt::unexpected(TokenDecodeError{kind_of(read.error().kind), read.error().message});
  }
  return std::move(events.result());
}

}  // namespace p2p::group_auth
