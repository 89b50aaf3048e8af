#pragma once
// One-time libsodium initialisation shared by every user of libsodium in the stack.

namespace netstack {

// Initialises libsodium on first call; later calls return at once. Any thread. Aborts the process if
// libsodium cannot start (no usable random source), since no key could be made safely without it.
void ensure_sodium_initialised();

}  // namespace netstack
