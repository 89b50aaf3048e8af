#pragma once
// Names the calling thread as debuggers and the system show it. Platform seam: thread_name_posix.cpp.
#include <string>

namespace rt {
void set_current_thread_name(const std::string& name);
std::string current_thread_name();
}  // namespace rt
