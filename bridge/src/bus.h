#pragma once
// The pipeline's bus watch function and its message handlers.
#include <gst/gst.h>

namespace tamsel {

// The bus watch function. Runs on the main-loop thread: dispatches ERROR, STATE_CHANGED, QOS and
// PROGRESS messages to their handlers, ignores the rest, and always keeps the watch installed.
gboolean dispatch_bus_message(GstBus* bus, GstMessage* message, gpointer user_data);

}  // namespace tamsel
