#pragma once
// The outcomes of one group authentication exchange, as a handler reports them to its module.
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.h"
#include "runtime/expected.h"

namespace p2p::group_auth {

// The judgement of a token the peer sent.
enum class AuthResult {
  ValidAuth,     // the token was accepted: the peer belongs to the group
  RejectedAuth,  // verification refused the token (the TokenError is logged)
};
// "ValidAuth" or "RejectedAuth".
std::string_view describe(AuthResult result);

// The exchange produced no token to judge. A plain value; any thread.
struct AuthFailure {
  enum class Kind {
    EmptyResponse,  // the peer's stream ended before any byte of a frame, or the frame's length was 0
    Other,          // anything else; `error` says what
  };
  Kind kind;
  std::optional<rt::Error> error;  // set for Other
  // The failure is in sending our own token: it says nothing about the peer's membership.
  bool own_side = false;

  static AuthFailure empty_response() { return {Kind::EmptyResponse, std::nullopt}; }
  static AuthFailure other(rt::Error error) { return {Kind::Other, std::move(error)}; }
  static AuthFailure sending(rt::Error error) { return {Kind::Other, std::move(error), true}; }

  // "EmptyResponse", or "Other(<error and its causes>)".
  std::string to_string() const;
};

// One handler output: a judged token or a failure.
using AuthOutcome = rt::Expected<AuthResult, AuthFailure>;

// "Ok(ValidAuth)", "Ok(RejectedAuth)" or "Err(<failure>)".
std::string to_string(const AuthOutcome& outcome);

}  // namespace p2p::group_auth
