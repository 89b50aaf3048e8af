#pragma once
// Puts the send time (send_time_sei.h) into every H.264 access unit that enters a p2psink, in front of
// its first slice, as the sink receives it; access units without avc caps pass unchanged. For a
// receiver on the same machine only: another machine's monotonic clock is not comparable.
#include "element_added_hook.h"

namespace tamsel_host {

// Stamps in every p2psink added to a bin while it lives. Any thread; each sink's stamps are made on its
// streaming thread.
class SendTimeStamper {
 public:
  SendTimeStamper();

 private:
  ElementAddedHook hook_;
};

}  // namespace tamsel_host
