/*
 * Runs a Node script as a ChildProcess and turns its output lines into JSON events. record appends
 * them to events_, which only grows; poll takes in what is already printed, and next_of also waits
 * for more. Only next_of moves next_unread_, so poll and events can look at the history without
 * using anything up.
 */
#include "tests/support/js_peer.h"

#include <algorithm>
#include <cstdlib>

namespace test_support {
namespace {

// JSON that is not an object, or has no "event" key, gets the empty name.
std::string name_of(const nlohmann::json& event) { return event.is_object() ? event.value("event", "") : ""; }

}  // namespace

std::filesystem::path interop_dir() { return TEST_SUPPORT_INTEROP_DIR; }

std::optional<std::string> JsPeer::unavailable(const std::string& package) {
  if (std::system("command -v node > /dev/null 2>&1") != 0) return "node (Node.js) is not installed";
  if (!package.empty() && !std::filesystem::exists(interop_dir() / "node_modules" / package)) {
    return package + " is not installed under " + interop_dir().string() + " (npm ci there)";
  }
  return std::nullopt;
}

rt::Expected<std::unique_ptr<JsPeer>, std::string> JsPeer::start(const std::string& script,
                                                                 const std::vector<std::string>& args,
                                                                 ChildOptions options) {
  std::vector<std::string> argv = {"node", (interop_dir() / script).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  if (options.directory.empty()) options.directory = interop_dir();
  auto process = ChildProcess::start(argv, options);
  if (!process) return rt::unexpected(process.error());
  return std::unique_ptr<JsPeer>(new JsPeer(std::move(*process)));
}

void JsPeer::record(const std::string& line) {
  // With exceptions off, a line that is not JSON comes back discarded and is dropped.
  auto parsed = nlohmann::json::parse(line, nullptr, false);
  if (!parsed.is_discarded()) events_.push_back(std::move(parsed));
}

std::optional<nlohmann::json> JsPeer::next_of(const std::vector<std::string>& names,
                                              std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  for (;;) {
    poll();
    // With events a, b, c, next("b") leaves the index at 2, so a following next("a") does not see
    // the earlier a.
    for (; next_unread_ < events_.size(); ++next_unread_) {
      const auto& event = events_[next_unread_];
      if (std::find(names.begin(), names.end(), name_of(event)) != names.end()) return events_[next_unread_++];
    }
    auto line = process_->read_line(until);
    if (!line) return std::nullopt;
    record(*line);
  }
}

// The reference is to the live vector, so later records may move its elements.
const std::vector<nlohmann::json>& JsPeer::poll() {
  for (const auto& line : process_->available_lines()) record(line);
  return events_;
}

std::vector<nlohmann::json> JsPeer::events(const std::string& name) {
  std::vector<nlohmann::json> found;
  for (const auto& event : poll())
    if (name_of(event) == name) found.push_back(event);
  return found;
}

}  // namespace test_support
