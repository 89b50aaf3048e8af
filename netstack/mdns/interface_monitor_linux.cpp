// Interface monitoring on Linux: an rtnetlink socket subscribed to link and IPv4 address changes, with an
// initial dump of both, and a fresh dump whenever the kernel reports that notifications were lost.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include <asio/posix/stream_descriptor.hpp>

#include "netstack/mdns/interface_monitor.h"
#include "runtime/liveness.h"
#include "runtime/log/logger.h"

namespace netstack::mdns {

namespace {

constexpr const char* LOG_TARGET = "netstack::mdns";

using Ip4 = std::array<uint8_t, 4>;

// Runs on its executor only.
class NetlinkMonitor final : public InterfaceMonitor {
 public:
  // The descriptor takes ownership of `fd` and closes it in stop().
  NetlinkMonitor(asio::any_io_executor executor, int fd) : descriptor_(executor, fd) {}
  ~NetlinkMonitor() override { stop(); }

  // The sink is stored before anything can be emitted. This call only sends the first dump
  // request; the events come later, from the wait handler.
  void start(std::function<void(const InterfaceEvent&)> sink) override {
    sink_ = std::move(sink);
    begin_resync();
    arm();
  }

  void stop() override {
    // Ended first, so that a handler already queued, or a drain() further up the stack, sees it
    // and returns.
    life_.end();
    sink_ = nullptr;
    std::error_code ignored;
    descriptor_.close(ignored);
  }

 private:
  enum class Dump { None, Links, Addresses };

  void arm() {
    // A wait completes once, so the handler arms the next one after emptying the socket. Closing
    // the descriptor completes it with an error, which ends the chain.
    descriptor_.async_wait(asio::posix::stream_descriptor::wait_read,
                           [this, life = life_.token()](const std::error_code& error) {
                             if (!life.alive() || error) return;
                             drain();
                             if (life.alive()) arm();
                           });
  }

  void drain() {
    const rt::LivenessToken life = life_.token();
    std::array<uint8_t, 64 * 1024> buffer;
    for (;;) {
      sockaddr_nl from{};
      socklen_t from_length = sizeof(from);
      ssize_t received = ::recvfrom(descriptor_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&from), &from_length);
      if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR) continue;
        if (errno == ENOBUFS) {
          P2P_WARN(LOG_TARGET, "interface notifications were lost, reading the interfaces again");
          // The queue overflowed, so the known state may be stale. Reading goes on afterwards,
          // since messages can still be queued.
          begin_resync();
          continue;
        }
        P2P_WARN(LOG_TARGET, "reading interface notifications failed", field("error", std::strerror(errno)));
        return;
      }
      // Only the kernel speaks for the interfaces; anything another process sends us is ignored.
      if (from.nl_pid != 0) continue;
      handle_datagram(buffer.data(), static_cast<size_t>(received));
      if (!life.alive()) return;
    }
  }

  void handle_datagram(const uint8_t* data, size_t length) {
    const rt::LivenessToken life = life_.token();
    // Signed because NLMSG_NEXT subtracts the aligned length: a last message of 17 bytes counts as
    // 20 and leaves -3, which NLMSG_OK rejects.
    int remaining = static_cast<int>(length);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      switch (header->nlmsg_type) {
        case NLMSG_DONE:
          // Only the newest request may move the dump on; the end of one overtaken by a resync
          // carries an older number.
          if (header->nlmsg_seq == dump_sequence_) dump_done();
          break;
        case NLMSG_ERROR:
          // A dump refused (for instance because another one runs): ask again.
          if (header->nlmsg_seq == dump_sequence_ && dump_ != Dump::None) request_dump();
          break;
        case RTM_NEWLINK:
        case RTM_DELLINK:
          handle_link(header);
          break;
        case RTM_NEWADDR:
        case RTM_DELADDR:
          handle_address(header);
          break;
        default:
          break;
      }
      if (!life.alive()) return;
    }
  }

  void handle_link(const nlmsghdr* header) {
    // The fixed struct must fit in the message before its fields are read.
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
    uint32_t index = static_cast<uint32_t>(info->ifi_index);
    if (header->nlmsg_type == RTM_DELLINK) {
      forget_link(index);
      return;
    }
    std::string name;
    int attributes_length = static_cast<int>(IFLA_PAYLOAD(header));
    for (auto* attribute = IFLA_RTA(info); RTA_OK(attribute, attributes_length);
         attribute = RTA_NEXT(attribute, attributes_length)) {
      if (attribute->rta_type == IFLA_IFNAME) {
        const char* text = static_cast<const char*>(RTA_DATA(attribute));
        // The payload length bounds the search, so a name without a terminator is not read past
        // its attribute.
        name.assign(text, strnlen(text, RTA_PAYLOAD(attribute)));
      }
    }
    links_.insert(index);
    // A change notification during the link dump counts as seen too, so an interface that appears
    // meanwhile is not taken for a lost one.
    if (dump_ == Dump::Links) seen_links_.insert(index);
    bool up = (info->ifi_flags & IFF_UP) && (info->ifi_flags & IFF_RUNNING);
    bool multicast = (info->ifi_flags & IFF_MULTICAST) != 0;
    emit(LinkUpdated{index, std::move(name), up, multicast});
  }

  void handle_address(const nlmsghdr* header) {
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
    if (info->ifa_family != AF_INET) return;
    std::optional<Ip4> local;
    std::optional<Ip4> address;
    int attributes_length = static_cast<int>(IFA_PAYLOAD(header));
    for (auto* attribute = IFA_RTA(info); RTA_OK(attribute, attributes_length);
         attribute = RTA_NEXT(attribute, attributes_length)) {
      // Keeps the copy into an Ip4 exact. Other attributes, such as IFA_FLAGS, also have 4 bytes,
      // hence the type checks after it.
      if (RTA_PAYLOAD(attribute) != 4) continue;
      Ip4 value;
      std::memcpy(value.data(), RTA_DATA(attribute), 4);
      if (attribute->rta_type == IFA_LOCAL) local = value;
      if (attribute->rta_type == IFA_ADDRESS) address = value;
    }
    // On point-to-point links IFA_ADDRESS is the remote end; IFA_LOCAL is always ours.
    std::optional<Ip4> ours = local ? local : address;
    if (!ours) return;
    std::pair<uint32_t, Ip4> key{info->ifa_index, *ours};
    if (header->nlmsg_type == RTM_DELADDR) {
      // Reported only if still known: addresses dropped along with their link give no second
      // event.
      if (addresses_.erase(key) != 0) emit(AddressRemoved{key.first, key.second});
      return;
    }
    addresses_.insert(key);
    if (dump_ == Dump::Addresses) seen_addresses_.insert(key);
    // Emitted even when the key was already known, so a resync repeats the current addresses to
    // the sink.
    emit(AddressAdded{key.first, key.second, info->ifa_prefixlen});
  }

  // Drops the link's addresses without an AddressRemoved for each; LinkRemoved has to stand for
  // them all at the sink.
  void forget_link(uint32_t index) {
    for (auto it = addresses_.begin(); it != addresses_.end();) {
      if (it->first == index) {
        it = addresses_.erase(it);
      } else {
        ++it;
      }
    }
    if (links_.erase(index) != 0) emit(LinkRemoved{index});
  }

  // Clears only the seen sets. `links_` and `addresses_` stay, as they are what the new dump is
  // compared with.
  void begin_resync() {
    dump_ = Dump::Links;
    seen_links_.clear();
    seen_addresses_.clear();
    request_dump();
  }

  // After a dump, whatever was known but not listed has gone while notifications were lost.
  void dump_done() {
    if (dump_ == Dump::Links) {
      // Collected first because forget_link() erases from `links_`, which would invalidate the
      // loop over it. With 1, 2 and 3 known and 1 and 3 seen, only 2 is forgotten.
      std::set<uint32_t> gone;
      for (uint32_t index : links_) {
        if (!seen_links_.contains(index)) gone.insert(index);
      }
      for (uint32_t index : gone) forget_link(index);
      // Set before the request, which picks its message type from it. Addresses wait for the links
      // to finish because a netlink socket runs one dump at a time.
      dump_ = Dump::Addresses;
      request_dump();
    } else if (dump_ == Dump::Addresses) {
      std::set<std::pair<uint32_t, Ip4>> gone;
      for (const auto& key : addresses_) {
        if (!seen_addresses_.contains(key)) gone.insert(key);
      }
      for (const auto& key : gone) {
        addresses_.erase(key);
        emit(AddressRemoved{key.first, key.second});
      }
      // From here on notifications update the known sets only.
      dump_ = Dump::None;
    }
  }

  void request_dump() {
    struct {
      nlmsghdr header;
      rtgenmsg body;
    } request{};
    // 16 bytes of header and 1 of body make 17; sizeof(request) would include the padding.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    request.header.nlmsg_type = dump_ == Dump::Links ? RTM_GETLINK : RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // A new number for each request lets handle_datagram() tell its replies from those of earlier
    // ones.
    request.header.nlmsg_seq = ++dump_sequence_;
    request.body.rtgen_family = dump_ == Dump::Links ? AF_UNSPEC : AF_INET;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(descriptor_.native_handle(), &request, request.header.nlmsg_len, 0,
                 reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0) {
      P2P_WARN(LOG_TARGET, "asking for the interface list failed", field("error", std::strerror(errno)));
    }
  }

  void emit(const InterfaceEvent& event) {
    // The sink is empty after stop(), so a loop still running then delivers nothing more.
    if (sink_) sink_(event);
  }

  asio::posix::stream_descriptor descriptor_;
  std::function<void(const InterfaceEvent&)> sink_;
  rt::Liveness life_;  // ends at stop(): callbacks already armed or running return
  Dump dump_ = Dump::None;
  uint32_t dump_sequence_ = 0;
  std::set<uint32_t> links_;
  // What the running dump has listed so far; a known link missing here at the end is gone.
  std::set<uint32_t> seen_links_;
  // Keyed by interface and address, so the same address on two interfaces makes two entries.
  std::set<std::pair<uint32_t, Ip4>> addresses_;
  std::set<std::pair<uint32_t, Ip4>> seen_addresses_;
};

}  // namespace

rt::Expected<std::unique_ptr<InterfaceMonitor>, std::error_code> make_platform_interface_monitor(
    asio::any_io_executor executor) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return rt::unexpected(std::error_code(errno, std::system_category()));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Subscribed at bind, before start() asks for the first dump, so a change between the two still
  // arrives as a notification.
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) < 0) {
    // Saved before close(), which may overwrite errno.
    std::error_code error(errno, std::system_category());
    ::close(fd);
    return rt::unexpected(error);
  }
  return std::unique_ptr<InterfaceMonitor>(std::make_unique<NetlinkMonitor>(std::move(executor), fd));
}

}  // namespace netstack::mdns
