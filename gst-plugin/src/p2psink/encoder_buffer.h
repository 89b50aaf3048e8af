#pragma once
// The rate-control buffer of the encoder upstream of p2psink (x264enc's "vbv-buf-capacity"), in
// milliseconds of the encoder's bit rate: the most one frame can take above the average, so the size
// of the key frames.
#include <gst/gst.h>

#include <cstdint>
#include <optional>

#include "runtime/gst/gst_ref.h"

namespace sorvane {

// One encoder's buffer property. Holds a reference to the encoder; any thread (GObject properties are
// thread-safe).
class EncoderBuffer {
 public:
  // The buffer of `encoder`: an unsigned property named "vbv-buf-capacity" that can change while
  // playing and whose description says milliseconds; absent otherwise.
  static std::optional<EncoderBuffer> of(GstElement* encoder);

  uint32_t ms() const;
  // Sets the buffer to `ms`, kept within the property's range.
  void set_ms(uint32_t ms) const;

 private:
  EncoderBuffer(rt::gst::ObjectRef<GstElement> encoder, GParamSpec* spec)
      : encoder_(std::move(encoder)), spec_(spec) {}

  rt::gst::ObjectRef<GstElement> encoder_;
  GParamSpec* spec_;  // owned by the encoder's class, which outlives the instance we hold
};

}  // namespace sorvane
