// Tamsel runs a pipeline with p2psrc the way the host does: Initialize names the plug-in file, and
// StopListening leaves no node behind. Runs in a network namespace of its own (the node uses mDNS).
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "p2p/src/keys/keys.h"
#include "tamsel/tamsel.h"
#include "tests/support/eventually.h"

namespace {

size_t threads_named(std::string_view name) {
  size_t count = 0;
  DIR* tasks = opendir("/proc/self/task");
  while (dirent* entry = readdir(tasks)) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  closedir(tasks);
  return count;
}

TEST(TamselP2pSrc, StartListeningRunsTheNodeAndStopListeningEndsIt) {
  SetLoggingDelegate([](const char* text) { std::fprintf(stderr, "tamsel: %s\n", text); });
  const char* plugin = "libgstp2psrc.so";
  ASSERT_EQ(Initialize(1, P2PSRC_PLUGIN_DIR "/", &plugin, 1), 1);
  std::string secret = p2p::secret_text(p2p::generate_identity_keypair());
  std::string description = "p2psrc group-secret=" + secret + " ! appsink name=sink";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(StartListening(description.c_str(), nullptr, nullptr, nullptr, nullptr, "sink"), 1);
    // Without a sender the sink never prerolls, so the pipeline stays on its way to PLAYING; the
    // element's node runs from its start in PAUSED on.
    EXPECT_TRUE(test_support::eventually([] { return threads_named("swarm-rt") == 1; })) << "the node runs";
    EXPECT_EQ(StopListening(), 1);
    EXPECT_EQ(threads_named("swarm-rt"), 0u) << "StopListening ended the node";
  }
}

}  // namespace
