// The relay speaking TLS on its own port: wss:// rooms and https:// routes,
// certificates renewed while it runs, and clients that do not speak TLS.

#include <gmock/gmock.h>
#include <openssl/x509.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "relay_fixture.h"
#include "support/child_process.h"
#include "support/raw_http.h"
#include "support/temp_home.h"
#include "test_certificate.h"

namespace deskwave::testing {
namespace {

namespace fs = std::filesystem;
namespace ssl = boost::asio::ssl;
using Json = nlohmann::json;
using tcp = boost::asio::ip::tcp;

// Binary mode writes the PEM bytes unchanged. The stream truncates an existing file, which issue
// relies on to replace the pair in place.
void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// A TLS client that trusts anything: for looking at what the relay presents.
struct TlsProbe {
  // Declaration order matters: io and context are built before stream, whose initialiser uses
  // both.
  boost::asio::io_context io;
  ssl::context context{ssl::context::tls_client};
  ssl::stream<tcp::socket> stream{io, context};
  // Holds a connect or handshake failure; tests check it before trusting anything the probe
  // reports.
  boost::system::error_code error;

  explicit TlsProbe(std::uint16_t port) {
    // verify_none lets the probe finish the handshake whatever certificate the relay offers, so
    // its common name can be read.
    context.set_verify_mode(ssl::verify_none);
    stream.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), error);
    // The handshake is skipped if connect failed, which leaves that error in place.
    if (!error) stream.handshake(ssl::stream_base::client, error);
  }

  // The common name of the certificate the relay presented, empty without one.
  std::string commonName() {
    // SSL_get1_peer_certificate adds a reference, hence the X509_free below. It gives null when no
    // certificate was received, for example after a failed handshake.
    X509* cert = SSL_get1_peer_certificate(stream.native_handle());
    if (!cert) return "";
    char name[256] = {};
    // The zeroed buffer keeps the result empty if the subject has no common name; longer names are
    // cut to fit the 256-byte buffer.
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
    X509_free(cert);
    return name;
  }

  // Sends `request` and reads the answer until the relay closes.
  std::string exchange(const std::string& request) {
    boost::asio::write(stream, boost::asio::buffer(request), error);
    std::string answer;
    char buffer[4096];
    // Reads until any error, including the relay closing the stream. The bytes from the failing
    // call are appended before the loop breaks, so the tail of the answer is kept.
    while (true) {
      boost::system::error_code ec;
      const auto n = stream.read_some(boost::asio::buffer(buffer), ec);
      answer.append(buffer, n);
      if (ec) break;
    }
    return answer;
  }
};

// Adds a temporary home holding the relay's certificate, its key and a growing trust file with
// every certificate issued so far.
class RelayTlsTest : public RelayServiceTest {
 protected:
  void SetUp() override {
    // A pair exists before any test starts, so startTlsRelay and the program test can load one at
    // once.
    issue("first");
    // The real WebSocket client trusts the system's store plus this file.
    setenv("DESKWAVE_CA_BUNDLE", (home.path() / "trusted.pem").c_str(), 1);
  }
  void TearDown() override {
    RelayServiceTest::TearDown();
    // Cleared after the base teardown so the trust path does not carry over into later tests.
    unsetenv("DESKWAVE_CA_BUNDLE");
  }

  // Writes a new certificate named `name` and its key where the relay reads
  // them, and adds it to what the clients trust.
  void issue(const std::string& name) {
    const auto [certificate, privateKey] = selfSignedLoopbackCertificate(name);
    write(cert(), certificate);
    write(key(), privateKey);
    // The trust file is appended to, not replaced, so clients made after a renewal trust both the
    // old and the new certificate.
    std::ofstream(home.path() / "trusted.pem", std::ios::app) << certificate;
  }
  fs::path cert() const { return home.path() / "relay.crt"; }
  fs::path key() const { return home.path() / "relay.key"; }

  void startTlsRelay(relay::Limits limits = {}) {
    relay::ServiceOptions options;
    options.tls = relay::TlsFiles{cert(), key()};
    startRelay(limits, {}, options);
  }

  // Reloads on the relay's own thread, as its signal handler does.
  std::optional<std::string> reload() {
    std::promise<std::optional<std::string>> done;
    // reloadCertificates is posted onto io so it runs on the relay's thread. The promise carries
    // its result back, and get blocks this thread until it has run: nullopt on success, an error
    // message otherwise.
    boost::asio::post(io, [&] { done.set_value(service->reloadCertificates()); });
    return done.get_future().get();
  }

  TempHome home;
};

TEST_F(RelayTlsTest, RoomsAndEveryHttpRouteAreServedOverTlsOnOnePort) {
  startTlsRelay();
  ASSERT_THAT(url, ::testing::StartsWith("wss://"));
  auto desktop = member("room");
  // value_or keeps a missing frame from throwing: "{}" parses to an empty object and simply fails
  // the comparison.
  EXPECT_EQ(Json::parse(desktop->next().value_or("{}")), (Json{{"type", "joined"}, {"peers", 1}}));
  auto phone = member("room");
  EXPECT_EQ(Json::parse(phone->next().value_or("{}"))["peers"], 2);
  EXPECT_EQ(desktop->next(), R"({"type":"peer_joined"})");
  ASSERT_TRUE(phone->send(R"({"type":"message","data":"c2VhbGVk"})"));
  EXPECT_EQ(desktop->next(), R"({"type":"message","data":"c2VhbGVk"})");

  // A new TLS connection to the same port carries plain HTTP inside TLS and reaches the same
  // routes.
  TlsProbe https(service->port());
  ASSERT_FALSE(https.error) << https.error.message();
  const auto health = parseResponse(https.exchange(get("/health")));
  EXPECT_EQ(health.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  // A second probe is needed because exchange reads until the relay closes the first connection.
  TlsProbe scan(service->port());
  EXPECT_EQ(Json::parse(parseResponse(scan.exchange(post("/scan", R"({"names":["Cursor","Calculator"]})"))).body),
            (Json{{"tools", {"Cursor"}}}));
}

TEST_F(RelayTlsTest, ARenewedCertificateServesNewConnectionsWhileOpenOnesStay) {
  startTlsRelay();
  auto desktop = member("room");
  desktop->next();
  auto phone = member("room");
  phone->next();
  desktop->next();
  // Each temporary probe does a fresh handshake, so it shows what new connections are given.
  EXPECT_EQ(TlsProbe(service->port()).commonName(), "first");

  issue("second");
  // nullopt means the reload succeeded.
  EXPECT_EQ(reload(), std::nullopt);
  EXPECT_EQ(TlsProbe(service->port()).commonName(), "second");
  ASSERT_TRUE(phone->send(R"({"type":"message","data":"b2xk"})"));
  EXPECT_EQ(desktop->next(), R"({"type":"message","data":"b2xk"})") << "the open connections stay up";
  auto late = member("room");
  EXPECT_EQ(Json::parse(late->next().value_or("{}"))["peers"], 3) << "a client trusting the new pair joins";

  // A broken renewal: the key is not PEM, then a key of another certificate.
  write(key(), "not a key");
  auto failure = reload();
  ASSERT_TRUE(failure.has_value());
  // The failure message names the key file that could not be used.
  EXPECT_THAT(*failure, ::testing::HasSubstr(key().string()));
  EXPECT_TRUE(logged("certificate not reloaded, the old one stays: cannot load the key"));
  // A valid key that belongs to another certificate, so the pair does not match and the reload
  // must fail.
  write(key(), selfSignedLoopbackCertificate("third").second);
  failure = reload();
  ASSERT_TRUE(failure.has_value());
  EXPECT_THAT(*failure, ::testing::HasSubstr(key().string()));
  // Neither failed reload replaced the pair that was loaded before it.
  EXPECT_EQ(TlsProbe(service->port()).commonName(), "second") << "the old pair stays in use";
}

TEST_F(RelayTlsTest, ClientsWithoutTlsAreTurnedAwayAndTheRelayGoesOn) {
  startTlsRelay();
  TestPeer plain(*client, "ws://127.0.0.1:" + std::to_string(service->port()));
  EXPECT_TRUE(plain.endedWithin(5));
  // next(0) checks without waiting that no frame was ever delivered.
  EXPECT_EQ(plain.next(0), std::nullopt);
  RawConnection http(service->port());
  http.send(get("/health"));
  // Plain HTTP on the TLS port must not be answered as if it had arrived over TLS.
  EXPECT_THAT(http.readAll(), ::testing::Not(::testing::HasSubstr("200 OK")));
  EXPECT_TRUE(logged("TLS handshake failed"));

  auto member1 = member("room");
  // The failed handshakes did not stop the relay from accepting TLS clients.
  EXPECT_EQ(Json::parse(member1->next().value_or("{}"))["peers"], 1) << "still serving TLS clients";
}

TEST_F(RelayTlsTest, ARelayWithoutAUsablePairDoesNotStart) {
  relay::ServiceOptions options;
  options.tls = relay::TlsFiles{cert(), home.path() / "missing.key"};
  // The constructor loads the pair at once, so a missing key throws here rather than at the first
  // connection.
  EXPECT_THROW(relay::RelayService(io, "127.0.0.1", 0, {}, relay::Classifier::builtIn(), nullptr, {}, options),
               std::runtime_error);
  // A key from another certificate: both files load, but they do not form a pair.
  write(key(), selfSignedLoopbackCertificate("other").second);
  options.tls = relay::TlsFiles{cert(), key()};
  EXPECT_THROW(relay::RelayService(io, "127.0.0.1", 0, {}, relay::Classifier::builtIn(), nullptr, {}, options),
               std::runtime_error);
}

// The program itself: SIGHUP (what `systemctl reload` sends) reads the files again.
TEST_F(RelayTlsTest, TheProgramReloadsItsCertificateOnSighup) {
  // Port 0 lets the program pick a free port; port() returns 0 if it reported none, and
  // firstLine() is printed to show why.
  ListeningProcess relay(
      {DESKWAVE_RELAY_BINARY, "--listen", "127.0.0.1:0", "--tls-cert", cert().string(), "--tls-key", key().string()});
  ASSERT_NE(relay.port(), 0) << relay.firstLine();
  EXPECT_EQ(TlsProbe(relay.port()).commonName(), "first");
  issue("renewed");
  // kill returns 0 once the signal is sent; the child reloads on its own time, hence the polling
  // below.
  ASSERT_EQ(::kill(relay.pid(), SIGHUP), 0);
  bool renewed = false;
  // Up to 100 tries 50 ms apart, about five seconds, each one a fresh handshake.
  for (int i = 0; i < 100 && !renewed; ++i) {
    renewed = TlsProbe(relay.port()).commonName() == "renewed";
    if (!renewed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(renewed);
  // A raw request through the probe shows that HTTP routes still answer after the reload.
  EXPECT_THAT(TlsProbe(relay.port()).exchange("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"),
              ::testing::HasSubstr("200 OK"))
      << "still serving after the reload";
}

}  // namespace
}  // namespace deskwave::testing
