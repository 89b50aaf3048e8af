#pragma once
// Which network interfaces exist, which IPv4 addresses they hold, and how that changes: the platform
// seam of mDNS. Linux implements it with rtnetlink; other systems plug in their own monitor.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <variant>

#include <asio/any_io_executor.hpp>

#include "runtime/expected.h"

namespace netstack::mdns {

// An interface appeared or its state changed.
struct LinkUpdated {
  uint32_t index;
  std::string name;
  bool up;         // administratively up and running
  bool multicast;  // the interface can send and receive multicast
};
struct LinkRemoved { uint32_t index; };
// `prefix_length` is that of the address's network: the hosts on the link.
struct AddressAdded { uint32_t index; std::array<uint8_t, 4> address; uint8_t prefix_length; };
struct AddressRemoved { uint32_t index; std::array<uint8_t, 4> address; };
using InterfaceEvent = std::variant<LinkUpdated, LinkRemoved, AddressAdded, AddressRemoved>;

// Runs on the executor it was made for. Events are delivered there, starting with the current state.
class InterfaceMonitor {
 public:
  virtual ~InterfaceMonitor() = default;
  // Starts delivering events to `sink`. Called once.
  virtual void start(std::function<void(const InterfaceEvent&)> sink) = 0;
  // Stops delivering; no call to the sink follows. Idempotent, and done by the destructor too.
  virtual void stop() = 0;
};

// The monitor of this platform. Fails with the operating system's error when monitoring cannot be set up.
rt::Expected<std::unique_ptr<InterfaceMonitor>, std::error_code> make_platform_interface_monitor(
    asio::any_io_executor executor);

}  // namespace netstack::mdns
