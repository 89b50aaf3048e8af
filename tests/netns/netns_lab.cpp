/*
 * Builds test networks by running the `ip` tool as child processes, one command per step, and
 * gives up at the first step that fails. Each create() enters a namespace in created_ as soon as
 * it exists, so when a later step fails, the half-built lab's destructor still deletes what was
 * made. Namespace and interface names of one lab share a prefix, which keeps labs apart. enter()
 * works without `ip`: it moves the calling thread by a system call.
 */
#include "tests/netns/netns_lab.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "tests/support/child_process.h"

namespace netns {

namespace {

// Runs argv and waits for it; the error carries the command line and what it wrote.
rt::Expected<void, std::string> run(const std::vector<std::string>& argv) {
  std::string line;
  for (auto& arg : argv) line += arg + " ";
  auto result = test_support::run_process(argv, std::chrono::seconds(30));
  if (!result) return rt::unexpected("cannot run " + line + ": " + result.error());
  // `exited` is tested first, so a command that did not end normally counts as failed whatever
  // exit_code holds.
  if (!result->exited || result->exit_code != 0) return rt::unexpected("failed: " + line + result->err);
  return {};
}

// With NETNS_PREFIX=ab successive calls give ab0, ab1 and so on; otherwise the result is "t" and
// eight hex digits. Linux limits interface names to 15 characters, so the nine of a random prefix
// leave six for suffixes such as "h12".
std::string fresh_prefix() {
  if (const char* prefix = std::getenv("NETNS_PREFIX"); prefix != nullptr && *prefix != '\0') {
    // Unique per test run; a counter keeps several labs of one run apart.
    static int counter = 0;
    return std::string(prefix) + std::to_string(counter++);
  }
  std::random_device random;
  char text[16];
  std::snprintf(text, sizeof(text), "t%08x", random());
  return text;
}

}  // namespace

std::optional<std::string> unavailable_reason() {
  if (geteuid() != 0) return "network namespaces need root";
  // Making a real namespace shows more than looking for the tool would: it also fails where the
  // system refuses new namespaces to root. The probe uses up a prefix, so with NETNS_PREFIX=ab a
  // first probe takes ab0 and the next lab ab1.
  std::string probe = fresh_prefix() + "chk";
  if (auto added = run({"ip", "netns", "add", probe}); !added) return "ip netns is unavailable: " + added.error();
  (void)run({"ip", "netns", "delete", probe});
  return std::nullopt;
}

rt::Expected<std::unique_ptr<StarLan>, std::string> StarLan::create(size_t spokes) {
  std::unique_ptr<StarLan> lan(new StarLan());
  std::string prefix = fresh_prefix();
  auto add_host = [&](const std::string& name) -> rt::Expected<void, std::string> {
    if (auto added = run({"ip", "netns", "add", name}); !added) return added;
    // Recorded before lo is brought up: if that command fails, the namespace already exists and
    // the destructor has to know of it.
    lan->created_.push_back(name);
    return run({"ip", "-n", name, "link", "set", "lo", "up"});
  };
  lan->hub_ = prefix + "-hub";
  if (auto added = add_host(lan->hub_); !added) return rt::unexpected(added.error());
  for (size_t i = 1; i <= spokes; ++i) {
    std::string spoke = prefix + "-s" + std::to_string(i);
    if (auto added = add_host(spoke); !added) return rt::unexpected(added.error());
    Link link{prefix + "h" + std::to_string(i), prefix + "s" + std::to_string(i), "10.213." + std::to_string(i) + ".1",
              "10.213." + std::to_string(i) + ".2"};
    // Both veth ends are created directly inside their namespaces, so neither shows up in the
    // test's own. The route comes last because the kernel refuses a route through an interface
    // that is still down.
    std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", link.hub_interface, "netns", lan->hub_, "type", "veth", "peer", "name",
         link.spoke_interface, "netns", spoke},
        {"ip", "-n", lan->hub_, "addr", "add", link.hub_address + "/24", "dev", link.hub_interface},
        {"ip", "-n", spoke, "addr", "add", link.spoke_address + "/24", "dev", link.spoke_interface},
        {"ip", "-n", lan->hub_, "link", "set", link.hub_interface, "up"},
        {"ip", "-n", spoke, "link", "set", link.spoke_interface, "up"},
        {"ip", "-n", spoke, "route", "add", "224.0.0.0/4", "dev", link.spoke_interface},
    };
    // The hub has one interface per spoke but takes this route only once, as adding the same
    // destination again would fail. Its multicast therefore leaves by link 1 unless a socket
    // chooses another interface.
    if (i == 1) steps.push_back({"ip", "-n", lan->hub_, "route", "add", "224.0.0.0/4", "dev", link.hub_interface});
    for (auto& step : steps) {
      if (auto done = run(step); !done) return rt::unexpected(done.error());
    }
    // Both lists grow only after every step has succeeded, so spoke(i) and link(i) describe the
    // same link.
    lan->spokes_.push_back(spoke);
    lan->links_.push_back(link);
  }
  return lan;
}

// `ip netns delete` removes the name; the kernel keeps the namespace itself until the last process
// in it has gone.
StarLan::~StarLan() {
  // Deleting a namespace deletes its end of every veth pair, and so the pair.
  for (auto& name : created_) (void)run({"ip", "netns", "delete", name});
}

// The host number becomes the last octet, and 254 belongs to the bridge, so `hosts` can be at most
// 253.
rt::Expected<std::unique_ptr<SwitchedLan>, std::string> SwitchedLan::create(size_t hosts) {
  std::unique_ptr<SwitchedLan> lan(new SwitchedLan());
  lan->prefix_ = fresh_prefix();
  auto add_namespace = [&](const std::string& name) -> rt::Expected<void, std::string> {
    if (auto added = run({"ip", "netns", "add", name}); !added) return added;
    lan->created_.push_back(name);
    return run({"ip", "-n", name, "link", "set", "lo", "up"});
  };
  auto run_all = [](const std::vector<std::vector<std::string>>& steps) -> rt::Expected<void, std::string> {
    for (auto& step : steps) {
      if (auto done = run(step); !done) return done;
    }
    return {};
  };
  const std::string& prefix = lan->prefix_;
  lan->switch_ = prefix + "-sw";
  lan->off_link_ = prefix + "-far";
  for (const auto& name : {lan->switch_, lan->off_link_}) {
    if (auto added = add_namespace(name); !added) return rt::unexpected(added.error());
  }
  const std::string& sw = lan->switch_;
  // The switch namespace is also the router: the bridge holds the LAN's gateway address and a veth
  // leads to the off-link host. Forwarding is a per-namespace setting, hence the sysctl run inside
  // it.
  const std::string bridge = prefix + "br";
  // Without snooping the bridge floods multicast to every port, as an unmanaged switch does.
  if (auto made = run_all({
          {"ip", "-n", sw, "link", "add", bridge, "type", "bridge", "mcast_snooping", "0"},
          {"ip", "-n", sw, "addr", "add", "10.213.0.254/24", "dev", bridge},
          {"ip", "-n", sw, "link", "set", bridge, "up"},
          {"ip", "netns", "exec", sw, "sysctl", "-qw", "net.ipv4.ip_forward=1"},
          {"ip", "link", "add", prefix + "r", "netns", sw, "type", "veth", "peer", "name", prefix + "f", "netns",
           lan->off_link_},
          {"ip", "-n", sw, "addr", "add", "10.214.0.1/24", "dev", prefix + "r"},
          {"ip", "-n", sw, "link", "set", prefix + "r", "up"},
          {"ip", "-n", lan->off_link_, "addr", "add", std::string(OFF_LINK_ADDRESS) + "/24", "dev", prefix + "f"},
          {"ip", "-n", lan->off_link_, "link", "set", prefix + "f", "up"},
          {"ip", "-n", lan->off_link_, "route", "add", "default", "via", "10.214.0.1"},
      });
      !made)
    return rt::unexpected(made.error());
  for (size_t i = 1; i <= hosts; ++i) {
    const std::string host = prefix + "-h" + std::to_string(i);
    if (auto added = add_namespace(host); !added) return rt::unexpected(added.error());
    const std::string port = prefix + "p" + std::to_string(i);
    const std::string interface = lan->interface(i);
    // The switch end gets no address, since a bridge port only passes frames on. The default route
    // must follow the address and the link coming up, or the kernel rejects its gateway as
    // unreachable.
    if (auto made = run_all({
            {"ip", "link", "add", port, "netns", sw, "type", "veth", "peer", "name", interface, "netns", host},
            {"ip", "-n", sw, "link", "set", port, "master", bridge},
            {"ip", "-n", sw, "link", "set", port, "up"},
            {"ip", "-n", host, "addr", "add", lan->address(i) + "/24", "dev", interface},
            {"ip", "-n", host, "link", "set", interface, "up"},
            {"ip", "-n", host, "route", "add", "default", "via", "10.213.0.254"},
            {"ip", "-n", host, "route", "add", "224.0.0.0/4", "dev", interface},
        });
        !made)
      return rt::unexpected(made.error());
    lan->hosts_.push_back(host);
  }
  return lan;
}

SwitchedLan::~SwitchedLan() {
  for (auto& name : created_) (void)run({"ip", "netns", "delete", name});
}

rt::Expected<void, std::string> enter(const std::string& name) {
  std::string path = "/run/netns/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return rt::unexpected("cannot open " + path + ": " + std::strerror(errno));
  int entered = ::setns(fd, CLONE_NEWNET);
  // Saved at once because close() may overwrite errno before the message is built.
  int error = errno;
  ::close(fd);
  if (entered < 0) return rt::unexpected("setns " + name + ": " + std::strerror(error));
  return {};
}

}  // namespace netns
