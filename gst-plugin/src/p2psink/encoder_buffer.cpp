#include "gst-plugin/src/p2psink/encoder_buffer.h"

#include <algorithm>
#include <string_view>

namespace sorvane {

std::optional<EncoderBuffer> EncoderBuffer::of(GstElement* encoder) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), "vbv-buf-capacity");
  if (spec == nullptr || !G_IS_PARAM_SPEC_UINT(spec)) return std::nullopt;
  if ((spec->flags & G_PARAM_READWRITE) != G_PARAM_READWRITE || (spec->flags & GST_PARAM_MUTABLE_PLAYING) == 0)
    return std::nullopt;
  const char* blurb = g_param_spec_get_blurb(spec);
  if (blurb == nullptr || std::string_view(blurb).find("millisecond") == std::string_view::npos) return std::nullopt;
  return EncoderBuffer(rt::gst::ObjectRef<GstElement>::retain(encoder), spec);
}

uint32_t EncoderBuffer::ms() const {
  guint value = 0;
  g_object_get(G_OBJECT(encoder_.get()), spec_->name, &value, nullptr);
  return value;
}

void EncoderBuffer::set_ms(uint32_t ms) const {
  const auto* range = G_PARAM_SPEC_UINT(spec_);
  g_object_set(G_OBJECT(encoder_.get()), spec_->name, std::clamp<guint>(ms, range->minimum, range->maximum), nullptr);
}

}  // namespace sorvane
