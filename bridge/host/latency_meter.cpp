#include "latency_meter.h"

#include <cstdio>

#include "runtime/gst/gst_ref.h"
#include "runtime/steady_now.h"
#include "send_time_sei.h"

namespace tamsel_host {
namespace {

// Where the latency is measured, as the status line names it.
constexpr const char* MEASURED = "p2psink->p2psrc";

double ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

GstPadProbeReturn read_access_unit(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  const int64_t now = rt::steady_now_ns();
  const std::optional<size_t> length_size = nal_length_size(pad);
  if (!length_size) return GST_PAD_PROBE_OK;
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  static_cast<LatencyMeter*>(data)->record(map.data, map.size, *length_size, now);
  gst_buffer_unmap(buffer, &map);
  return GST_PAD_PROBE_OK;
}

}  // namespace

LatencyMeter::LatencyMeter()
    : hook_("p2psrc", [this](GstElement* source) {
        const auto pad = rt::gst::ObjectRef<GstPad>::adopt(gst_element_get_static_pad(source, "src"));
        if (pad) gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, read_access_unit, this, nullptr);
      }) {}

void LatencyMeter::record(const uint8_t* data, size_t size, size_t length_size, int64_t now_ns) {
  const std::optional<SendTime> stamp = read_send_time({data, size}, length_size);
  std::lock_guard lock(mutex_);
  if (!stamp) {
    ++unstamped_;
    return;
  }
  const int64_t latency = now_ns - stamp->sent_ns;
  if (latency < 0 || latency > MAX_LATENCY_NS) {
    ++rejected_;
    return;
  }
  interval_.add(latency);
  total_.add(latency);
}

std::string LatencyMeter::interval_text() {
  std::lock_guard lock(mutex_);
  char text[160];
  if (interval_.count() == 0) {
    std::snprintf(text, sizeof text, " latency(%s): no stamped frames", MEASURED);
  } else {
    std::snprintf(text, sizeof text, " latency(%s): p50=%.2fms p99=%.2fms", MEASURED, ms(interval_.quantile_ns(0.5)),
                  ms(interval_.quantile_ns(0.99)));
  }
  interval_ = {};
  return text;
}

std::string LatencyMeter::summary_text() const {
  std::lock_guard lock(mutex_);
  char text[200];
  if (total_.count() == 0) {
    std::snprintf(text, sizeof text, " latency(%s): no stamped frames unstamped=%llu rejected=%llu", MEASURED,
                  static_cast<unsigned long long>(unstamped_), static_cast<unsigned long long>(rejected_));
  } else {
    std::snprintf(text, sizeof text,
                  " latency(%s): p50=%.2fms p99=%.2fms max=%.2fms stamped=%llu unstamped=%llu rejected=%llu", MEASURED,
                  ms(total_.quantile_ns(0.5)), ms(total_.quantile_ns(0.99)), ms(total_.max_ns()),
                  static_cast<unsigned long long>(total_.count()), static_cast<unsigned long long>(unstamped_),
                  static_cast<unsigned long long>(rejected_));
  }
  return text;
}

}  // namespace tamsel_host
