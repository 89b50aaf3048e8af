#include "element_added_hook.h"

#include <utility>

namespace tamsel_host {

ElementAddedHook::ElementAddedHook(std::string factory_name, Callback on_added)
    : factory_name_(std::move(factory_name)), on_added_(std::move(on_added)) {
  g_type_class_unref(g_type_class_ref(GST_TYPE_BIN));
  signal_id_ = g_signal_lookup("element-added", GST_TYPE_BIN);
  hook_id_ = g_signal_add_emission_hook(signal_id_, 0, on_element_added, this, nullptr);
}

ElementAddedHook::~ElementAddedHook() { g_signal_remove_emission_hook(signal_id_, hook_id_); }

gboolean ElementAddedHook::on_element_added(GSignalInvocationHint*, guint count, const GValue* values,
                                            gpointer data) {
  if (count < 2) return TRUE;
  auto* self = static_cast<ElementAddedHook*>(data);
  auto* added = static_cast<GstElement*>(g_value_get_object(&values[1]));
  GstElementFactory* factory = added != nullptr ? gst_element_get_factory(added) : nullptr;
  if (factory != nullptr && self->factory_name_ == gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory))) {
    self->on_added_(added);
  }
  return TRUE;
}

}  // namespace tamsel_host
