#pragma once
// Received payload bytes as a GStreamer buffer, without copying them.
#include <gst/gst.h>

#include "runtime/bytes.h"

namespace sorvane {

// A new buffer (full ownership to the caller) with one read-only memory block that views `payload`'s
// bytes and keeps its block alive until the memory is freed. No timestamps, offsets or flags are set.
// Any thread.
GstBuffer* wrap_payload(const rt::Bytes& payload);

}  // namespace sorvane
