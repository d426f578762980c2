#pragma once

// A load run: pairs of clients (a desktop and a phone) that each join a room of
// their own on the relay, and optionally exchange stamped messages at a fixed
// rate. Counts every failure by kind; one io_context, no threads.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "load_client.h"
#include "process_figures.h"

namespace relay_load {

using Clock = std::chrono::steady_clock;

// One relay address and the local addresses its clients connect from, in turn.
struct Relay {
  boost::asio::ip::tcp::endpoint endpoint;
  std::string host;  // for the upgrade's Host header
  std::string path = "/";
  std::vector<boost::asio::ip::address> sources;  // empty: the kernel chooses
};

struct RunOptions {
  Relay desktops;  // where each pair's desktop connects
  Relay phones;    // where each pair's phone connects (the same relay, or a second process)
  std::size_t pairs = 0;
  std::size_t concurrency = 256;    // connections being set up at once
  double setupTimeoutSeconds = 60;  // for every connection to be joined
  double meetTimeoutSeconds = 5;    // after the last join, for the pairs to see each other
};

struct SetupFigures {
  std::size_t connections = 0;
  std::size_t joined = 0;
  std::size_t pairsMet = 0;  // both sides know the other is in the room
  double seconds = 0;        // from the first connect to the last join answer
  Spread connectJoinMillis;  // per connection, from connect to the join answer
};

struct ExchangeFigures {
  std::size_t sent = 0;        // frames handed to the connections
  std::size_t skipped = 0;     // send times passed with a full window (deliveries lagged)
  std::size_t missed = 0;      // send times not reached before the end: the generator fell behind
  std::size_t delivered = 0;   // frames the peer received
  double sendSeconds = 0;      // the sending window
  double deliverySeconds = 0;  // from the first send to the last delivery
  Spread latencyMillis;
};

class LoadRun : private LoadClient::Observer {
 public:
  LoadRun(boost::asio::io_context& io, RunOptions options, std::uint64_t seed);

  // Connects and joins every pair, then calls `done`.
  void setUp(std::function<void()> done);
  // Each side of every pair that met sends `rate` frames a second for
  // `seconds`, skipping a send while `window` of its messages are under way
  // (sent, not yet received by the peer), so that an overloaded relay shows
  // as a lower delivery rate rather than as ever-growing queues; then waits up to
  // `drainSeconds` for the frames under way and calls `done`.
  void exchange(double rate, double seconds, double drainSeconds, std::size_t window, std::function<void()> done);
  // Closes every connection.
  void stopAll();

  const SetupFigures& setupFigures() const { return setup_; }
  const ExchangeFigures& exchangeFigures() const { return exchange_; }
  // Every failure, by kind.
  const std::map<std::string, std::size_t>& errors() const { return errors_; }
  std::size_t errorCount() const;

 private:
  struct ClientState {
    Clock::time_point started;
    bool resolved = false;  // joined or failed
    bool joined = false;
    bool failed = false;
    bool knowsPeer = false;
    std::uint64_t nextSequenceOut = 0;
    std::uint64_t nextSequenceIn = 0;
    std::uint64_t received = 0;  // messages from the peer
  };

  void joined(LoadClient& client, std::size_t peers) override;
  void peerJoined(LoadClient& client) override;
  void peerLeft(LoadClient& client) override;
  void message(LoadClient& client, std::string_view frame) override;
  void failed(LoadClient& client, std::string_view stage, const std::string& what) override;

  void startMore();
  void resolve(std::size_t id);
  void knowPeer(std::size_t id);
  void markBroken(std::size_t pair);  // a side failed: the pair is counted, not waited for
  void checkSetUp();
  void finishSetUp();
  void sendTick(std::size_t id);
  void endSending();
  void drainCheck();
  void error(const std::string& kind, std::size_t id, const std::string& detail);
  std::string nameOf(std::size_t id) const;
  bool pairMet(std::size_t pair) const;

  boost::asio::io_context& io_;
  RunOptions options_;
  std::mt19937_64 random_;
  std::vector<std::shared_ptr<LoadClient>> clients_;
  std::vector<ClientState> states_;
  std::vector<bool> pairCounted_;  // met or broken, counted once
  std::size_t nextToStart_ = 0;
  std::size_t inFlight_ = 0;
  std::size_t unresolved_ = 0;
  std::size_t pairsBroken_ = 0;
  Clock::time_point setupStart_;
  Clock::time_point lastResolved_;
  std::vector<double> connectJoinMillis_;
  boost::asio::steady_timer setupDeadline_;
  boost::asio::steady_timer meetDeadline_;
  bool meetArmed_ = false;
  std::function<void()> setupDone_;

  std::vector<std::unique_ptr<boost::asio::steady_timer>> sendTimers_;
  Clock::duration sendPeriod_{};
  Clock::time_point sendStart_;
  Clock::time_point sendEnd_;
  Clock::time_point drainEnd_;
  Clock::time_point lastDelivery_;
  std::size_t window_ = 4;
  bool sending_ = false;
  boost::asio::steady_timer phaseTimer_;
  std::vector<double> latencyMillis_;
  std::function<void()> exchangeDone_;

  SetupFigures setup_;
  ExchangeFigures exchange_;
  std::map<std::string, std::size_t> errors_;
  std::size_t errorsShown_ = 0;
};

}  // namespace relay_load
