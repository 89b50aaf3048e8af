#pragma once
// What this test process holds, read from /proc: threads by name, open descriptors, resident memory.
#include <cstddef>
#include <string_view>

namespace test_support {

// How many of this process's threads carry `name` (the thread name the kernel shows, 15 characters).
size_t count_threads_named(std::string_view name);

struct ProcessUsage {
  size_t threads = 0;
  size_t descriptors = 0;
  size_t resident_kib = 0;
};
ProcessUsage process_usage();

#if defined(__SANITIZE_ADDRESS__)
#define TEST_SUPPORT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_SUPPORT_SANITIZED 1
#endif
#endif
#ifndef TEST_SUPPORT_SANITIZED
#define TEST_SUPPORT_SANITIZED 0
#endif

// Whether this process may run out of descriptors on purpose: the sanitizers' runtime needs some of its
// own (UBSan's type checks test memory through a pipe) and reports false errors without them.
inline constexpr bool CAN_RUN_OUT_OF_DESCRIPTORS = !TEST_SUPPORT_SANITIZED;

// While it lives, this process can open no new file descriptor (its soft RLIMIT_NOFILE is lowered to
// the descriptors open at construction); the old limit is back after destruction. One thread.
class ScopedDescriptorLimit {
 public:
  ScopedDescriptorLimit();
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;
  ~ScopedDescriptorLimit();

 private:
  unsigned long long previous_soft_ = 0;
};

}  // namespace test_support
