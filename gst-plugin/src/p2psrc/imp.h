#pragma once
// p2psrc: a live source that receives H.264 or H.265 frames from the members of its group and pushes
// them downstream with caps taken from the stream's metadata.
#include <gst/gst.h>

namespace sorvane {

// The element type "Sorvane" (a GstPushSrc), registered on first use; any thread.
GType p2p_src_get_type();

// Registers the element factory "p2psrc" with rank NONE in `plugin` (null: statically, for tests).
bool register_p2psrc(GstPlugin* plugin);

}  // namespace sorvane
