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

}  // namespace test_support
