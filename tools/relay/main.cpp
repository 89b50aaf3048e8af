// udp-relay: forwards UDP datagrams between clients and one address, with loss, reordering,
// duplicates, delay, blackhole windows and a rate-limited link set on the command line, for trying a
// transport under faults. SIGUSR1 toggles a blackhole; SIGINT or SIGTERM end it. Prints its counters
// at exit.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "tools/relay/relay.h"

namespace {

using relay::udp;

// What parse() gathers from the command line. Without a value in `seconds` no end timer is started
// and the run lasts until a signal.
struct Options {
  udp::endpoint listen;
  udp::endpoint forward;
  relay::ImpairmentConfig impairments;
  relay::LinkConfig link;
  std::vector<relay::Blackhole::Window> blackholes;
  std::optional<double> seconds;
};

// Goes to stderr, which keeps stdout for the relay's own lines.
void usage() {
  std::fprintf(stderr,
               "usage: udp-relay --listen IP:PORT --forward IP:PORT [options]\n"
               "  --loss P            drop P percent of the datagrams\n"
               "  --reorder P         hold P percent back by --reorder-delay, so that later ones overtake them\n"
               "  --reorder-delay MS  (default 20)\n"
               "  --duplicate P       send P percent twice\n"
               "  --delay MS          delay every datagram\n"
               "  --seed N            seed of the impairment decisions (default 1)\n"
               "  --rate-mbit R       limit each direction to R Mbit/s, after the impairments (0: unlimited)\n"
               "  --queue-ms Q        queue in front of that limit, in ms at the rate (default %ld);\n"
               "                      a datagram that would wait longer is dropped\n"
               "  --blackhole-after S --blackhole-for S\n"
               "                      drop everything from S seconds after the start for S seconds; repeatable\n"
               "  --seconds T         end after T seconds\n"
               "SIGUSR1 toggles a blackhole.\n",
               static_cast<long>(relay::DEFAULT_QUEUE.count()));
}

// Splits at the last colon, so an IPv6 address without brackets keeps its own colons: "::1:9000"
// gives ::1 and port 9000. Returns nothing when the text does not parse.
std::optional<udp::endpoint> parse_endpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  // With an error code to fill, make_address reports a malformed address there instead of
  // throwing. It is checked below together with the port.
  std::error_code error;
  const auto address = asio::ip::make_address(text.substr(0, colon), error);
  char* end = nullptr;
  // strtol stops at the first character that is no digit, so "80x" leaves `end` on the x and is
  // refused. A number too large for long comes back clamped, which the range check catches.
  const long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (error || *end != '\0' || port < 0 || port > 65535) return std::nullopt;
  return udp::endpoint(address, static_cast<unsigned short>(port));
}

// Every option takes exactly one value. A repeated option replaces its earlier value, except that
// blackhole windows accumulate. The first error is printed here and ends parsing; main() adds the
// usage text.
std::optional<Options> parse(int argc, char** argv) {
  Options options;
  bool have_listen = false, have_forward = false;
  // Negative values are refused further down, so -1 cannot be mistaken for a given start.
  double pending_after = -1;  // a --blackhole-after still waiting for its --blackhole-for
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "udp-relay: %s needs a value\n", arg.c_str());
      return std::nullopt;
    }
    const std::string value = argv[++i];
    if (arg == "--listen" || arg == "--forward") {
      auto endpoint = parse_endpoint(value);
      if (!endpoint) {
        std::fprintf(stderr, "udp-relay: %s needs IP:PORT, not %s\n", arg.c_str(), value.c_str());
        return std::nullopt;
      }
      (arg == "--listen" ? options.listen : options.forward) = *endpoint;
      (arg == "--listen" ? have_listen : have_forward) = true;
      continue;
    }
    // Every option left takes a number, and the value is checked before the name: an unknown
    // option with a word after it is reported as an invalid value, not as unexpected.
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    const bool percent = arg == "--loss" || arg == "--reorder" || arg == "--duplicate";
    if (end == value.c_str() || *end != '\0' || number < 0 || (percent && number > 100)) {
      std::fprintf(stderr, "udp-relay: invalid value for %s: %s\n", arg.c_str(), value.c_str());
      return std::nullopt;
    }
    // Delays and the queue are whole milliseconds; the cast cuts off the fraction, so 2.7 becomes
    // 2.
    const relay::Millis millis(static_cast<long>(number));
    if (arg == "--loss") options.impairments.loss_percent = number;
    else if (arg == "--reorder") options.impairments.reorder_percent = number;
    else if (arg == "--duplicate") options.impairments.duplicate_percent = number;
    else if (arg == "--reorder-delay") options.impairments.reorder_delay = millis;
    else if (arg == "--delay") options.impairments.delay = millis;
    else if (arg == "--seed") options.impairments.seed = static_cast<uint64_t>(number);
    else if (arg == "--rate-mbit") options.link.rate_mbit = number;
    else if (arg == "--queue-ms") options.link.queue = millis;
    else if (arg == "--seconds") options.seconds = number;
    else if (arg == "--blackhole-after") pending_after = number;
    else if (arg == "--blackhole-for" && pending_after >= 0) {
      // A window is complete only now. Clearing the start makes a second --blackhole-for without
      // its own --blackhole-after end in the branch for unexpected options.
      options.blackholes.push_back({std::chrono::duration<double>(pending_after), std::chrono::duration<double>(number)});
      pending_after = -1;
    } else {
      std::fprintf(stderr, "udp-relay: unexpected option %s\n", arg.c_str());
      return std::nullopt;
    }
  }
  // A start still pending here means the last --blackhole-after never got its length.
  if (!have_listen || !have_forward || pending_after >= 0) {
    std::fprintf(stderr, "udp-relay: --listen and --forward are required; --blackhole-after needs --blackhole-for\n");
    return std::nullopt;
  }
  return options;
}

}  // namespace

// Exits with 2 for a bad command line, 1 when the relay cannot be created, and 0 after a run ended
// by a signal or the timer.
int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    usage();
    return 2;
  }
  asio::io_context io;
  // Flushed line by line: stdout into a pipe or file is usually buffered in full, and a reader
  // following the run would otherwise see the lines late.
  const relay::Report print_line = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  auto relay = relay::UdpRelay::create(io, options->listen, options->forward, options->impairments,
                                       options->link, relay::Blackhole(options->blackholes), print_line);
  if (!relay) {
    std::fprintf(stderr, "udp-relay: %s\n", relay.error().c_str());
    return 1;
  }
  // Asks the relay for its address instead of repeating the --listen value.
  const auto local = (*relay)->local_endpoint();
  std::printf("relay listening on %s:%u forwarding to %s:%u\n", local.address().to_string().c_str(), local.port(),
              options->forward.address().to_string().c_str(), options->forward.port());
  std::fflush(stdout);

  asio::signal_set stop_signals(io, SIGINT, SIGTERM);
  // asio runs this handler from io.run(), not in signal context, so calling stop() is allowed. It
  // makes io.run() return without waiting for outstanding work, and the counters are then printed.
  stop_signals.async_wait([&io](std::error_code, int) { io.stop(); });
  asio::signal_set toggle_signal(io, SIGUSR1);
  // An async_wait delivers one signal only, so the handler must start the next wait or a second
  // SIGUSR1 would go unnoticed. A std::function is used because the lambda has to call itself by
  // name; it is captured by reference and must outlive io.run().
  std::function<void()> wait_toggle = [&] {
    toggle_signal.async_wait([&](std::error_code error, int) {
      if (error) return;
      (*relay)->toggle_blackhole();
      wait_toggle();
    });
  };
  wait_toggle();
  // Declared outside the branch because destroying a timer cancels its wait.
  asio::steady_timer end_timer(io);
  if (options->seconds) {
    // The conversion from floating-point seconds to clock ticks keeps fractions: 1.5 stays one and
    // a half seconds.
    end_timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(*options->seconds)));
    end_timer.async_wait([&io](std::error_code error) {
      if (!error) io.stop();
    });
  }
  // Blocks until one of the handlers above stops it. This is the only thread here that runs io, so
  // signal, timer and other handlers on it take turns, and none of them runs while the counters
  // are read afterwards.
  io.run();
  std::printf("%s\n", (*relay)->counters().json().c_str());
  std::fflush(stdout);
  return 0;
}
