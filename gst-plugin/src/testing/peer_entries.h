#pragma once
// For tests: the entries of the "peers" array in an element's "stats".
#include <gst/gst.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/gst/gst_ref.h"

namespace sorvane::testing {

// Copies of the structures in `stats`'s "peers" array; empty when it has none or no such field.
std::vector<rt::gst::StructurePtr> peer_entries(const GstStructure* stats);
// The guint64 field `name` of `entry`, or nothing when it is absent or of another type.
std::optional<guint64> uint64_field(const GstStructure* entry, const char* name);
// The string field `name` of `entry`, or "".
std::string string_field(const GstStructure* entry, const char* name);

}  // namespace sorvane::testing
