/*
 * Turns launch errors and lifecycle misuse into ERROR messages posted on the element, for
 * ElementNode to call when a start or stop fails.
 */
#include "gst-plugin/src/common/element_node.h"

namespace sorvane {
namespace {

std::string debug_text(const p2p::LaunchError& error) {
  std::string chain = rt::describe(error.error);
  // With setting "port" and chain "bad value" the result is "port": bad value, the name in quotes;
  // without a setting the chain stands alone.
  return error.setting.empty() ? chain : "\"" + error.setting + "\": " + chain;
}

}  // namespace

void post_start_error(GstElement* element, NodeDirection direction, const p2p::LaunchError& error) {
  // Kinds other than CannotStart keep this code, whatever the direction.
  gint code = GST_RESOURCE_ERROR_SETTINGS;
  if (error.kind == p2p::LaunchError::Kind::CannotStart)
    code = direction == NodeDirection::Receive ? GST_RESOURCE_ERROR_OPEN_READ : GST_RESOURCE_ERROR_OPEN_WRITE;
  // The message functions take ownership of both texts.
  gst_element_message_full(element, GST_MESSAGE_ERROR, GST_RESOURCE_ERROR, code, g_strdup(error.error.message().c_str()),
                           g_strdup(debug_text(error).c_str()), __FILE__, GST_FUNCTION, __LINE__);
}

void post_element_failure(GstElement* element, const std::string& text) {
  GST_ELEMENT_ERROR(element, RESOURCE, FAILED, ("%s", text.c_str()), (nullptr));
}

}  // namespace sorvane
