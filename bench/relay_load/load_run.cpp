/*
 * Runs the relay load test on one io_context in two phases. setUp() connects pairs of clients, a
 * desktop and a phone sharing one random room, with a limit on how many connect at once, and waits
 * until every pair has either met or broken. exchange() then has each side of every met pair send
 * stamped messages at a fixed rate under a window limit, records the latency of each delivery, and
 * drains what is still in flight. Client ids are 2*pair for the desktop and 2*pair+1 for the
 * phone, so id/2 gives the pair and id^1 the peer, and states_ is indexed by the same id. LoadRun
 * is the Observer of every client, ends each phase by posting its callback to io_, and stopAll()
 * cancels every timer and stops every client.
 */
#include "load_run.h"

#include <boost/asio/post.hpp>
#include <iostream>
#include <numeric>
#include <sstream>

#include "stamp.h"

namespace relay_load {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kErrorsShown = 10;  // detail lines on standard error; the rest only counted

std::string secondsText(double seconds) {
  std::ostringstream text;
  text << seconds << " s";
  return text.str();
}

double millisSince(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// A room id as a desktop makes one: 64 hexadecimal digits, unguessable.
std::string randomRoom(std::mt19937_64& random) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string room;
  for (int i = 0; i < 4; ++i) {
    auto bits = random();
    // Each of the 4 random 64-bit draws gives 16 hexadecimal digits, lowest nibble first, so the
    // room id has 64 digits.
    for (int k = 0; k < 16; ++k, bits >>= 4) room += kHex[bits & 15];
  }
  return room;
}

Target targetFor(const Relay& relay, std::size_t index) {
  Target target{relay.endpoint, relay.host, relay.path, std::nullopt};
  // Source addresses are assigned by pair, round robin: with 3 sources, pair 4 connects from
  // sources[1].
  if (!relay.sources.empty()) target.source = relay.sources[index % relay.sources.size()];
  return target;
}

}  // namespace

LoadRun::LoadRun(asio::io_context& io, RunOptions options, std::uint64_t seed)
    : io_(io), options_(std::move(options)), random_(seed), setupDeadline_(io), meetDeadline_(io), phaseTimer_(io) {
  const auto count = options_.pairs * 2;
  clients_.reserve(count);
  states_.resize(count);
  pairCounted_.resize(options_.pairs);
  for (std::size_t pair = 0; pair < options_.pairs; ++pair) {
    const auto room = randomRoom(random_);
    Observer& observer = *this;
    // LoadRun observes every client, so all events come back to its own joined, failed, message
    // and other handlers.
    clients_.push_back(std::make_shared<LoadClient>(io_, 2 * pair, targetFor(options_.desktops, pair), room, observer));
    clients_.push_back(
        std::make_shared<LoadClient>(io_, 2 * pair + 1, targetFor(options_.phones, pair), room, observer));
  }
  setup_.connections = count;
}

std::size_t LoadRun::errorCount() const {
  // Sums the per-kind counts, including the undelivered messages that drainCheck adds in bulk.
  return std::accumulate(errors_.begin(), errors_.end(), std::size_t{0},
                         [](std::size_t sum, const auto& entry) { return sum + entry.second; });
}

std::string LoadRun::nameOf(std::size_t id) const {
  return "pair " + std::to_string(id / 2) + (id % 2 == 0 ? " desktop" : " phone");
}

void LoadRun::error(const std::string& kind, std::size_t id, const std::string& detail) {
  ++errors_[kind];
  // The first kErrorsShown errors are printed; the one that reaches the limit also prints that
  // later errors are only counted.
  if (errorsShown_ < kErrorsShown) {
    std::cerr << "error: " << nameOf(id) << ": " << kind << ": " << detail << "\n";
    if (++errorsShown_ == kErrorsShown) std::cerr << "error: (further errors are only counted)\n";
  }
}

bool LoadRun::pairMet(std::size_t pair) const {
  const auto& a = states_[2 * pair];
  const auto& b = states_[2 * pair + 1];
  // A pair has met only when each side has been told of the other and neither side has failed.
  return a.knowsPeer && b.knowsPeer && !a.failed && !b.failed;
}

// ---- set-up ----

void LoadRun::setUp(std::function<void()> done) {
  setupDone_ = std::move(done);
  // lastResolved_ starts at the set-up start, so a set-up with nothing resolved reports 0 s.
  setupStart_ = lastResolved_ = Clock::now();
  unresolved_ = clients_.size();
  connectJoinMillis_.reserve(clients_.size());
  setupDeadline_.expires_after(
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.setupTimeoutSeconds)));
  setupDeadline_.async_wait([this](boost::system::error_code ec) {
    // An error code here means finishSetUp cancelled the deadline first, so there is nothing to
    // do.
    if (ec) return;
    for (std::size_t id = 0; id < clients_.size(); ++id) {
      if (states_[id].resolved) continue;
      // Ids below nextToStart_ were started; the rest never got a slot under the concurrency
      // limit.
      const bool started = id < nextToStart_;
      clients_[id]->stop();
      states_[id].failed = true;
      error(started ? "no join answer in time" : "never started: set-up took too long", id,
            secondsText(options_.setupTimeoutSeconds) + " passed");
      markBroken(id / 2);
      resolve(id);
    }
    finishSetUp();
  });
  // With no clients there is nothing to wait for, so set-up ends at once.
  if (clients_.empty()) return finishSetUp();
  startMore();
}

void LoadRun::startMore() {
  // At most options_.concurrency clients are connecting or joining at a time. For example, with
  // concurrency 50 and 1000 clients, 50 start now and one more starts each time one resolves.
  while (inFlight_ < options_.concurrency && nextToStart_ < clients_.size()) {
    const auto id = nextToStart_++;
    ++inFlight_;
    states_[id].started = Clock::now();
    clients_[id]->start();
  }
}

void LoadRun::resolve(std::size_t id) {
  auto& state = states_[id];
  // A client resolves only once, by a join answer, a failure or the set-up deadline.
  if (state.resolved) return;
  state.resolved = true;
  // Only started clients hold an in-flight slot to give back.
  if (id < nextToStart_) --inFlight_;
  --unresolved_;
  lastResolved_ = Clock::now();
  startMore();
}

void LoadRun::knowPeer(std::size_t id) {
  states_[id].knowsPeer = true;
  const auto pair = id / 2;
  // pairCounted_ settles each pair once, either as met here or as broken in markBroken, so no pair
  // is counted twice.
  if (!pairCounted_[pair] && pairMet(pair)) {
    pairCounted_[pair] = true;
    ++setup_.pairsMet;
  }
}

void LoadRun::joined(LoadClient& client, std::size_t peers) {
  const auto id = client.id();
  auto& state = states_[id];
  if (state.joined) return error("joined twice", id, "a second join answer");
  state.joined = true;
  connectJoinMillis_.push_back(millisSince(state.started, Clock::now()));
  resolve(id);
  // The count includes the joining client itself: 2 means the peer was already in the room, and
  // more than 2 means other members are there too.
  if (peers > 2) error("room holds more than the pair", id, std::to_string(peers) + " members");
  if (peers >= 2) knowPeer(id);
  checkSetUp();
}

void LoadRun::peerJoined(LoadClient& client) {
  knowPeer(client.id());
  checkSetUp();
}

void LoadRun::peerLeft(LoadClient& client) {
  const auto id = client.id();
  // A peer whose own failure was counted already leaves as a consequence.
  if (!states_[id ^ 1].failed) error("peer left", id, "the relay said the peer left");
}

void LoadRun::failed(LoadClient& client, std::string_view stage, const std::string& what) {
  const auto id = client.id();
  states_[id].failed = true;
  error(std::string(stage), id, what);
  // A pair already counted as met stays counted as met; markBroken returns early for it.
  markBroken(id / 2);
  resolve(id);
  checkSetUp();
}

void LoadRun::markBroken(std::size_t pair) {
  if (pairCounted_[pair]) return;
  pairCounted_[pair] = true;
  ++pairsBroken_;
}

void LoadRun::checkSetUp() {
  // setupDone_ is null once set-up has ended, so events during the exchange never reach the rest
  // of this check.
  if (!setupDone_ || unresolved_ > 0) return;
  // Once every client has resolved and every pair is settled, set-up ends now; otherwise a late
  // peer_joined may still come, so meetTimeoutSeconds more are allowed, armed only once.
  if (setup_.pairsMet + pairsBroken_ == options_.pairs) return finishSetUp();
  if (meetArmed_) return;
  meetArmed_ = true;
  meetDeadline_.expires_after(
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.meetTimeoutSeconds)));
  meetDeadline_.async_wait([this](boost::system::error_code ec) {
    if (!ec) finishSetUp();
  });
}

void LoadRun::finishSetUp() {
  if (!setupDone_) return;
  setupDeadline_.cancel();
  meetDeadline_.cancel();
  for (std::size_t pair = 0; pair < options_.pairs; ++pair) {
    // Pairs still unsettled here had neither met nor failed; each one is reported once, under its
    // desktop's id.
    if (pairCounted_[pair]) continue;
    pairCounted_[pair] = true;
    error("peers never met", 2 * pair,
          "both joined, but neither the join answer nor a peer_joined notice told of the other within " +
              secondsText(options_.meetTimeoutSeconds));
  }
  setup_.joined = connectJoinMillis_.size();
  // Set-up time runs to the last resolve, not to this call, so the wait for meeting is not
  // included in it.
  setup_.seconds = millisSince(setupStart_, lastResolved_) / 1000;
  setup_.connectJoinMillis = spreadOf(std::move(connectJoinMillis_));
  // The callback is moved out and setupDone_ is cleared before posting, which marks set-up as over
  // for checkSetUp and for any deadline handler that still runs.
  auto done = std::move(setupDone_);
  setupDone_ = nullptr;
  asio::post(io_, std::move(done));
}

// ---- exchange ----

void LoadRun::exchange(double rate, double seconds, double drainSeconds, std::size_t window,
                       std::function<void()> done) {
  exchangeDone_ = std::move(done);
  window_ = window;
  // For example, a rate of 20 per second gives each client a 50 ms send period.
  sendPeriod_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  sendStart_ = lastDelivery_ = Clock::now();
  sendEnd_ = sendStart_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  drainEnd_ = sendEnd_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(drainSeconds));
  exchange_.sendSeconds = seconds;
  // Reserves room for every client sending rate*seconds messages, plus 5%.
  latencyMillis_.reserve(static_cast<std::size_t>(static_cast<double>(clients_.size()) * rate * seconds * 1.05));
  sending_ = true;
  sendTimers_.resize(clients_.size());
  std::uniform_int_distribution<Clock::rep> phase(0, sendPeriod_.count());
  for (std::size_t id = 0; id < clients_.size(); ++id) {
    // Clients of pairs that did not meet get no timer and send nothing.
    if (!pairMet(id / 2)) continue;
    // Spread over the first period, so that the sends do not come in waves.
    sendTimers_[id] = std::make_unique<asio::steady_timer>(io_, sendStart_ + Clock::duration(phase(random_)));
    sendTimers_[id]->async_wait([this, id](boost::system::error_code ec) {
      if (!ec) sendTick(id);
    });
  }
  phaseTimer_.expires_at(sendEnd_);
  phaseTimer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) endSending();
  });
}

void LoadRun::sendTick(std::size_t id) {
  if (!sending_ || states_[id].failed) return;
  auto& state = states_[id];
  const auto now = Clock::now();
  Stamp stamp;
  stamp.sentNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  stamp.pair = static_cast<std::uint32_t>(id / 2);
  stamp.side = static_cast<std::uint32_t>(id % 2);
  stamp.sequence = state.nextSequenceOut;
  // A side may be at most window_ messages ahead of what its peer has received. For example, with
  // window 8, nextSequenceOut 12 and the peer at 4 received, 12-4=8, so the window is full and
  // this tick counts as skipped.
  const bool windowFull = state.nextSequenceOut - states_[id ^ 1].received >= window_;
  if (!windowFull && clients_[id]->send(std::make_shared<const std::string>(messageFrame(stamp)), window_)) {
    ++state.nextSequenceOut;
    ++exchange_.sent;
  } else {
    ++exchange_.skipped;
  }
  auto& timer = *sendTimers_[id];
  // The next tick is placed on a fixed grid from the previous expiry, not from now, so a late tick
  // does not push back the ticks after it.
  timer.expires_at(timer.expiry() + sendPeriod_);
  // Ticks at or past sendEnd_ are not scheduled, which ends this client's sending.
  if (timer.expiry() >= sendEnd_) return;
  timer.async_wait([this, id](boost::system::error_code ec) {
    if (!ec) sendTick(id);
  });
}

void LoadRun::message(LoadClient& client, std::string_view frame) {
  const auto now = Clock::now();
  const auto id = client.id();
  const auto stamp = readStamp(frame);
  if (!stamp) return error("malformed message", id, std::string(frame.substr(0, 120)));
  // The sender must be this client's own peer, meaning the same pair and the opposite side.
  if (stamp->pair != id / 2 || stamp->side != (id % 2 ^ 1))
    return error("message from another room", id,
                 "sent by " + nameOf(2 * static_cast<std::size_t>(stamp->pair) + stamp->side));
  auto& state = states_[id];
  // A sequence below the next expected one is reported; otherwise nextSequenceIn moves past it, so
  // a gap in the sequence is not reported here.
  if (stamp->sequence < state.nextSequenceIn)
    error("message repeated or out of order", id,
          "#" + std::to_string(stamp->sequence) + " after #" + std::to_string(state.nextSequenceIn - 1));
  else state.nextSequenceIn = stamp->sequence + 1;
  // sentNanos is a steady_clock reading taken in this same process, so it can be turned back into
  // a time point and compared with now.
  const auto sent =
      Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(stamp->sentNanos)));
  // This count is what the peer's sendTick compares against its own sequence to enforce the
  // window.
  ++state.received;
  latencyMillis_.push_back(millisSince(sent, now));
  ++exchange_.delivered;
  lastDelivery_ = now;
}

void LoadRun::endSending() {
  sending_ = false;
  for (std::size_t id = 0; id < sendTimers_.size(); ++id) {
    auto& timer = sendTimers_[id];
    if (!timer) continue;
    // A timer still waiting for a time before the end: those sends were due.
    if (!states_[id].failed && timer->expiry() < sendEnd_)
      exchange_.missed +=
          static_cast<std::size_t>((sendEnd_ - timer->expiry() + sendPeriod_ - Clock::duration(1)) / sendPeriod_);
    timer->cancel();
  }
  drainCheck();
}

void LoadRun::drainCheck() {
  // Polls every 20 ms until the delivered count reaches the sent count or drainEnd_ passes.
  const bool all = exchange_.delivered >= exchange_.sent;
  if (!all && Clock::now() < drainEnd_) {
    phaseTimer_.expires_after(std::chrono::milliseconds(20));
    phaseTimer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) drainCheck();
    });
    return;
  }
  if (!all) {
    errors_["message not delivered"] += exchange_.sent - exchange_.delivered;
    std::cerr << "error: " << exchange_.sent - exchange_.delivered << " of " << exchange_.sent
              << " messages were not delivered by the end of the drain time\n";
  }
  // Delivery time runs from the start of sending to the last message received.
  exchange_.deliverySeconds = millisSince(sendStart_, lastDelivery_) / 1000;
  exchange_.latencyMillis = spreadOf(std::move(latencyMillis_));
  asio::post(io_, std::move(exchangeDone_));
}

void LoadRun::stopAll() {
  // Cancels every timer before stopping the clients, so no tick or deadline handler acts after
  // this call.
  setupDeadline_.cancel();
  meetDeadline_.cancel();
  phaseTimer_.cancel();
  for (auto& timer : sendTimers_)
    if (timer) timer->cancel();
  for (auto& client : clients_) client->stop();
}

}  // namespace relay_load
