// deskwave-relay: the relay service that pairs a desktop and a phone in a room
// and forwards their sealed messages, plus the "/scan" classification of
// installed applications, the phone's web app at "/app/" and its sign-in at
// "/auth".

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "../common/listen_address.h"
#include "classifier.h"
#include "descriptor_limit.h"
#include "event_log.h"
#include "platform/files/paths.h"
#include "redis_broker.h"
#include "relay_service.h"

using namespace deskwave::relay;

namespace {

// The installed app next to the program (<prefix>/bin/deskwave-relay →
// <prefix>/share/deskwave-relay/app), else the checkout's own.
std::filesystem::path defaultAppFolder() {
  // Passing an error code makes `is_directory` report a failure as false instead of throwing.
  std::error_code ec;
  if (const auto program = deskwave::runningExecutable(); !program.empty()) {
    // The program's folder is bin, and its parent is the install prefix.
    auto installed = program.parent_path().parent_path() / "share" / "deskwave-relay" / "app";
    if (std::filesystem::is_directory(installed, ec)) return installed;
  }
#ifdef DESKWAVE_SOURCE_APP_DIR
  // This fallback exists only in builds that define the source folder.
  if (std::filesystem::is_directory(DESKWAVE_SOURCE_APP_DIR, ec)) return DESKWAVE_SOURCE_APP_DIR;
#endif
  // An empty path means there is no app; it is logged at startup as /app/ answering 404.
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"deskwave-relay: WebSocket rooms for Deskwave desktops and phones, and the /scan classifier."};
  std::string listen = "127.0.0.1:8080";
  std::string toolsFile;
  Limits limits;
  cli.add_option("--listen", listen, "Address and port to listen on, ADDRESS:PORT ([::]:PORT for IPv6)")
      ->capture_default_str();
  cli.add_option("--tools-file", toolsFile,
                 "Classification list for /scan: one application name or pattern (* and ?) a line; "
                 "'#' starts a comment. Default: the built-in list");
  cli.add_option("--max-frame-bytes", limits.maxFrameBytes, "Largest WebSocket message accepted")
      ->capture_default_str();
  cli.add_option("--max-members", limits.maxMembersPerRoom, "Members a room may hold")->capture_default_str();
  cli.add_option("--max-rooms", limits.maxRooms, "Rooms this process holds at once")->capture_default_str();
  cli.add_option("--join-timeout", limits.joinTimeoutSeconds, "Seconds a connection may stay without joining")
      ->capture_default_str();
  cli.add_option("--rate", limits.messagesPerSecond, "Messages per second a connection may send, sustained")
      ->capture_default_str();
  cli.add_option("--burst", limits.messageBurst, "Messages a connection may send at once")->capture_default_str();
  // The option pointer is kept so that `count()` can later tell whether the user gave
  // --max-connections or the default is in use.
  auto* maxConnections =
      cli.add_option("--max-connections", limits.maxConnections,
                     "Open connections in all; past it new ones are closed at once. Default lowered below the "
                     "descriptor limit when that is smaller")
          ->capture_default_str();
  cli.add_option("--max-connections-per-address", limits.maxConnectionsPerAddress,
                 "Open connections from one IPv4 address or IPv6 /64")
      ->capture_default_str();
  cli.add_option("--max-queued-bytes-per-member", limits.maxQueuedBytesPerMember,
                 "Bytes waiting to be written to one member; past it the member is closed (it is not reading)")
      ->capture_default_str();
  cli.add_option("--max-queued-bytes", limits.maxQueuedBytes,
                 "Bytes waiting to be written to all members together; past it the member holding the most is "
                 "closed")
      ->capture_default_str();
  cli.add_option("--join-rate", limits.joinsPerSecond, "Joins per second from one address, sustained")
      ->capture_default_str();
  cli.add_option("--join-burst", limits.joinBurst, "Joins one address may make at once")->capture_default_str();
  std::string tlsCert;
  std::string tlsKey;
  auto* certOption = cli.add_option("--tls-cert", tlsCert,
                                    "PEM certificate (with its chain) to serve wss:// and https:// on the port; "
                                    "reloaded on SIGHUP");
  auto* keyOption = cli.add_option("--tls-key", tlsKey, "PEM private key of --tls-cert");
  // The dependency runs both ways, so the parser rejects either option given without the other.
  certOption->needs(keyOption);
  keyOption->needs(certOption);
  std::string logFormat = "text";
  cli.add_option("--log-format", logFormat, "Log lines as readable text or one JSON object a line")
      ->check(CLI::IsMember({"text", "json"}))
      ->capture_default_str();
  WebOptions web;
  std::string appDir;
  std::string clientId;
  cli.add_option("--app-dir", appDir,
                 "Folder of the phone's web app served at /app/. Default: share/deskwave-relay/app next to this "
                 "program, else the source tree's clients/web");
  cli.add_option("--accounts-url", web.accountsUrl,
                 "Account service (Cognito user-pool JSON endpoint) that POST /auth signs in through, "
                 "http://HOST[:PORT]/ or https://…; without it the relay offers no sign-in");
  cli.add_option("--accounts-client-id", clientId, "App client id the web app signs in with");
  cli.add_option("--accounts-ca-file", web.accountsCaFile,
                 "PEM certificates trusted for an https account service, besides the system's");
  std::string redisUrl;
  cli.add_option("--redis", redisUrl,
                 "Share rooms with other relay processes through Redis: redis://[[USER]:PASSWORD@]HOST[:PORT][/DB] "
                 "or rediss://… for TLS; without it this process holds its rooms alone");
  std::string redisCaFile;
  cli.add_option("--redis-ca-file", redisCaFile, "PEM certificates trusted for rediss://, besides the system's");
  cli.set_version_flag("--version", std::string("deskwave-relay ") + DESKWAVE_VERSION);
  // Returns from main when parsing fails, and after --help or --version.
  CLI11_PARSE(cli, argc, argv);
  // The client id is copied only when given, so WebOptions otherwise keeps its own default.
  if (!clientId.empty()) web.accountsClientId = clientId;
  web.appFolder = appDir.empty() ? defaultAppFolder() : std::filesystem::absolute(appDir);
  // Exit code 2 marks a bad command line, as in the other argument checks below; 1 is kept for a
  // failure to start.
  if (!appDir.empty() && !std::filesystem::is_directory(appDir)) {
    std::cerr << "deskwave-relay: --app-dir " << appDir << " is not a folder\n";
    return 2;
  }

  const auto parsed = deskwave::parseListenAddress("deskwave-relay", listen);
  // An unparsable --listen ends the program with 2.
  if (!parsed) return 2;
  const auto& [address, port] = *parsed;

  Classifier classifier = Classifier::builtIn();
  if (!toolsFile.empty()) {
    std::ifstream in(toolsFile);
    if (!in) {
      std::cerr << "deskwave-relay: cannot read " << toolsFile << "\n";
      return 2;
    }
    // A tools file replaces the built-in list entirely rather than adding to it.
    classifier = Classifier::fromStream(in);
  }

  // Connections need descriptors: take all the system allows, and keep the
  // default connection limit within them with room for the relay's own files.
  const auto descriptors = raiseDescriptorLimit();
  std::string connectionsNote;
  // A soft limit of 0 means it could not be read, so nothing is adjusted. For example, with a soft
  // limit of 1024, `connectionsWithin` gives 973. A default above that is lowered to 973, while a
  // value the user gave is kept and only a warning is logged.
  if (descriptors.soft != 0 && limits.maxConnections > connectionsWithin(descriptors.soft)) {
    if (maxConnections->count() == 0) {
      limits.maxConnections = connectionsWithin(descriptors.soft);
      connectionsNote = "--max-connections lowered to " + std::to_string(limits.maxConnections) +
                        " to stay below the descriptor limit";
    } else {
      connectionsNote = "--max-connections " + std::to_string(limits.maxConnections) +
                        " is above what the descriptor limit allows; accepts will fail (and pause) before it";
    }
  }

  // First, so that it outlives everything that runs on it (the options hold the broker).
  boost::asio::io_context io;
  ServiceOptions options;
  options.logFormat = logFormat == "json" ? LogFormat::Json : LogFormat::Text;
  if (!tlsCert.empty()) options.tls = TlsFiles{tlsCert, tlsKey};

  // Each line is flushed at once so that log lines appear immediately even when stdout is a pipe
  // or a file.
  auto print = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  // A line about the relay itself, in the chosen format.
  auto log = [&](const std::string& text, const std::string& event = "relay") {
    print(formatLogEvent(options.logFormat, LogEvent{0, {}, event, text}));
  };
  // The broker is held here as well so that its process id can be logged once the service is
  // running.
  std::shared_ptr<RedisBroker> redis;
  if (!redisUrl.empty()) {
    try {
      RedisBrokerOptions brokerOptions;
      brokerOptions.connection.caFile = redisCaFile;
      // The broker's lines go through `log` with the event name "redis", so they follow the chosen
      // format.
      redis = RedisBroker::fromUrl(
          io, redisUrl, [&](const std::string& line) { log(line, "redis"); }, brokerOptions);
      options.broker = redis;
    } catch (const std::exception& e) {
      std::cerr << "deskwave-relay: --redis: " << e.what() << "\n";
      return 2;
    }
  }
  // The entry count is read here because the classifier is moved into the service on the next
  // lines.
  const auto entries = classifier.size();
  std::unique_ptr<RelayService> service;
  try {
    service = std::make_unique<RelayService>(io, address, port, limits, std::move(classifier), print, web, options);
  } catch (const std::invalid_argument& e) {
    std::cerr << "deskwave-relay: --accounts-url: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "deskwave-relay: cannot start on " << listen << ": " << e.what() << "\n";
    return 1;
  }
  // Logs the port the service reports rather than the one parsed from --listen.
  log("deskwave-relay listening on " + address + ":" + std::to_string(service->port()) + " (" +
          std::to_string(entries) + " classification entries)" + (options.tls ? ", TLS only" : ""),
      "listening");
  log(web.appFolder.empty() ? std::string("web app: none found, /app/ answers 404")
                            : "web app: " + web.appFolder.string() + " at /app/");
  log(web.accountsUrl.empty() ? std::string("sign-in: not offered (no --accounts-url)")
                              : "sign-in: /auth goes to " + web.accountsUrl);
  // When raising the limit failed, the line also shows the hard limit that could not be reached.
  log("descriptor limit: " + std::to_string(descriptors.soft) +
          (descriptors.error.empty()
               ? std::string()
               : " (could not raise it to " + std::to_string(descriptors.hard) + ": " + descriptors.error + ")"),
      "descriptor_limit");
  if (!connectionsNote.empty()) log(connectionsNote, "descriptor_limit");
  log(redis
          ? "rooms: shared through Redis at " + RedisUrl::parse(redisUrl).where() + " as process " + redis->processId()
          : std::string("rooms: held by this process alone (no --redis)"));

  // The signal sets are created after the service, and both depend on `io`, which outlives them.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    log("deskwave-relay stopping", "stopping");
    // The service is destroyed before `io.stop()`, so its teardown runs while the io_context still
    // exists. The SIGHUP handler checks for a null service for the same reason.
    service.reset();
    io.stop();
  });
  // SIGHUP: the certificate was renewed (a deploy hook runs
  // `systemctl reload deskwave-relay`); a failure is logged by the service.
  boost::asio::signal_set reload(io, SIGHUP);
  // `async_wait` fires once, so the handler re-arms itself after each SIGHUP. It stops re-arming
  // on an error, such as cancellation, or once the service is gone.
  std::function<void()> awaitReload = [&] {
    reload.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec || !service) return;
      if (options.tls) service->reloadCertificates();
      else log("SIGHUP: nothing to reload (no --tls-cert)", "tls_reload_failed");
      awaitReload();
    });
  };
  awaitReload();
  // Runs every handler on this thread until a signal handler calls `io.stop()`.
  io.run();
  return 0;
}
