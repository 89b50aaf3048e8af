/*
 * Finds the nearest element upstream of a sink pad that has a "bitrate" property, then reads and
 * writes that property in kbit/s. The search alternates between two steps: from a sink pad to the
 * element feeding it, and from that element to its own first sink pad. Type, flags and unit are
 * checked once, during the search, so the getter and setter can rely on a 32-bit integer spec with
 * a known unit.
 */
#include "gst-plugin/src/p2psink/encoder_bitrate.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace sorvane {
namespace {

rt::gst::ObjectRef<GstElement> upstream_element(GstPad* sink_pad) {
  auto peer = rt::gst::ObjectRef<GstPad>::adopt(gst_pad_get_peer(sink_pad));
  if (!peer) return {};
  // Through ghost pads and proxies to the element that really produces the data.
  GstPad* real = peer.get();
  rt::gst::ObjectRef<GstPad> target;
  // Bins inside bins need several turns. Assigning `target` drops the previous ghost pad only
  // after the next pad has been taken from it.
  while (GST_IS_GHOST_PAD(real)) {
    target = rt::gst::ObjectRef<GstPad>::adopt(gst_ghost_pad_get_target(GST_GHOST_PAD(real)));
    if (!target) return {};
    real = target.get();
  }
  return rt::gst::ObjectRef<GstElement>::adopt(gst_pad_get_parent_element(real));
}

rt::gst::ObjectRef<GstPad> first_sink_pad(GstElement* element) {
  GstPad* found = nullptr;
  // The reference is taken under the object lock, so the pad cannot be freed between reading the
  // list and using it. An element without sink pads gives an empty result, which ends the search.
  GST_OBJECT_LOCK(element);
  if (element->sinkpads != nullptr) found = GST_PAD(gst_object_ref(element->sinkpads->data));
  GST_OBJECT_UNLOCK(element);
  return rt::gst::ObjectRef<GstPad>::adopt(found);
}

std::optional<BitrateUnit> unit_of(GParamSpec* spec) {
  const char* blurb = g_param_spec_get_blurb(spec);
  if (blurb == nullptr) return std::nullopt;
  std::string text(blurb);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  // Kilobit spellings go first because they contain the bit spellings: "kbit/sec" also matches
  // "bit/s", and would be read as 1000 times too small a unit.
  for (std::string_view kilo : {"kbit", "kbps", "kb/s", "kilobit"})
    if (text.find(kilo) != std::string::npos) return BitrateUnit::KilobitsPerSecond;
  for (std::string_view bits : {"bits per second", "bit/s", "bits/s", "bit/sec", "bits/sec", "bps"})
    if (text.find(bits) != std::string::npos) return BitrateUnit::BitsPerSecond;
  return std::nullopt;
}

std::string element_name(GstElement* element) {
  std::unique_ptr<gchar, rt::gst::GFreeDeleter> name(gst_object_get_name(GST_OBJECT(element)));
  return name ? std::string(name.get()) : std::string();
}

uint64_t to_unit(uint32_t kbps, BitrateUnit unit) {
  return unit == BitrateUnit::KilobitsPerSecond ? kbps : uint64_t{kbps} * 1000;
}

}  // namespace

rt::Expected<EncoderBitrate, std::string> EncoderBitrate::find_upstream(GstPad* sink_pad) {
  auto pad = rt::gst::ObjectRef<GstPad>::retain(sink_pad);
  for (int hop = 0; hop < MAX_UPSTREAM_ELEMENTS && pad; ++hop) {
    auto element = upstream_element(pad.get());
    if (!element) break;
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element.get()), "bitrate");
    // The first element with the property settles the search: an unusable one is an error, not a
    // reason to look further.
    if (spec != nullptr) {
      const std::string name = element_name(element.get());
      if (!G_IS_PARAM_SPEC_UINT(spec) && !G_IS_PARAM_SPEC_INT(spec))
        return rt::unexpected(name + "'s \"bitrate\" is not a 32-bit integer");
      if ((spec->flags & G_PARAM_WRITABLE) == 0 || (spec->flags & GST_PARAM_MUTABLE_PLAYING) == 0)
        return rt::unexpected(name + "'s \"bitrate\" cannot change while playing");
      auto unit = unit_of(spec);
      if (!unit) return rt::unexpected(name + "'s \"bitrate\" does not say its unit");
      return EncoderBitrate(std::move(element), spec, *unit);
    }
    pad = first_sink_pad(element.get());
  }
  return rt::unexpected(std::string("no element upstream has a \"bitrate\" property"));
}

uint32_t EncoderBitrate::kbps() const {
  GValue value = G_VALUE_INIT;
  g_value_init(&value, spec_->value_type);
  g_object_get_property(G_OBJECT(encoder_.get()), spec_->name, &value);
  // A negative signed value reads as 0.
  const uint64_t raw = G_IS_PARAM_SPEC_UINT(spec_) ? g_value_get_uint(&value)
                                                   : static_cast<uint64_t>(std::max(0, g_value_get_int(&value)));
  g_value_unset(&value);
  return static_cast<uint32_t>(unit_ == BitrateUnit::KilobitsPerSecond ? raw : raw / 1000);
}

void EncoderBitrate::set_kbps(uint32_t kbps) const {
  const uint64_t wanted = to_unit(kbps, unit_);
  GValue value = G_VALUE_INIT;
  g_value_init(&value, spec_->value_type);
  if (G_IS_PARAM_SPEC_UINT(spec_)) {
    const auto* range = G_PARAM_SPEC_UINT(spec_);
    g_value_set_uint(&value, static_cast<guint>(std::clamp<uint64_t>(wanted, range->minimum, range->maximum)));
  } else {
    const auto* range = G_PARAM_SPEC_INT(spec_);
    // Capped before the signed cast: 3,000,000 kbit/s is 3,000,000,000 bit/s, which becomes
    // 2,147,483,647 and is then held to the property's range.
    g_value_set_int(&value, static_cast<gint>(std::clamp<int64_t>(static_cast<int64_t>(std::min<uint64_t>(wanted, INT32_MAX)),
                                                                  range->minimum, range->maximum)));
  }
  g_object_set_property(G_OBJECT(encoder_.get()), spec_->name, &value);
  g_value_unset(&value);
}

std::string EncoderBitrate::name() const { return element_name(encoder_.get()); }

}  // namespace sorvane
