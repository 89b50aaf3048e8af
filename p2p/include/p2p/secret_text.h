#pragma once
// A secret property value (a key in its text form), wiped when it is released or replaced.
#include <sodium.h>

#include <string>
#include <string_view>
#include <utility>

namespace p2p {

// Owns one secret text. Copies are independent and wiped as well. One thread at a time.
class SecretText {
 public:
  explicit SecretText(std::string_view text) : text_(text) {}
  SecretText(const SecretText& other) : text_(other.text_) {}
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretText& operator=(SecretText other) noexcept {
    wipe();
    std::swap(text_, other.text_);
    return *this;
  }
  ~SecretText() { wipe(); }

  std::string_view view() const { return text_; }

 private:
  void wipe() {
    if (!text_.empty()) sodium_memzero(text_.data(), text_.size());
    text_.clear();
  }

  std::string text_;
};

}  // namespace p2p
