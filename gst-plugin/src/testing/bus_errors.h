#pragma once
// For tests: ERROR messages of a bus as an application reads them.
#include <gst/gst.h>

#include <string>

namespace sorvane::testing {

// One ERROR message: its domain, code, message and debug text ("" where it has none).
struct PostedError {
  GQuark domain = 0;
  gint code = 0;
  std::string message;
  std::string debug;
};

// The next ERROR message on `bus` within `timeout` (0: only one already queued), or an empty one.
PostedError pop_error(GstBus* bus, GstClockTime timeout);

}  // namespace sorvane::testing
