/*
 * Gathers log texts from whichever thread calls the delegate into one locked list, which tests
 * clear, copy and search. The recorder has to be installed before Initialize runs, or the start-up
 * texts are lost; ensure_initialized keeps that order. The rest supplies what tests need around
 * the bridge: a loopback port and pipelines of their own that report failure through a null
 * pointer instead of throwing.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace tamsel_test {

LogRecorder& LogRecorder::instance() {
  // Never deleted, so a log call arriving during process exit still finds a live recorder.
  static LogRecorder* const recorder = new LogRecorder;
  return *recorder;
}

void LogRecorder::install() { SetLoggingDelegate(&LogRecorder::on_text); }

void LogRecorder::on_text(const char* text) {
  LogRecorder& self = instance();
  std::lock_guard lock(self.mutex_);
  // The text is copied. A null one is stored as "<null>", so it still counts as an entry.
  self.texts_.emplace_back(text != nullptr ? text : "<null>");
}

void LogRecorder::clear() {
  std::lock_guard lock(mutex_);
  texts_.clear();
}

std::vector<std::string> LogRecorder::texts() const {
  std::lock_guard lock(mutex_);
  return texts_;
}

// Matches whole texts: "Pipeline launch" does not find "Pipeline launch failed".
bool LogRecorder::contains(const std::string& text) const {
  std::lock_guard lock(mutex_);
  return std::find(texts_.begin(), texts_.end(), text) != texts_.end();
}

std::vector<std::string> LogRecorder::bridge_texts() const {
  // Filtering is by exact match, so a bridge text that is not listed here vanishes from the tests'
  // comparisons without notice.
  static const std::vector<std::string> known = {
      "gst_init() called",
      "Pipeline launch failed",
      "Appsink element not found",
      "failed to set pipeline as PLAYING",
      "Pipeline launched successfully",
      "Previous pipeline exists, stopping it...",
      "Failed to stop pipeline gracefully",
      "Pipeline cleanup completed",
      "rtspsrc callbacks added",
      "Named rtspsrc element not found",
      "rtpbin callbacks added",
      "Named rtpbin element not found",
      "Attached pad probe to rtpdepay",
      "Named rtpdepay element not found",
      "Attached frame counter to frame parser",
      "Named parser element not found",
      "StartListening called before Initialize",
  };
  std::vector<std::string> out;
  for (const std::string& text : texts()) {
    if (std::find(known.begin(), known.end(), text) != known.end()) out.push_back(text);
  }
  return out;
}

bool LogRecorder::wait_for(const std::string& text, std::chrono::milliseconds deadline) const {
  // The lock is taken anew for each poll, so the delegate can append between polls.
  return eventually([&] { return contains(text); }, deadline);
}

void ensure_initialized() {
  static std::once_flag once;
  std::call_once(once, [] {
    LogRecorder::instance().install();
    Initialize(1, "", nullptr, 0);
  });
}

uint16_t free_udp_port() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back. If any step fails
  // the result stays 0, which callers check for.
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

OwnPipeline::OwnPipeline(const std::string& description) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  // Even a recoverable parse error counts as failure here, so a partly built pipeline is dropped
  // and started() stays false.
  if (error != nullptr) {
    g_error_free(error);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return;
  }
  // Only FAILURE is rejected; a live or asynchronous start returns another value and passes.
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // An element must be back in the NULL state before its last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return;
  }
  pipeline_ = pipeline;
}

OwnPipeline::~OwnPipeline() {
  if (pipeline_ == nullptr) return;
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  gst_object_unref(pipeline_);
}

}  // namespace tamsel_test

// ThreadSanitizer: GLib, GStreamer and its plug-ins are not instrumented, so their own locks are
// invisible and their malloc/free/memcpy calls look racy. Only interceptor calls made from such
// uninstrumented modules are ignored; every access by the bridge and the tests is still checked, and
// pthread synchronisation is still tracked wherever it comes from.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
