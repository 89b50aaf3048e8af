/*
 * Counts the entries of directories under /proc/self, reads resident memory from its status file,
 * and lowers and restores the soft descriptor limit with setrlimit.
 */
#include "tests/support/process_usage.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace test_support {
namespace {

// Calls `visit` with the name of every entry of `folder` but "." and "..".
template <class Visit>
void for_each_entry(const char* folder, Visit&& visit) {
  DIR* dir = opendir(folder);
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    // The view points into the directory entry and is good only until the next readdir.
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") visit(name);
  }
  closedir(dir);
}

}  // namespace

size_t count_threads_named(std::string_view name) {
  size_t count = 0;
  for_each_entry("/proc/self/task", [&](std::string_view task) {
    std::ifstream comm("/proc/self/task/" + std::string(task) + "/comm");
    std::string line;
    // A thread that ended since the listing has no readable comm file and is not counted.
    if (std::getline(comm, line) && line == name) ++count;
  });
  return count;
}

ProcessUsage process_usage() {
  ProcessUsage usage;
  for_each_entry("/proc/self/task", [&](std::string_view) { ++usage.threads; });
  // The count includes the descriptor the listing itself holds open, so compare readings with each
  // other.
  for_each_entry("/proc/self/fd", [&](std::string_view) { ++usage.descriptors; });
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) usage.resident_kib = std::stoul(line.substr(6));
  return usage;
}

// Only the soft limit changes, as an unprivileged process cannot raise a lowered hard limit again.
// With 0 to 6 open, dup returns 7 and the limit becomes 7, so no number is left; closing a lower
// descriptor frees one.
ScopedDescriptorLimit::ScopedDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  previous_soft_ = limit.rlim_cur;
  // A new descriptor takes the lowest free number, which dup reports; a limit at that number refuses it.
  const int lowest_free = dup(0);
  if (lowest_free >= 0) close(lowest_free);
  limit.rlim_cur = lowest_free >= 0 ? static_cast<rlim_t>(lowest_free) : 0;
  setrlimit(RLIMIT_NOFILE, &limit);
}

ScopedDescriptorLimit::~ScopedDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = previous_soft_;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace test_support
