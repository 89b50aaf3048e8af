/*
 * Takes the next ERROR off a bus and copies it into plain values, so the caller has nothing to
 * free.
 */
#include "gst-plugin/src/testing/bus_errors.h"

namespace sorvane::testing {

PostedError pop_error(GstBus* bus, GstClockTime timeout) {
  GstMessage* message = gst_bus_timed_pop_filtered(bus, timeout, GST_MESSAGE_ERROR);
  if (message == nullptr) return {};
  GError* error = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_error(message, &error, &debug);
  // Copied before the frees below; a null debug text cannot initialise a std::string.
  PostedError posted{error->domain, error->code, error->message, debug != nullptr ? debug : ""};
  g_error_free(error);
  g_free(debug);
  gst_message_unref(message);
  return posted;
}

}  // namespace sorvane::testing
