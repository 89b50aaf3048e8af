// The callback setters, the version text and Deinitialize: exports that take no lock and touch
// GStreamer not at all.
#include "bridge_state.h"

using tamsel::bridge_state;

extern "C" {

TAMSEL_API const char* GetDllVersion(void) { return "0.1.2"; }

// A thread that loaded the old pointer just before the store may still call it after this returns,
// so the host must keep a replaced function callable.
TAMSEL_API int32_t SetLoggingDelegate(LoggingDelegate delegate) {
  bridge_state().delegates.logging.store(delegate);
  return 1;
}

// The slot is loaded anew for each frame, so a change while a pipeline runs takes effect from the
// next frame handed over.
TAMSEL_API int32_t SetTextureCreationDelegate(TextureCreationDelegate delegate) {
  bridge_state().delegates.texture_creation.store(delegate);
  return 1;
}

TAMSEL_API int32_t SetBusErrorDelegate(BusErrorDelegate delegate) {
  bridge_state().delegates.bus_error.store(delegate);
  return 1;
}

TAMSEL_API int32_t SetBusProgressDelegate(BusProgressDelegate delegate) {
  bridge_state().delegates.bus_progress.store(delegate);
  return 1;
}

TAMSEL_API int32_t SetRtpHeaderExtensionDumpDelegate(RtpHeaderExtensionDumpDelegate delegate) {
  bridge_state().delegates.rtp_header_extension_dump.store(delegate);
  return 1;
}

TAMSEL_API int32_t SetSdpDumpDelegate(SdpDumpDelegate delegate) {
  bridge_state().delegates.sdp_dump.store(delegate);
  return 1;
}

TAMSEL_API int32_t SetStateChangeDelegate(StateChangeDelegate delegate) {
  bridge_state().delegates.state_change.store(delegate);
  return 1;
}

TAMSEL_API int32_t SetQosDelegate(QosDelegate delegate) {
  bridge_state().delegates.qos.store(delegate);
  return 1;
}

// The countdown to the next report runs even while this slot is null: a delegate set after the 1st
// buffer first gets caps with the 302nd.
TAMSEL_API int32_t SetCapsDumpDelegate(CapsDumpDelegate delegate) {
  bridge_state().delegates.caps_dump.store(delegate);
  return 1;
}

TAMSEL_API int32_t Deinitialize(void) { return 1; }

}  // extern "C"
