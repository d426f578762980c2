// relay_load: a load generator for deskwave-relay. Opens pairs of WebSocket
// clients (a desktop and a phone per room) on one io_context and either holds
// them idle, to measure the relay's memory per connection, or has both sides
// of every pair exchange stamped messages, to measure the delivery rate and
// latency. Prints readable lines and, last, one JSON summary line. Exits 1
// when any connection, join or message failed, 2 on bad arguments or limits.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "load_run.h"

using namespace relay_load;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

namespace {

// Command-line values with their defaults: idle and active are pair counts and only one may be
// given, a sources value of -1 means "as many as needed", and a seed of 0 means "pick one at
// random".
struct Options {
  std::string url = "ws://127.0.0.1:8080/";
  std::string url2;
  std::size_t idle = 0;
  std::size_t active = 0;
  double seconds = 10;
  double rate = 5;
  std::vector<pid_t> relayPids;
  std::size_t concurrency = 256;
  int sources = -1;
  double setupTimeout = 60;
  double meetTimeout = 5;
  double settle = 1;
  double drain = 5;
  std::size_t window = 4;
  std::uint64_t seed = 0;
};

// ws://HOST[:PORT][/PATH], HOST a name, an IPv4 address or a bracketed IPv6 one.
std::optional<Relay> parseRelay(const std::string& url, std::string& problem) {
  // The message is set first so that every early nullopt below reports a malformed URL; only a
  // failed resolution replaces it.
  problem = url + " is not a ws://HOST[:PORT][/PATH] URL";
  constexpr std::string_view kScheme = "ws://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  const auto rest = url.substr(kScheme.size());
  const auto slash = rest.find('/');
  const auto authority = rest.substr(0, slash);
  std::string host = authority;
  std::string port;
  std::string_view after;
  // Bracketed IPv6: the host is what lies between '[' and ']', and `after` is whatever follows
  // ']', which must be empty or a port.
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    after = std::string_view(authority).substr(close + 1);
  } else if (const auto colon = authority.find(':'); colon != std::string::npos) {
    // The first colon splits host from port; `after` keeps the colon so that both branches are
    // checked for the same ":digits" shape.
    host = authority.substr(0, colon);
    after = std::string_view(authority).substr(colon);
  }
  if (!after.empty()) {
    // A port is a colon and at least one digit, nothing else: ":8080" passes, while ":" and ":80x"
    // are rejected.
    if (!after.starts_with(":") || after.size() == 1 || after.find_first_not_of("0123456789", 1) != after.npos)
      return std::nullopt;
    port = after.substr(1);
  }
  if (host.empty()) return std::nullopt;
  if (port.empty()) port = "80";
  Relay relay;
  // The Host header gets the authority as written, with brackets and port, not the resolved
  // address.
  relay.host = authority;
  relay.path = slash == std::string::npos ? "/" : rest.substr(slash);
  // Resolution is synchronous, on a throwaway io_context, before the run's own io_context exists;
  // only the first result is used.
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  const auto results = resolver.resolve(host, port, ec);
  if (ec || results.empty()) {
    problem = "cannot resolve " + host + ": " + ec.message();
    return std::nullopt;
  }
  relay.endpoint = *results.begin();
  return relay;
}

// Loopback source addresses 127.0.0.2, 127.0.0.3, ... for `connections` to
// `relay`: `wanted` of them, or with -1 as many as keep each under half the
// ephemeral port range (the rest is left for other programs and TIME_WAIT).
void chooseSources(Relay& relay, std::size_t connections, int wanted) {
  const auto address = relay.endpoint.address();
  // Sources are added only for an IPv4 loopback relay, and none at all when 0 are wanted.
  if (!address.is_v4() || !address.is_loopback() || wanted == 0) return;
  std::size_t count = wanted > 0 ? static_cast<std::size_t>(wanted) : 0;
  if (wanted < 0) {
    // With the default range 32768..60999 the budget is 28232 / 2 = 14116 ports per source, so
    // 20000 connections need ceil(20000 / 14116) = 2 sources; one source is left to the kernel's
    // choice.
    const auto [low, high] = ephemeralPortRange();
    const auto budget = static_cast<std::size_t>(std::max(1, (high - low + 1) / 2));
    count = (connections + budget - 1) / budget;
    if (count <= 1) return;
  }
  // At most 250 addresses are added, counting up from 127.0.0.2.
  for (std::size_t i = 0; i < std::min<std::size_t>(count, 250); ++i)
    relay.sources.push_back(asio::ip::make_address_v4(static_cast<asio::ip::address_v4::uint_type>(0x7f000002 + i)));
}

std::string sourcesText(const Relay& relay) {
  if (relay.sources.empty()) return "the kernel's choice";
  std::string text;
  for (const auto& s : relay.sources) text += (text.empty() ? "" : ", ") + s.to_string();
  return text;
}

// Prints a value with `digits` decimals, e.g. fixed(3.14159, 2) gives "3.14".
std::string fixed(double value, int digits = 1) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

Json spreadJson(const Spread& s) {
  // Each figure is rounded to three decimals for the JSON, e.g. 1.23456 ms becomes 1.235.
  return {{"p50", std::round(s.p50 * 1000) / 1000},
          {"p99", std::round(s.p99 * 1000) / 1000},
          {"max", std::round(s.max * 1000) / 1000}};
}

// Waits `seconds` on the io_context (the connections keep being served).
void afterSeconds(asio::io_context& io, double seconds, std::function<void()> then) {
  // The handler's copy of the shared_ptr keeps the timer alive until it fires, and `then` runs
  // whatever the error code.
  auto timer = std::make_shared<asio::steady_timer>(
      io, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  timer->async_wait([timer, then = std::move(then)](boost::system::error_code) { then(); });
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App cli{"relay_load: load generator for deskwave-relay (idle pairs for memory, active pairs for throughput)"};
  cli.add_option("--url", o.url, "The relay, ws://HOST:PORT[/PATH]; each pair's desktop connects here")
      ->capture_default_str();
  cli.add_option("--url2", o.url2, "A second relay process for each pair's phone (rooms shared through a broker)");
  auto* idle = cli.add_option("--idle", o.idle, "Pairs that join their rooms and stay idle (memory per connection)");
  auto* active = cli.add_option("--active", o.active, "Pairs that exchange messages (delivery rate and latency)");
  // Giving both is a parse error; giving neither is caught below by the zero pair count.
  idle->excludes(active);
  cli.add_option("--seconds", o.seconds, "Active: seconds of sending")->capture_default_str();
  cli.add_option("--rate", o.rate, "Active: messages a second each side of a pair sends")->capture_default_str();
  cli.add_option("--relay-pid", o.relayPids, "Relay process(es) whose memory and CPU time are read from /proc");
  cli.add_option("--concurrency", o.concurrency, "Connections being set up at once")->capture_default_str();
  cli.add_option("--sources", o.sources,
                 "Loopback source addresses (127.0.0.2, ...) to connect from; -1: as many as the ephemeral port "
                 "range needs, 0: none")
      ->capture_default_str();
  cli.add_option("--setup-timeout", o.setupTimeout, "Seconds for every connection to be joined")->capture_default_str();
  cli.add_option("--meet-timeout", o.meetTimeout, "Seconds after the last join for every pair to meet")
      ->capture_default_str();
  cli.add_option("--settle", o.settle, "Idle: seconds between the last join and reading the relay's memory")
      ->capture_default_str();
  cli.add_option("--drain", o.drain, "Active: seconds to wait for messages under way after sending stops")
      ->capture_default_str();
  cli.add_option("--window", o.window,
                 "Active: messages one side may have under way (sent, not yet received by its peer); a send "
                 "beyond is skipped")
      ->capture_default_str();
  cli.add_option("--seed", o.seed, "Seed for room ids and send phases (0: random)");
  CLI11_PARSE(cli, argc, argv);

  // The mode is chosen by which count is positive; with neither, pairs is 0 and the program exits
  // with 2.
  const bool isIdle = o.idle > 0;
  const std::size_t pairs = isIdle ? o.idle : o.active;
  if (pairs == 0) {
    std::cerr << "relay_load: give --idle N or --active M (N, M > 0)\n";
    return 2;
  }
  if (!isIdle && (o.rate <= 0 || o.seconds <= 0)) {
    std::cerr << "relay_load: --rate and --seconds must be positive\n";
    return 2;
  }
  if (o.concurrency == 0 || o.window == 0) {
    std::cerr << "relay_load: --concurrency and --window must be positive\n";
    return 2;
  }

  std::string problem;
  auto desktops = parseRelay(o.url, problem);
  // Without --url2 the phones use the desktops' relay.
  auto phones = o.url2.empty() ? desktops : parseRelay(o.url2, problem);
  if (!desktops || !phones) {
    std::cerr << "relay_load: " << problem << "\n";
    return 2;
  }
  const bool twoRelays = !o.url2.empty();
  // With two relays each one serves one side of every pair, so it needs sources for `pairs`
  // connections; one relay serves both sides, 2 * pairs, and the phones then take the desktops'
  // sources.
  if (twoRelays) {
    chooseSources(*desktops, pairs, o.sources);
    chooseSources(*phones, pairs, o.sources);
  } else {
    chooseSources(*desktops, 2 * pairs, o.sources);
    phones = desktops;
  }

  // Every connection is a descriptor here and one in the relay.
  const std::size_t connections = 2 * pairs;
  // raiseOpenFileLimit answers -1 when the limit cannot be read or is unlimited, and then this
  // check is skipped.
  const long limit = raiseOpenFileLimit();
  constexpr std::size_t kSpareFiles = 32;  // standard streams, epoll, timers, resolver
  // E.g. a limit of 1024 with 1000 pairs: 2032 are needed, so the advice is (1024 - 32) / 2 = 496
  // pairs.
  if (limit >= 0 && static_cast<std::size_t>(limit) < connections + kSpareFiles) {
    std::cerr << "relay_load: " << connections << " connections need about " << connections + kSpareFiles
              << " open files, but this process may open only " << limit << " (the hard RLIMIT_NOFILE): run at most "
              << (std::max<std::size_t>(static_cast<std::size_t>(limit), kSpareFiles) - kSpareFiles) / 2
              << " pairs or raise the hard limit\n";
    return 2;
  }
  for (const auto pid : o.relayPids) {
    const auto relayLimit = openFileLimit(pid);
    // Several relay pids are given even shares, e.g. 2000 connections over 2 pids is 1000 each,
    // which warns below 1008 files; an unlimited or unreadable limit never warns, and a warning
    // does not stop the run.
    const auto share = o.relayPids.size() > 1 ? connections / o.relayPids.size() : connections;
    if (relayLimit && static_cast<std::size_t>(*relayLimit) < share + 8)
      std::cerr << "relay_load: warning: relay pid " << pid << " may open only " << *relayLimit
                << " files, fewer than its " << share << " connections need\n";
  }

  // A seed of 0 is replaced by one mixed from the random device and the process id, so unseeded
  // runs differ.
  if (o.seed == 0) o.seed = std::random_device{}() * 0x9e3779b97f4a7c15ULL + static_cast<std::uint64_t>(getpid());

  std::cout << "relay_load: " << (isIdle ? "idle" : "active") << ", " << pairs << " pairs (" << connections
            << " connections); desktops on " << o.url << " from " << sourcesText(*desktops);
  if (twoRelays) std::cout << ", phones on " << o.url2 << " from " << sourcesText(*phones);
  std::cout << "; open-file limit " << limit << std::endl;

  // Memory is read before any connection opens, so the later difference is what the connections
  // added.
  std::vector<std::optional<long>> rssBefore;
  for (const auto pid : o.relayPids) rssBefore.push_back(residentKiB(pid));
  const auto ownRssBefore = residentKiB(getpid());

  asio::io_context io;
  RunOptions runOptions;
  runOptions.desktops = *desktops;
  runOptions.phones = *phones;
  runOptions.pairs = pairs;
  runOptions.concurrency = o.concurrency;
  runOptions.setupTimeoutSeconds = o.setupTimeout;
  runOptions.meetTimeoutSeconds = o.meetTimeout;
  // The run only schedules work on io; nothing happens until io.run() below.
  LoadRun run(io, runOptions, o.seed);

  Json summary{{"mode", isIdle ? "idle" : "active"},
               {"pairs", pairs},
               {"connections", connections},
               {"url", o.url},
               {"sources", desktops->sources.size()}};
  if (twoRelays) summary["url2"] = o.url2;

  // Filled only in active mode, just before exchange starts; finish reads it only for indexes it
  // holds.
  std::vector<std::optional<double>> cpuBefore;
  auto report = [&] {
    const auto& setup = run.setupFigures();
    // The connection rate is printed as 0 when no set-up time was measured.
    std::cout << "set-up: " << setup.joined << "/" << connections << " connections joined, " << setup.pairsMet << "/"
              << pairs << " pairs met, in " << fixed(setup.seconds, 2) << " s ("
              << fixed(setup.seconds > 0 ? static_cast<double>(setup.joined) / setup.seconds : 0, 0)
              << " connections/s)\n";
    std::cout << "connect+join per connection: p50 " << fixed(setup.connectJoinMillis.p50, 2) << " ms, p99 "
              << fixed(setup.connectJoinMillis.p99, 2) << " ms, max " << fixed(setup.connectJoinMillis.max, 2)
              << " ms\n";
    summary["joined"] = setup.joined;
    summary["pairs_met"] = setup.pairsMet;
    summary["setup_seconds"] = std::round(setup.seconds * 1000) / 1000;
    summary["connect_join_ms"] = spreadJson(setup.connectJoinMillis);
  };

  // Reads each relay's memory and CPU after the run, records them and the errors in the summary,
  // prints the JSON line, then closes every connection.
  auto finish = [&] {
    Json relays = Json::array();
    for (std::size_t i = 0; i < o.relayPids.size(); ++i) {
      const auto pid = o.relayPids[i];
      const auto after = residentKiB(pid);
      Json entry{{"pid", pid}};
      if (rssBefore[i] && after) {
        entry["rss_kib_before"] = *rssBefore[i];
        entry["rss_kib_after"] = *after;
        std::cout << "relay pid " << pid << ": VmRSS " << *rssBefore[i] << " KiB before, " << *after << " KiB after";
        if (isIdle) {
          // Each relay holds its own share of the connections.
          const auto held = static_cast<double>(run.setupFigures().joined) / static_cast<double>(o.relayPids.size());
          const double perConnection = held > 0 ? static_cast<double>(*after - *rssBefore[i]) / held : 0;
          entry["kib_per_connection"] = std::round(perConnection * 100) / 100;
          std::cout << ": " << fixed(perConnection, 2) << " KiB per connection";
        }
        std::cout << "\n";
      } else {
        std::cout << "relay pid " << pid << ": memory not readable (has it ended?)\n";
        entry["error"] = "memory not readable";
      }
      if (!isIdle && i < cpuBefore.size()) {
        const auto cpu = cpuSeconds(pid);
        if (cpu && cpuBefore[i]) {
          // CPU seconds used over the sending window, so 1.0 is one full core: 3 s of CPU over a
          // 10 s window gives 0.3, printed as 30%.
          const double share = (*cpu - *cpuBefore[i]) / run.exchangeFigures().sendSeconds;
          entry["cpu_share"] = std::round(share * 1000) / 1000;
          std::cout << "relay pid " << pid << ": " << fixed(share * 100, 0) << "% of one core while sending\n";
        }
      }
      relays.push_back(entry);
    }
    summary["relays"] = relays;
    const auto ownRss = residentKiB(getpid());
    if (ownRss && ownRssBefore) {
      // The generator's memory growth is spread over all 2 * pairs connections, joined or not.
      std::cout << "generator: VmRSS " << *ownRss << " KiB ("
                << fixed(static_cast<double>(*ownRss - *ownRssBefore) / static_cast<double>(connections), 2)
                << " KiB per connection)\n";
      summary["generator_rss_kib"] = *ownRss;
    }
    Json errors = Json::object();
    for (const auto& [kind, count] : run.errors()) errors[kind] = count;
    summary["errors"] = run.errorCount();
    summary["error_kinds"] = errors;
    std::cout << "errors: " << run.errorCount();
    for (const auto& [kind, count] : run.errors()) std::cout << " [" << kind << ": " << count << "]";
    std::cout << "\n" << summary.dump() << std::endl;
    // Comes last so that every figure above is read while the connections are still open.
    run.stopAll();
  };

  run.setUp([&] {
    report();
    // With no pair met there is nothing to exchange, so both the idle settling and the sending are
    // skipped.
    if (run.setupFigures().pairsMet == 0) {
      std::cerr << "relay_load: no pair met; nothing more to measure\n";
      return finish();
    }
    if (isIdle) {
      // Idle waits `settle` seconds after the last join, the connections still being served,
      // before finish reads the memory.
      return afterSeconds(io, o.settle, finish);
    }
    // CPU times are sampled just before exchange starts; a pid whose time cannot be read gets a
    // nullopt entry and no share.
    for (const auto pid : o.relayPids) cpuBefore.push_back(cpuSeconds(pid));
    const auto cpuSelf = cpuSeconds(getpid());
    std::cout << "sending: " << run.setupFigures().pairsMet << " pairs, " << o.rate << " messages/s each side, for "
              << o.seconds << " s" << std::endl;
    run.exchange(o.rate, o.seconds, o.drain, o.window, [&, cpuSelf] {
      const auto& x = run.exchangeFigures();
      // The delivery rate runs over deliverySeconds, from the first send to the last delivery, and
      // is 0 when nothing was delivered.
      const double perSecond = x.deliverySeconds > 0 ? static_cast<double>(x.delivered) / x.deliverySeconds : 0;
      // Sent, skipped and missed together count the send times due; e.g. 100 met pairs, 2 sides, 5
      // per second for 10 s gives 10000.
      const auto scheduled = x.sent + x.skipped + x.missed;
      std::cout << "messages: " << scheduled << " due, " << x.sent << " sent, " << x.delivered << " delivered; "
                << x.skipped << " not sent (window full: deliveries lagged), " << x.missed
                << " not sent (the generator fell behind); offered "
                << fixed(static_cast<double>(scheduled) / x.sendSeconds, 0) << "/s, sent "
                << fixed(static_cast<double>(x.sent) / x.sendSeconds, 0) << "/s, delivered " << fixed(perSecond, 0)
                << "/s\n";
      std::cout << "latency: p50 " << fixed(x.latencyMillis.p50, 2) << " ms, p99 " << fixed(x.latencyMillis.p99, 2)
                << " ms, max " << fixed(x.latencyMillis.max, 2) << " ms\n";
      const auto cpuSelfAfter = cpuSeconds(getpid());
      if (cpuSelf && cpuSelfAfter)
        std::cout << "generator: " << fixed((*cpuSelfAfter - *cpuSelf) / x.sendSeconds * 100, 0)
                  << "% of one core while sending\n";
      summary["rate_per_side"] = o.rate;
      summary["seconds"] = o.seconds;
      summary["sent"] = x.sent;
      summary["skipped"] = x.skipped;
      summary["missed"] = x.missed;
      summary["offered_per_second"] = std::round(static_cast<double>(scheduled) / x.sendSeconds);
      summary["delivered"] = x.delivered;
      summary["delivered_per_second"] = std::round(perSecond);
      summary["latency_ms"] = spreadJson(x.latencyMillis);
      finish();
    });
  });

  // Every connection, timer and callback runs on this thread inside this call.
  io.run();
  // Exit 1 also when some pair never met, even with no error counted.
  const bool ok = run.errorCount() == 0 && run.setupFigures().pairsMet == pairs;
  return ok ? 0 : 1;
}
