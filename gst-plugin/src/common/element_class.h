#pragma once
// The GObject set-up that both elements share: an instance that keeps its C++ state behind one
// pointer, its type registration, the class metadata, and the read-only "stats" property.
#include <gst/gst.h>

#include "gst-plugin/src/common/node_properties.h"

namespace sorvane {

// An element type derived from `ParentInstance`/`ParentClass` whose per-instance C++ state is a
// `State`, made in instance init and deleted in finalize. Any thread, as GObject calls it.
template <class ParentInstance, class ParentClass, class State>
class ElementType {
 public:
  struct Instance {
    ParentInstance parent;
    State* state;
  };
  struct Class {
    ParentClass parent_class;
  };

  static State& state_of(gpointer object) { return *reinterpret_cast<Instance*>(object)->state; }
  // The parent's class, known after begin_class_init.
  static ParentClass* parent_class() { return parent_class_; }

  // The type, registered under `name` on the first call (safe under concurrent first calls), after
  // `before_register` (which sets up the debug category). `class_init` must call begin_class_init first.
  static GType get_type(GType parent, const char* name, GClassInitFunc class_init, void (*before_register)()) {
    static gsize type = 0;
    if (g_once_init_enter(&type)) {
      before_register();
      GType registered = g_type_register_static_simple(parent, name, sizeof(Class), class_init, sizeof(Instance),
                                                       instance_init, GTypeFlags(0));
      g_once_init_leave(&type, registered);
    }
    return type;
  }

  // Remembers the parent class, hooks finalize and sets the element's metadata and its one pad.
  static void begin_class_init(gpointer klass, const char* long_name, const char* classification,
                               const char* description, GstStaticPadTemplate* pad_template) {
    parent_class_ = static_cast<ParentClass*>(g_type_class_peek_parent(klass));
    G_OBJECT_CLASS(klass)->finalize = finalize;
    auto* element_class = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(element_class, long_name, classification, description,
                                          "p2pvideo developers <p2pvideo@localhost>");
    gst_element_class_add_static_pad_template(element_class, pad_template);
  }

 private:
  static void instance_init(GTypeInstance* instance, gpointer) {
    reinterpret_cast<Instance*>(instance)->state = new State();
  }
  static void finalize(GObject* object) {
    delete reinterpret_cast<Instance*>(object)->state;
    G_OBJECT_CLASS(parent_class_)->finalize(object);
  }

  static inline ParentClass* parent_class_ = nullptr;
};

// Installs "stats", a read-only GstStructure described by `blurb`, under `id`.
inline void install_stats_property(GObjectClass* object_class, guint id, const char* blurb) {
  g_object_class_install_property(
      object_class, id,
      g_param_spec_boxed("stats", "Statistics", blurb, GST_TYPE_STRUCTURE,
                         static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
}

}  // namespace sorvane
