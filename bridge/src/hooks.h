#pragma once
// The optional hooks that StartListening installs on elements the host names: RTSP source signals,
// the RTP bin's new-SSRC signal, and buffer probes on the depayloader and the parser.
#include <gst/gst.h>

#include "runtime/gst/gst_ref.h"

namespace tamsel {

// The element named `name` in `pipeline` (searched recursively), or empty. A pipeline that is a lone
// element matches by its own name.
rt::gst::ObjectRef<GstElement> find_element(GstElement* pipeline, const char* name);

// Each installs its hook on the named element and logs whether it was found. Run by StartListening.
void hook_rtspsrc(GstElement* pipeline, const char* name);
void hook_rtpbin(GstElement* pipeline, const char* name);
void hook_rtpdepay(GstElement* pipeline, const char* name);
void hook_parser(GstElement* pipeline, const char* name);

}  // namespace tamsel
