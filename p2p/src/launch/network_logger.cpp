/*
 * Builds a logger from the given filter text, or from "info" when there is none, and tries to make
 * it the global one; if one is already set, it warns and reports no ignored parts.
 */
#include "p2p/network_logger.h"

#include <memory>
#include <utility>

#include "runtime/log/filter.h"
#include "runtime/log/logger.h"

namespace p2p {

LoggerInstall install_network_logger(const std::optional<std::string>& log_config, std::string_view target) {
  auto parsed = rt::log::Filter::parse_lenient(log_config.value_or("info"));
  if (rt::log::install_global(std::make_shared<rt::log::Logger>(std::move(parsed.filter))))
    return {true, std::move(parsed.ignored)};
  P2P_WARN(target, "Global logger was already set");
  return {false, {}};
}

}  // namespace p2p
