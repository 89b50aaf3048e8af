#pragma once
// Shared helpers of the bridge tests: recorders behind the C callbacks (which carry no user data, so
// the recorders are process-wide), free loopback ports and a small owner for the tests' own GStreamer
// pipelines. Waiting is the shared test_support::eventually().
#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tamsel/tamsel.h"
#include "tests/support/eventually.h"

namespace tamsel_test {

using namespace std::chrono_literals;

// DEADLINE is generous: pipelines with encoders start slowly under ThreadSanitizer.
using test_support::eventually;
using test_support::DEADLINE;

// Collects every text passed to the LoggingDelegate.
class LogRecorder {
 public:
  static LogRecorder& instance();
  // Registers the recorder as the LoggingDelegate.
  void install();
  void clear();
  std::vector<std::string> texts() const;
  bool contains(const std::string& text) const;
  // The bridge's own texts, in order (GStreamer debug messages left out).
  std::vector<std::string> bridge_texts() const;
  bool wait_for(const std::string& text, std::chrono::milliseconds deadline = DEADLINE) const;

 private:
  static void on_text(const char* text);
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

// Initialises GStreamer through the bridge once per process, with the log recorder installed.
void ensure_initialized();

// A UDP port on 127.0.0.1 that was free a moment ago.
uint16_t free_udp_port();

// A pipeline of the test's own (a sender, a server's feed), set to PLAYING and stopped on destruction.
class OwnPipeline {
 public:
  explicit OwnPipeline(const std::string& description);
  ~OwnPipeline();
  OwnPipeline(const OwnPipeline&) = delete;
  OwnPipeline& operator=(const OwnPipeline&) = delete;
  bool started() const { return pipeline_ != nullptr; }

 private:
  GstElement* pipeline_ = nullptr;
};

}  // namespace tamsel_test
