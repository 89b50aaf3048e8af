// Tamsel runs a pipeline with p2psrc the way the host does: Initialize names the plug-in file, and
// StopListening leaves no node behind. Runs in a network namespace of its own (the node uses mDNS).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "p2p/src/keys/keys.h"
#include "tamsel/tamsel.h"
#include "tests/support/eventually.h"
#include "tests/support/process_usage.h"

namespace {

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
    EXPECT_TRUE(test_support::eventually([] { return test_support::count_threads_named("swarm-rt") == 1; }))
        << "the node runs";
    EXPECT_EQ(StopListening(), 1);
    EXPECT_EQ(test_support::count_threads_named("swarm-rt"), 0u) << "StopListening ended the node";
  }
}

}  // namespace
