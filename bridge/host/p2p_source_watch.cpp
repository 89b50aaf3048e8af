/*
 * A process-wide emission hook on the bin signal records the newest p2psrc in a weak reference, so
 * watching does not keep the element alive. The hook runs on whichever thread adds the element and
 * read() on its caller's, so both go through the mutex. read() briefly turns the reference into a
 * strong one and queries the element outside the lock.
 */
#include "p2p_source_watch.h"

#include <gst/gst.h>

#include <cstring>
#include <mutex>

namespace tamsel_host {

struct P2pSourceWatch::Impl {
  mutable std::mutex mutex;
  GWeakRef element;  // under mutex
  guint signal_id = 0;
  gulong hook_id = 0;

  static gboolean on_element_added(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
    if (count < 2) return TRUE;
    auto* added = static_cast<GstElement*>(g_value_get_object(&values[1]));
    GstElementFactory* factory = added != nullptr ? gst_element_get_factory(added) : nullptr;
    if (factory != nullptr && std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "p2psrc") == 0) {
      auto* self = static_cast<P2pSourceWatch::Impl*>(data);
      std::lock_guard lock(self->mutex);
      g_weak_ref_set(&self->element, added);
    }
    // FALSE would remove the hook after this emission.
    return TRUE;
  }
};

P2pSourceWatch::P2pSourceWatch() : impl_(std::make_unique<Impl>()) {
  g_weak_ref_init(&impl_->element, nullptr);
  // The signal is registered when the class is initialised; without this the lookup below could
  // return 0 before the first bin exists.
  g_type_class_unref(g_type_class_ref(GST_TYPE_BIN));
  impl_->signal_id = g_signal_lookup("element-added", GST_TYPE_BIN);
  impl_->hook_id = g_signal_add_emission_hook(impl_->signal_id, 0, Impl::on_element_added, impl_, nullptr);
}

P2pSourceWatch::~P2pSourceWatch() {
  g_signal_remove_emission_hook(impl_->signal_id, impl_->hook_id);
  g_weak_ref_clear(&impl_->element);
}

std::optional<P2pSourceStats> P2pSourceWatch::read() const {
  GObject* element = nullptr;
  {
    std::lock_guard lock(impl_->mutex);
    element = static_cast<GObject*>(g_weak_ref_get(&impl_->element));
  }
  if (element == nullptr) return std::nullopt;
  GstStructure* stats = nullptr;
  g_object_get(element, "stats", &stats, nullptr);
  g_object_unref(element);
  if (stats == nullptr) return std::nullopt;
  P2pSourceStats result;
  guint64 frames = 0, bytes = 0;
  guint peers = 0;
  // Each getter leaves its variable alone when the field is missing or has another type, so that
  // figure stays 0.
  gst_structure_get_uint64(stats, "frames-received", &frames);
  gst_structure_get_uint64(stats, "bytes-received", &bytes);
  gst_structure_get_uint(stats, "admitted-peers", &peers);
  gst_structure_free(stats);
  result.frames_received = frames;
  result.bytes_received = bytes;
  result.admitted_peers = peers;
  return result;
}

}  // namespace tamsel_host
