#include "netstack/identity/sodium_init.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace netstack {

void ensure_sodium_initialised() {
  // A function-local static runs its initialiser exactly once even under concurrent first use.
  static const bool initialised = [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium could not be initialised\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)initialised;
}

}  // namespace netstack
