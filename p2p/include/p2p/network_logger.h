#pragma once
// The networking library's process-wide logger, installed by the first program part that starts a node.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace p2p {

// What install_network_logger did.
struct LoggerInstall {
  bool installed = false;             // false: a logger existed already and stays as it is
  std::vector<std::string> ignored;  // directives that did not parse and were skipped
};

// Installs a logger that writes to standard output what `log_config` ("info" when absent) lets
// through; directives that do not parse are skipped. Only the first installation in a process takes
// effect: every later call logs WARN "Global logger was already set" under `target` through the
// installed logger and changes nothing. Any thread.
LoggerInstall install_network_logger(const std::optional<std::string>& log_config, std::string_view target);

}  // namespace p2p
