#pragma once
// Owners for GLib and GStreamer handles, shared by the bridge and the plug-in. Taking a new reference
// and adopting a reference that a call returned are two different, visible calls: ObjectRef::adopt(p)
// and ObjectRef::retain(p).
#include <gst/gst.h>

#include <memory>
#include <utility>

namespace rt::gst {

// Holds one reference to a GObject-derived instance (elements, pads, buses, RTP sessions and sources).
template <class T>
class ObjectRef {
 public:
  ObjectRef() = default;
  static ObjectRef adopt(T* object) { return ObjectRef(object); }
  // Adopts a reference that may be floating (GStreamer's "transfer floating" results), sinking it.
  static ObjectRef adopt_floating(T* object) {
    if (object != nullptr && g_object_is_floating(object)) g_object_ref_sink(object);
    return ObjectRef(object);
  }
  static ObjectRef retain(T* object) {
    if (object != nullptr) g_object_ref(object);
    return ObjectRef(object);
  }
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  ObjectRef(ObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ObjectRef& operator=(ObjectRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~ObjectRef() { reset(); }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() {
    if (object_ != nullptr) g_object_unref(std::exchange(object_, nullptr));
  }

 private:
  explicit ObjectRef(T* object) : object_(object) {}
  T* object_ = nullptr;
};

// Holds one reference to a GstMiniObject-derived instance (samples, caps).
template <class T>
class MiniObjectRef {
 public:
  MiniObjectRef() = default;
  static MiniObjectRef adopt(T* object) { return MiniObjectRef(object); }
  MiniObjectRef(const MiniObjectRef&) = delete;
  MiniObjectRef& operator=(const MiniObjectRef&) = delete;
  MiniObjectRef(MiniObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  MiniObjectRef& operator=(MiniObjectRef&&) = delete;
  ~MiniObjectRef() {
    if (object_ != nullptr) gst_mini_object_unref(GST_MINI_OBJECT_CAST(object_));
  }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit MiniObjectRef(T* object) : object_(object) {}
  T* object_ = nullptr;
};

struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
struct ErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
struct StructureDeleter {
  void operator()(GstStructure* s) const { gst_structure_free(s); }
};

// A text that GLib allocated and g_free releases.
using GText = std::unique_ptr<gchar, GFreeDeleter>;
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;
using StructurePtr = std::unique_ptr<GstStructure, StructureDeleter>;

}  // namespace rt::gst
