#pragma once
// Tells the host about every element of one factory that is added to a bin, in any pipeline the
// bridge builds: the bridge's C interface has no way to reach an element, but GStreamer tells every
// process which elements are added to a bin.
#include <gst/gst.h>

#include <functional>
#include <string>

namespace tamsel_host {

// Calls `on_added` for each element made by the factory `factory_name` that is added to a bin, from
// the hook's creation (after GStreamer was initialised) to its destruction. The call runs on the thread
// that adds the element (the one that parses the launch description).
class ElementAddedHook {
 public:
  using Callback = std::function<void(GstElement*)>;
  ElementAddedHook(std::string factory_name, Callback on_added);
  ElementAddedHook(const ElementAddedHook&) = delete;
  ElementAddedHook& operator=(const ElementAddedHook&) = delete;
  ~ElementAddedHook();

 private:
  static gboolean on_element_added(GSignalInvocationHint*, guint count, const GValue* values, gpointer data);

  std::string factory_name_;
  Callback on_added_;
  guint signal_id_ = 0;
  gulong hook_id_ = 0;
};

}  // namespace tamsel_host
