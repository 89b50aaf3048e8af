#pragma once
// What p2psrc does with each received frame: metadata sets the caps, video becomes one buffer
// (directly or through the reordering buffer), anything else is ignored.
#include <gst/base/gstbasesrc.h>

#include "gst-plugin/src/p2psrc/source_state.h"
#include "p2p/link_frame.h"

namespace sorvane {

// Streaming thread only. Returns the buffer to push (full ownership), or null when the frame yields none.
GstBuffer* handle_frame(GstBaseSrc* src, SourceState& state, const p2p::data_link::LinkFrame& frame);

}  // namespace sorvane
