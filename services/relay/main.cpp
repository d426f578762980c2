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
#include "platform/files/paths.h"
#include "redis_broker.h"
#include "relay_service.h"

using namespace deskwave::relay;

namespace {

// The installed app next to the program (<prefix>/bin/deskwave-relay →
// <prefix>/share/deskwave-relay/app), else the checkout's own.
std::filesystem::path defaultAppFolder() {
  std::error_code ec;
  if (const auto program = deskwave::runningExecutable(); !program.empty()) {
    auto installed = program.parent_path().parent_path() / "share" / "deskwave-relay" / "app";
    if (std::filesystem::is_directory(installed, ec)) return installed;
  }
#ifdef DESKWAVE_SOURCE_APP_DIR
  if (std::filesystem::is_directory(DESKWAVE_SOURCE_APP_DIR, ec)) return DESKWAVE_SOURCE_APP_DIR;
#endif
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
  CLI11_PARSE(cli, argc, argv);
  if (!clientId.empty()) web.accountsClientId = clientId;
  web.appFolder = appDir.empty() ? defaultAppFolder() : std::filesystem::absolute(appDir);
  if (!appDir.empty() && !std::filesystem::is_directory(appDir)) {
    std::cerr << "deskwave-relay: --app-dir " << appDir << " is not a folder\n";
    return 2;
  }

  const auto parsed = deskwave::parseListenAddress("deskwave-relay", listen);
  if (!parsed) return 2;
  const auto& [address, port] = *parsed;

  Classifier classifier = Classifier::builtIn();
  if (!toolsFile.empty()) {
    std::ifstream in(toolsFile);
    if (!in) {
      std::cerr << "deskwave-relay: cannot read " << toolsFile << "\n";
      return 2;
    }
    classifier = Classifier::fromStream(in);
  }

  boost::asio::io_context io;
  auto log = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  ServiceOptions options;
  std::shared_ptr<RedisBroker> redis;
  if (!redisUrl.empty()) {
    try {
      RedisBrokerOptions brokerOptions;
      brokerOptions.connection.caFile = redisCaFile;
      redis = RedisBroker::fromUrl(io, redisUrl, log, brokerOptions);
      options.broker = redis;
    } catch (const std::exception& e) {
      std::cerr << "deskwave-relay: --redis: " << e.what() << "\n";
      return 2;
    }
  }
  const auto entries = classifier.size();
  std::unique_ptr<RelayService> service;
  try {
    service = std::make_unique<RelayService>(io, address, port, limits, std::move(classifier), log, web, options);
  } catch (const std::invalid_argument& e) {
    std::cerr << "deskwave-relay: --accounts-url: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "deskwave-relay: cannot start on " << listen << ": " << e.what() << "\n";
    return 1;
  }
  log("deskwave-relay listening on " + address + ":" + std::to_string(service->port()) + " (" +
      std::to_string(entries) + " classification entries)");
  log(web.appFolder.empty() ? std::string("web app: none found, /app/ answers 404")
                            : "web app: " + web.appFolder.string() + " at /app/");
  log(web.accountsUrl.empty() ? std::string("sign-in: not offered (no --accounts-url)")
                              : "sign-in: /auth goes to " + web.accountsUrl);
  log(redis
          ? "rooms: shared through Redis at " + RedisUrl::parse(redisUrl).where() + " as process " + redis->processId()
          : std::string("rooms: held by this process alone (no --redis)"));

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    log("deskwave-relay stopping");
    service.reset();
    io.stop();
  });
  io.run();
  return 0;
}
