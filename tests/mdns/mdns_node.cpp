/*
 * Runs one mDNS service on a thread of its own inside a network namespace and records what it
 * reports, so that a test can wait for it from another thread. Calls to the service go through
 * on_thread, while its events come back through a callback that fills seen_ under mutex_ and wakes
 * the waiters. Stopping destroys only the service, so the record can still be read afterwards.
 */
#include "tests/mdns/mdns_node.h"

#include <cstdlib>

#include "runtime/log/logger.h"

namespace mdns_test {

using netstack::Multiaddr;
using netstack::mdns::MdnsEvent;
using netstack::mdns::MdnsService;

namespace {

// Warnings of the stack show in the test output; MDNS_TEST_LOG (filter directives such as
// "netstack::mdns=debug") shows more when a test needs investigating.
void install_logger() {
  // A static local is initialised once even with several threads, so starting more nodes does not
  // install the logger again.
  static bool installed = [] {
    const char* directives = std::getenv("MDNS_TEST_LOG");
    return rt::log::install_global_stdout(directives != nullptr ? directives : "warn").has_value();
  }();
  (void)installed;
}

}  // namespace

rt::Expected<std::unique_ptr<MdnsNode>, rt::Error> MdnsNode::start(const std::string& netns, std::chrono::seconds ttl,
                                                                   std::chrono::milliseconds query_interval,
                                                                   const std::vector<std::string>& listen) {
  install_logger();
  auto keypair = netstack::Keypair::generate();
  std::unique_ptr<MdnsNode> node(new MdnsNode(netstack::PeerId::from_public_key(keypair.public_key())));
  std::vector<Multiaddr> addresses;
  for (auto& text : listen) {
    auto parsed = Multiaddr::parse(text);
    if (!parsed) {
      return rt::unexpected(rt::Error("bad listen address " + text, rt::Error(std::string(describe(parsed.error())))));
    }
    addresses.push_back(*parsed);
  }
  MdnsNode* raw = node.get();
  auto started = node->on_thread([&]() -> rt::Expected<void, rt::Error> {
    // On Linux a thread's namespace decides where its new sockets belong, so this thread must
    // enter it before the service is created.
    if (auto entered = netns::enter(netns); !entered) {
      return rt::unexpected(rt::Error("cannot enter " + netns, rt::Error(entered.error())));
    }
    auto service = MdnsService::create(raw->thread_.executor(), {raw->id_, ttl, query_interval});
    if (!service) return rt::unexpected(rt::Error("mDNS service", rt::Error(service.error().message())));
    raw->service_ = std::move(*service);
    raw->service_->set_listen_addresses(addresses);
    // The raw pointer stays valid when the unique_ptr moves to the caller, and the destructor
    // destroys the service before the members used here. An event with two pairs adds two entries.
    raw->service_->start([raw](MdnsEvent event) {
      std::lock_guard lock(raw->mutex_);
      for (auto& pair : event.peers) raw->seen_.push_back(Seen{event.kind, pair, Clock::now()});
      raw->changed_.notify_all();
    });
    return {};
  });
  if (!started) return rt::unexpected(started.error());
  return node;
}

// The service has to go first, because its reset runs as a task on the thread that is then shut
// down.
MdnsNode::~MdnsNode() {
  stop();
  thread_.shutdown();
}

void MdnsNode::set_listen_addresses(const std::vector<std::string>& listen) {
  std::vector<Multiaddr> addresses;
  for (auto& text : listen) {
    // Text that does not parse is left out here, whereas start fails on it.
    if (auto parsed = Multiaddr::parse(text)) addresses.push_back(*parsed);
  }
  on_thread([&] {
    if (service_) service_->set_listen_addresses(addresses);
  });
}

void MdnsNode::stop() {
  // Resetting an empty pointer does nothing, so the destructor may call this again after a test
  // has.
  on_thread([this] { service_.reset(); });
}

std::optional<Clock::time_point> MdnsNode::wait_for(netstack::mdns::MdnsEventKind kind, const netstack::PeerId& peer,
                                                    const std::string& address, Clock::time_point deadline) {
  auto expected = Multiaddr::parse(address);
  if (!expected) return std::nullopt;
  std::unique_lock lock(mutex_);
  std::optional<Clock::time_point> found;
  // The condition is tested before the first sleep, so an event recorded before the call counts at
  // once. The result is the time of the earliest match, or nothing at the deadline.
  changed_.wait_until(lock, deadline, [&] {
    for (auto& s : seen_) {
      if (s.kind == kind && s.pair.peer == peer && s.pair.address == *expected) {
        found = s.at;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<Seen> MdnsNode::seen() {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::vector<uint32_t> MdnsNode::active_interfaces() {
  return on_thread([this] { return service_ ? service_->active_interfaces() : std::vector<uint32_t>{}; });
}

}  // namespace mdns_test
