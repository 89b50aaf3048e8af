#pragma once
// The "bitrate" property of the encoder upstream of p2psink, read and written in kbit/s whatever unit
// the encoder uses.
#include <gst/gst.h>

#include <cstdint>
#include <string>

#include "runtime/expected.h"
#include "runtime/gst/gst_ref.h"

namespace sorvane {

// How far upstream the search goes: parsers, queues and capsfilters sit between an encoder and the
// sink, and a longer chain is not one this search should walk.
inline constexpr int MAX_UPSTREAM_ELEMENTS = 16;

// The unit of an encoder's "bitrate", told by the property's description: x264enc, x265enc and the
// hardware encoders say "kbit/sec" or "kbps", openh264enc says "bits per second".
enum class BitrateUnit { KilobitsPerSecond, BitsPerSecond };

// One encoder's "bitrate" (an unsigned or signed integer property that can change while PLAYING).
// Holds a reference to the encoder; any thread (GObject properties are thread-safe).
class EncoderBitrate {
 public:
  // Walks upstream from `sink_pad` through each element's first sink pad, up to MAX_UPSTREAM_ELEMENTS,
  // for the first element with a "bitrate" property. Fails with the reason when there is none, or its
  // type, flags or unit are not ones this can drive.
  static rt::Expected<EncoderBitrate, std::string> find_upstream(GstPad* sink_pad);

  uint32_t kbps() const;
  // Sets the encoder to `kbps` (converted to its unit, kept within the property's range).
  void set_kbps(uint32_t kbps) const;
  std::string name() const;
  BitrateUnit unit() const { return unit_; }
  GstElement* element() const { return encoder_.get(); }

 private:
  EncoderBitrate(rt::gst::ObjectRef<GstElement> encoder, GParamSpec* spec, BitrateUnit unit)
      : encoder_(std::move(encoder)), spec_(spec), unit_(unit) {}

  rt::gst::ObjectRef<GstElement> encoder_;
  GParamSpec* spec_;  // owned by the encoder's class, which outlives the instance we hold
  BitrateUnit unit_;
};

}  // namespace sorvane
