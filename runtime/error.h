#pragma once
// The error value of constructions and set-ups that can fail for a reason further down: a message of
// its own and an optional cause, itself an Error, so a log line can print the whole chain.
#include <memory>
#include <string>
#include <utility>

namespace rt {

// Immutable once made; copies share the cause chain. Any thread.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  // The error this one was caused by, or null.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// The message followed by each cause's message, joined by ": " ("listen failed: bind: address in use").
std::string describe(const Error& error);

}  // namespace rt
