#include "tools/relay/impairment.h"

#include <algorithm>

#include <fmt/format.h>

namespace relay {

Decision ImpairmentPlan::next() {
  std::uniform_real_distribution<double> percent(0.0, 100.0);
  const double loss_draw = percent(random_);
  const double duplicate_draw = percent(random_);
  const double reorder_draw = percent(random_);
  Decision decision;
  // The draws lie in [0, 100), so with a strict comparison 0 percent never hits and 100 percent
  // does each time.
  if (loss_draw < config_.loss_percent) {
    decision.drop = true;
    return decision;
  }
  decision.duplicate = duplicate_draw < config_.duplicate_percent;
  decision.reorder = reorder_draw < config_.reorder_percent;
  decision.send_after = config_.delay + (decision.reorder ? config_.reorder_delay : Millis{0});
  return decision;
}

bool Blackhole::active(std::chrono::duration<double> elapsed) const {
  bool scheduled = false;
  for (const auto& window : windows_)
    scheduled = scheduled || (elapsed >= window.after && elapsed < window.after + window.length);
  // Inequality acts as exclusive or: a toggle during a window lets datagrams through.
  return scheduled != toggled_;
}

std::optional<std::chrono::duration<double>> Blackhole::next_change(std::chrono::duration<double> elapsed) const {
  std::optional<std::chrono::duration<double>> next;
  for (const auto& window : windows_) {
    for (auto edge : {window.after, window.after + window.length}) {
      // Strictly later edges only, so passing a returned moment back in moves on. The toggle plays
      // no part.
      if (edge > elapsed && (!next || edge < *next)) next = edge;
    }
  }
  return next;
}

Counters& Counters::operator+=(const Counters& other) {
  received += other.received;
  forwarded += other.forwarded;
  dropped += other.dropped;
  blackholed += other.blackholed;
  duplicated += other.duplicated;
  reordered += other.reordered;
  greased += other.greased;
  largest = std::max(largest, other.largest);
  queue_dropped += other.queue_dropped;
  return *this;
}

std::string Counters::json() const {
  return fmt::format(
      R"({{"received":{},"forwarded":{},"dropped":{},"blackholed":{},"duplicated":{},"reordered":{},"queue_dropped":{}}})",
      received, forwarded, dropped, blackholed, duplicated, reordered, queue_dropped);
}

}  // namespace relay
