/*
 * Turns judgements and failures into text, with the failure's form nested in the outcome's, as in
 * "Err(Other(frame error))".
 */
#include "p2p/src/group_auth/outcome.h"

namespace p2p::group_auth {

std::string_view describe(AuthResult result) {
  switch (result) {
    case AuthResult::ValidAuth: return "ValidAuth";
    case AuthResult::RejectedAuth: return "RejectedAuth";
  }
  // Reached only by a value outside the enumerators.
  return "AuthResult";
}

std::string AuthFailure::to_string() const {
  if (kind == Kind::EmptyResponse) return "EmptyResponse";
  // Without an `error` this still prints, as "Other()".
  return "Other(" + (error ? rt::describe(*error) : std::string()) + ")";
}

std::string to_string(const AuthOutcome& outcome) {
  if (outcome) return "Ok(" + std::string(describe(*outcome)) + ")";
  return "Err(" + outcome.error().to_string() + ")";
}

}  // namespace p2p::group_auth
