/*
 * Flattens an error by following its cause pointers; without a cause, the message stands alone.
 */
#include "runtime/error.h"

namespace rt {

std::string describe(const Error& error) {
  std::string text = error.message();
  for (const Error* cause = error.cause(); cause; cause = cause->cause()) {
    text += ": ";
    text += cause->message();
  }
  return text;
}

}  // namespace rt
