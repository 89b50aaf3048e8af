#pragma once
// The application sink's new-sample callback: hands each decoded frame to the TextureCreationDelegate.
#include <gst/app/gstappsink.h>

namespace tamsel {

// Runs on the sink's streaming thread. Pulls the sample, reads "width" and "height" from its caps
// (0 when missing), maps the buffer and calls the delegate with the mapped bytes. Returns
// GST_FLOW_ERROR when there is no sample, GST_FLOW_OK otherwise (also when mapping fails).
GstFlowReturn hand_over_frame(GstAppSink* sink, gpointer user_data);

}  // namespace tamsel
