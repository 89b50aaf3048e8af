#include "p2p_source_watch.h"

#include <gst/gst.h>

#include <mutex>

#include "element_added_hook.h"

namespace tamsel_host {

struct P2pSourceWatch::Impl {
  mutable std::mutex mutex;
  GWeakRef element;  // under mutex
  std::optional<ElementAddedHook> hook;

  Impl() {
    g_weak_ref_init(&element, nullptr);
    hook.emplace("p2psrc", [this](GstElement* added) {
      std::lock_guard lock(mutex);
      g_weak_ref_set(&element, added);
    });
  }
  ~Impl() {
    hook.reset();
    g_weak_ref_clear(&element);
  }
};

P2pSourceWatch::P2pSourceWatch() : impl_(std::make_unique<Impl>()) {}

P2pSourceWatch::~P2pSourceWatch() = default;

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
