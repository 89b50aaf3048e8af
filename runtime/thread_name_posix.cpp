/*
 * Names threads through pthreads.
 */
#include <pthread.h>

#include "runtime/thread_name.h"

namespace rt {

void set_current_thread_name(const std::string& name) {
  // Linux rejects names over 15 bytes plus terminator, so longer ones are cut.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

}  // namespace rt
