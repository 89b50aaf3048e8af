/*
 * Reads an element's stats for tests: peer_entries() copies the structures out of the array, and
 * the field readers pick values from one.
 */
#include "gst-plugin/src/testing/peer_entries.h"

namespace sorvane::testing {

std::vector<rt::gst::StructurePtr> peer_entries(const GstStructure* stats) {
  std::vector<rt::gst::StructurePtr> entries;
  const GValue* peers = stats != nullptr ? gst_structure_get_value(stats, "peers") : nullptr;
  if (peers == nullptr || !GST_VALUE_HOLDS_ARRAY(peers)) return entries;
  for (guint i = 0; i < gst_value_array_get_size(peers); ++i) {
    const GValue* entry = gst_value_array_get_value(peers, i);
    // The array owns its structures; copies stay valid after `stats` is freed. Items of another
    // type are skipped.
    if (GST_VALUE_HOLDS_STRUCTURE(entry)) entries.emplace_back(gst_structure_copy(gst_value_get_structure(entry)));
  }
  return entries;
}

std::optional<guint64> uint64_field(const GstStructure* entry, const char* name) {
  guint64 value = 0;
  // Nothing is converted: a guint field also gives nullopt.
  if (!gst_structure_get_uint64(entry, name, &value)) return std::nullopt;
  return value;
}

std::string string_field(const GstStructure* entry, const char* name) {
  const char* value = gst_structure_get_string(entry, name);
  return value != nullptr ? value : "";
}

}  // namespace sorvane::testing
