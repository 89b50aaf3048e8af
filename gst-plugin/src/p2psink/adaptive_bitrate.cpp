#include "gst-plugin/src/p2psink/adaptive_bitrate.h"

#include <algorithm>

#include "gst-plugin/src/p2psink/debug_category.h"

// The GST_*_OBJECT macros below log to this category.
#define GST_CAT_DEFAULT sorvane::p2psink_debug

namespace sorvane {

void LinkRateWatch::on_frame(GstBaseSink* sink, const p2p::NodeHandle& node,
                             std::chrono::steady_clock::time_point now) {
  // The interval counts from the last check: with frames every 40 ms, checks fall at 0 and 280 ms.
  // The first frame always checks.
  if (last_check_ && now - *last_check_ < LINK_CHECK_INTERVAL) return;
  last_check_ = now;
  const auto peers = node.peer_stats();
  for (const auto& report : reporter_.update(now, peers))
    gst_element_post_message(GST_ELEMENT(sink), make_link_rate_message(GST_ELEMENT(sink), report));
  // Observed even with adaptation off, so the tracker has already seen earlier samples when it is
  // switched on.
  const auto slowest = slowest_.observe(peers);
  if (settings_.enabled.load(std::memory_order_relaxed)) adapt(sink, slowest, now);
}

void LinkRateWatch::adapt(GstBaseSink* sink, std::optional<LinkObservation> slowest,
                          std::chrono::steady_clock::time_point now) {
  const uint32_t floor = settings_.min_kbps.load(std::memory_order_relaxed);
  const BitrateLimits limits{floor, std::max(floor, settings_.max_kbps.load(std::memory_order_relaxed))};
  if (!driven_ && !encoder_missing_) {
    auto found = EncoderBitrate::find_upstream(GST_BASE_SINK_PAD(sink));
    if (!found) {
      encoder_missing_ = true;
      GST_WARNING_OBJECT(sink, "adaptive-bitrate: %s; the bit rate is left alone", found.error().c_str());
      return;
    }
    GST_INFO_OBJECT(sink, "adaptive-bitrate drives %s's \"bitrate\" (%s)", found->name().c_str(),
                    found->unit() == BitrateUnit::KilobitsPerSecond ? "kbit/s" : "bit/s");
    const uint32_t current = found->kbps();
    std::optional<DrivenBuffer> buffer;
    if (auto own = EncoderBuffer::of(found->element())) {
      const uint32_t given = own->ms();
      buffer.emplace(DrivenBuffer{std::move(*own), BufferFitter(given)});
    }
    driven_.emplace(Driven{std::move(*found), BitrateController(limits, current), limits, std::move(buffer)});
  }
  if (!driven_) return;
  if (driven_->limits.floor_kbps != limits.floor_kbps || driven_->limits.ceiling_kbps != limits.ceiling_kbps) {
    driven_->controller = BitrateController(limits, driven_->controller.bitrate_kbps());
    driven_->limits = limits;
  }
  const auto change = driven_->controller.decide(now, slowest);
  if (change) {
    GST_INFO_OBJECT(sink, "Encoder bit rate %u kbit/s (slowest link %" G_GUINT64_FORMAT " bit/s, %s)", *change,
                    slowest ? static_cast<guint64>(slowest->delivery_rate_bits_per_second) : 0,
                    slowest && slowest->path_limited ? "the bottleneck" : "not the bottleneck");
    driven_->encoder.set_kbps(*change);
  }
  auto& buffer = driven_->buffer;
  if (!buffer) return;
  const uint32_t burst = settings_.max_burst_ms.load(std::memory_order_relaxed);
  if (auto ms = buffer->fitter.fit(burst, driven_->controller.bitrate_kbps(), change, slowest)) {
    GST_INFO_OBJECT(sink, "Encoder buffer %u ms (%u ms of the slowest link's %" G_GUINT64_FORMAT " bit/s)", *ms,
                    burst, static_cast<guint64>(buffer->fitter.link_bits_per_second().value_or(0)));
    buffer->buffer.set_ms(*ms);
  }
}

}  // namespace sorvane
