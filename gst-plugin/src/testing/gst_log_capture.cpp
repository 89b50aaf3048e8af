/*
 * Swaps GStreamer's default log printer for a callback that keeps one category's lines, until the
 * destructor puts the printer back. The callback runs on the thread that logs, appends under the
 * mutex and wakes wait_for().
 */
#include "gst-plugin/src/testing/gst_log_capture.h"

#include <algorithm>

namespace sorvane::testing {

GstLogCapture::GstLogCapture(std::string_view category) : category_(category) {
  gst_debug_set_active(true);
  gst_debug_set_threshold_for_name(category_.c_str(), GST_LEVEL_TRACE);
  gst_debug_remove_log_function(gst_debug_log_default);
  gst_debug_add_log_function(&GstLogCapture::record, this, nullptr);
}

GstLogCapture::~GstLogCapture() {
  // Finds the callback by the `this` registered with it.
  gst_debug_remove_log_function_by_data(this);
  gst_debug_add_log_function(gst_debug_log_default, nullptr, nullptr);
}

void GstLogCapture::record(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*, gint,
                           GObject*, GstDebugMessage* message, gpointer self) {
  auto* capture = static_cast<GstLogCapture*>(self);
  // A log function gets the lines of all categories. category_ does not change after construction,
  // so it is read without the lock.
  if (capture->category_ != gst_debug_category_get_name(category)) return;
  std::lock_guard lock(capture->mutex_);
  // The text belongs to the message, so it is copied.
  capture->lines_.push_back(GstLogLine{level, gst_debug_message_get(message)});
  capture->changed_.notify_all();
}

std::vector<GstLogLine> GstLogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

size_t GstLogCapture::count(GstDebugLevel level, std::string_view text) const {
  std::lock_guard lock(mutex_);
  return std::count_if(lines_.begin(), lines_.end(),
                       [&](const GstLogLine& line) { return line.level == level && line.text == text; });
}

bool GstLogCapture::wait_for(GstDebugLevel level, std::string_view text, size_t times,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before the first wait, so lines recorded earlier count too; on a
  // timeout its last result is returned.
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const GstLogLine& line) {
             return line.level == level && line.text == text;
           })) >= times;
  });
}

void GstLogCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace sorvane::testing
