#pragma once
// For tests: records the GStreamer debug lines of one category while it lives.
#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane::testing {

struct GstLogLine {
  GstDebugLevel level;
  std::string text;
};

// Lowers the category's threshold to TRACE and records its lines instead of printing them (GStreamer's
// own printing is off while one lives). One at a time per process; any thread; internally locked.
class GstLogCapture {
 public:
  explicit GstLogCapture(std::string_view category);
  GstLogCapture(const GstLogCapture&) = delete;
  GstLogCapture& operator=(const GstLogCapture&) = delete;
  ~GstLogCapture();

  std::vector<GstLogLine> lines() const;
  // How many recorded lines at `level` equal `text`.
  size_t count(GstDebugLevel level, std::string_view text) const;
  // Waits up to `timeout` until at least `times` such lines were recorded.
  bool wait_for(GstDebugLevel level, std::string_view text, size_t times = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  void clear();

 private:
  static void record(GstDebugCategory* category, GstDebugLevel level, const gchar* file, const gchar* function,
                     gint line, GObject* object, GstDebugMessage* message, gpointer self);

  std::string category_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<GstLogLine> lines_;
};

}  // namespace sorvane::testing
