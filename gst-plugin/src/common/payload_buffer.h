#pragma once
// Payload bytes as GStreamer buffers and GStreamer buffers as payload bytes, without copying them.
#include <gst/gst.h>

#include <optional>

#include "runtime/bytes.h"

namespace sorvane {

// A new buffer (full ownership to the caller) with one read-only memory block that views `payload`'s
// bytes and keeps its block alive until the memory is freed. No timestamps, offsets or flags are set.
// Any thread.
GstBuffer* wrap_payload(const rt::Bytes& payload);

// The bytes of `buffer` as a read-only view that keeps a reference on the buffer, mapped for reading,
// until the last copy of the view is released (then it is unmapped and unreferenced on whichever
// thread that happens). A buffer of one memory block is not copied. Nothing when it cannot be mapped.
// Any thread.
std::optional<rt::Bytes> view_buffer(GstBuffer* buffer);

}  // namespace sorvane
