// The relay's web side: the phone's web app under /app/ and sign-in through
// /auth, forwarded to an account service on another loopback port (the real
// one in this process, or a stand-in that never answers).

#include <gmock/gmock.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "account/account_rules.h"
#include "account_service.h"
#include "accounts_http_server.h"
#include "app_files.h"
#include "auth_forwarder.h"
#include "platform/runtime/virtual_time.h"
#include "relay_fixture.h"
#include "support/raw_http.h"
#include "support/temp_home.h"
#include "test_certificate.h"

namespace deskwave::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using tcp = boost::asio::ip::tcp;
using relay::WebOptions;

// The client id the account service is set up with; sign-in bodies carry it unless a test passes
// another.
const std::string kClientId = "webclient0000000000000000";
// The confirmed user's password; startAccounts stores its hash, and the sign-in bodies send it in
// clear.
const std::string kPassword = "Correct-horse-9";

// Finds a header by name regardless of letter case and returns its value with the spaces after the
// colon dropped. The first match wins, and an empty string means the header is absent. For
// "content-type:  text/css" and the name "Content-Type" it returns "text/css".
std::string header(const ParsedResponse& r, const std::string& name) {
  for (const auto& line : r.headers) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    std::transform(key.begin(), key.end(), key.begin(), ::tolower);
    std::string wanted = name;
    std::transform(wanted.begin(), wanted.end(), wanted.begin(), ::tolower);
    if (key == wanted) return line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return "";
}

// Builds a raw HTTP/1.1 request. extra is inserted as is and must end in CRLF; a Host in extra
// comes after the fixed one, which gives the request two Host lines. Content-Length is added
// whenever there is a body or the method is POST, so an empty POST still says 0.
std::string request(const std::string& method, const std::string& path, const std::string& extra = "",
                    const std::string& body = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
         (body.empty() && method != "POST" ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n" +
         body;
}

// Wraps a body in the form the relay takes on /auth: a JSON content type and an X-Amz-Target
// naming the action with its full prefix, which the relay's filter checks before forwarding.
std::string authPost(const std::string& action, const std::string& body) {
  return request("POST", "/auth",
                 "Content-Type: application/x-amz-json-1.1\r\nX-Amz-Target: AWSCognitoIdentityProviderService." +
                     action + "\r\n",
                 body);
}

// A password sign-in body; tests change AuthFlow or ClientId to turn it into one the relay must
// refuse.
Json signInBody(const std::string& user, const std::string& password, const std::string& clientId = kClientId) {
  return {{"ClientId", clientId},
          {"AuthFlow", "USER_PASSWORD_AUTH"},
          {"AuthParameters", {{"USERNAME", user}, {"PASSWORD", password}}}};
}

// Creates the parent folders first, so nested app files take a single call.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A small app folder with one file of every kind, dot-files and symbolic links
// that lead inside and out, next to a file outside it.
class RelayWebTest : public RelayServiceTest {
 protected:
  // Builds the app folder before each test, along with two files outside it that links and
  // traversal paths aim at.
  RelayWebTest() {
    app = home.path() / "app";
    write(app / "index.html", "<!doctype html><title>Deskwave</title>");
    write(app / "js" / "app.js", "export const x = 1;\n");
    write(app / "js" / "mod.mjs", "export default 2;\n");
    write(app / "css" / "site.css", "body{margin:0}");
    write(app / "manifest.webmanifest", R"({"name":"Deskwave"})");
    write(app / "icons" / "icon.png", std::string("\x89PNG\r\n\x1a\n", 8));
    write(app / "icons" / "icon.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
    write(app / "favicon.ico", std::string("\0\0\1\0", 4));
    write(app / "robots.txt", "User-agent: *\n");
    write(app / "data.json", "{}");
    write(app / "blob.bin", "binary");
    write(app / ".secret", "dot-file");
    write(app / ".hidden" / "x.js", "hidden");
    // 2048 bytes, over the 1024-byte cap appOnly sets, so it must be refused and logged.
    write(app / "big.js", std::string(2048, 'x'));
    write(home.path() / "outside.txt", "outside");
    write(home.path() / "elsewhere" / "x.js", "elsewhere");
    // inner.js points inside the folder and is served. The other three links point out of it or at
    // a dot-file and must not be followed.
    fs::create_symlink(app / "js" / "app.js", app / "inner.js");
    fs::create_symlink(home.path() / "outside.txt", app / "out.txt");
    fs::create_symlink(home.path() / "elsewhere", app / "outdir");
    fs::create_symlink(app / ".secret", app / "secret.txt");
  }

  WebOptions appOnly() {
    // App folder and a 1024-byte file cap but no account service, so /auth is not offered.
    WebOptions web;
    web.appFolder = app;
    web.maxAppFileBytes = 1024;
    return web;
  }

  ParsedResponse fetch(const std::string& raw) { return parseResponse(exchange(service->port(), raw)); }

  // The real account service in this process, on its own thread, with one
  // confirmed user.
  std::uint16_t startAccounts() {
    // A database in the temporary home with one confirmed user. Its password is hashed at 1000
    // iterations, the same count config sets below.
    accountsStore = accounts::AccountStore::open(home.path() / "accounts.sqlite3");
    EXPECT_TRUE(accountsStore->insert(
        {"sub-alice", "alice", "alice@example.com", true, accounts::hashPassword(kPassword, 1000), 0}));
    // Each finished hashing job's continuation is posted onto accountsIo, so results come back on
    // the account service's own thread.
    workers = std::make_unique<accounts::PasswordWorkerPool>(1, 4, [this](std::function<void()> done) {
      boost::asio::post(accountsIo, std::move(done));
    });
    accounts::ServiceConfig config;
    config.clientId = kClientId;
    config.passwordIterations = 1000;
    accountsService = std::make_unique<accounts::AccountService>(
        *accountsStore, accounts::TokenSigner(Bytes(32, 7)), VirtualTime::create()->clock(), config, *workers, nullptr);
    accountsServer = std::make_unique<accounts::AccountsHttpServer>(
        accountsIo, "127.0.0.1", 0,
        [this](std::string_view action, std::string_view body, const std::string& source,
               accounts::AccountsHttpServer::Reply reply) {
          // Counts every request that reaches the account service, so a test can prove that
          // refused requests never did.
          ++accountRequests;
          accountsService->handle(action, body, source, std::move(reply));
        },
        nullptr);
    accountsThread = std::thread([this] {
      // The work guard keeps run() from returning while the server is idle between requests; only
      // stop() ends it.
      auto guard = boost::asio::make_work_guard(accountsIo);
      accountsIo.run();
    });
    // Port 0 above let the server pick a free port; tests point the relay at the one returned
    // here.
    return accountsServer->port();
  }

  // The relay is torn down first. The account server is then released on accountsIo's own thread,
  // and stop() ends the run that the work guard kept alive, so the join returns.
  void TearDown() override {
    RelayServiceTest::TearDown();
    // joinable only if startAccounts ran in this test.
    if (accountsThread.joinable()) {
      boost::asio::post(accountsIo, [this] {
        accountsServer.reset();
        accountsIo.stop();
      });
      accountsThread.join();
    }
  }

  TempHome home;
  fs::path app;
  boost::asio::io_context accountsIo;
  std::unique_ptr<accounts::AccountStore> accountsStore;
  std::unique_ptr<accounts::PasswordWorkerPool> workers;
  std::unique_ptr<accounts::AccountService> accountsService;
  std::unique_ptr<accounts::AccountsHttpServer> accountsServer;
  std::thread accountsThread;
  // Atomic because the handler increments it on accountsThread while the test reads it on the main
  // thread.
  std::atomic<int> accountRequests = 0;
};

TEST_F(RelayWebTest, AppFilesAreServedOnlyFromInsideTheFolder) {
  startRelay({}, appOnly());
  struct Case {
    std::string path;
    // An empty type marks a path that must get 404; a body, when given, must match exactly.
    std::string type;  // empty: not served
    std::string body = "";
  };
  // Served: "/app/" as index.html, a path with a query string, and a percent-escaped ordinary
  // letter. Refused: every ".", ".." and empty path segment, whether literal, escaped, escaped
  // twice or written with backslashes, even when it would resolve inside the folder. Also refused:
  // dot-files by name, by escape or through a link, bad escapes, NUL, kinds with no content type,
  // folders, missing files, files over the cap, and paths that only begin with "/app".
  const std::vector<Case> cases = {
      {"/app/", "text/html; charset=utf-8", "<!doctype html><title>Deskwave</title>"},
      {"/app/index.html", "text/html; charset=utf-8"},
      {"/app/js/app.js", "text/javascript; charset=utf-8", "export const x = 1;\n"},
      {"/app/js/app.js?v=2", "text/javascript; charset=utf-8"},
      {"/app/%6As/app.js", "text/javascript; charset=utf-8"},
      {"/app/js/mod.mjs", "text/javascript; charset=utf-8"},
      {"/app/css/site.css", "text/css; charset=utf-8"},
      {"/app/manifest.webmanifest", "application/manifest+json"},
      {"/app/icons/icon.png", "image/png", std::string("\x89PNG\r\n\x1a\n", 8)},
      {"/app/icons/icon.svg", "image/svg+xml"},
      {"/app/favicon.ico", "image/x-icon"},
      {"/app/robots.txt", "text/plain; charset=utf-8"},
      {"/app/data.json", "application/json"},
      {"/app/inner.js", "text/javascript; charset=utf-8", "export const x = 1;\n"},
      // Traversal, however it is spelt.
      {"/app/../outside.txt", ""},
      {"/app/js/../../outside.txt", ""},
      {"/app/%2e%2e/outside.txt", ""},
      {"/app/%2E%2E%2Foutside.txt", ""},
      {"/app/js/..%2f..%2foutside.txt", ""},
      {"/app/%252e%252e/outside.txt", ""},
      {"/app/js/%2e%2e/index.html", ""},
      {"/app/./index.html", ""},
      {"/app//index.html", ""},
      {"/app/js\\..\\..\\outside.txt", ""},
      // Dot-files, and links out of the folder or to a dot-file.
      {"/app/.secret", ""},
      {"/app/%2esecret", ""},
      {"/app/.hidden/x.js", ""},
      {"/app/out.txt", ""},
      {"/app/outdir/x.js", ""},
      {"/app/secret.txt", ""},
      // Malformed escapes, unknown kinds, folders, missing and oversized files.
      {"/app/%zz.js", ""},
      {"/app/index.html%00.js", ""},
      {"/app/blob.bin", ""},
      {"/app/js", ""},
      {"/app/missing.html", ""},
      {"/app/big.js", ""},
      {"/application.js", ""},
  };
  for (const auto& c : cases) {
    const auto r = fetch(request("GET", c.path));
    if (c.type.empty()) {
      // The body is printed on failure to show what was served instead.
      EXPECT_EQ(r.statusLine, "HTTP/1.1 404 Not Found") << c.path << "\n" << r.body;
      continue;
    }
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << c.path;
    EXPECT_EQ(header(r, "Content-Type"), c.type) << c.path;
    // Cases without a body check only the status and the content type.
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body) << c.path;
  }
  // The oversize refusal is logged with the file name and the cap.
  EXPECT_TRUE(logged("big.js is larger than 1024 bytes"));
}

TEST_F(RelayWebTest, AppAnswersCarryTheirHeadersAndOnlyGetAndHeadAreTaken) {
  startRelay({}, appOnly());
  const auto page = fetch(request("GET", "/app/index.html"));
  EXPECT_EQ(header(page, "Cache-Control"), "no-cache");
  EXPECT_EQ(header(page, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header(page, "Referrer-Policy"), "no-referrer");
  // The policy must allow no inline code or "unsafe" source. connect-src names ws and wss for the
  // host the request came to, so the page can open its WebSocket back to the relay.
  const auto csp = header(page, "Content-Security-Policy");
  EXPECT_THAT(csp, ::testing::HasSubstr("default-src 'self'"));
  EXPECT_THAT(csp, ::testing::HasSubstr("script-src 'self';"));
  EXPECT_THAT(csp, ::testing::HasSubstr("img-src 'self' data: blob:"));
  EXPECT_THAT(csp, ::testing::HasSubstr("connect-src 'self' ws://127.0.0.1 wss://127.0.0.1"));
  EXPECT_THAT(csp, ::testing::Not(::testing::HasSubstr("unsafe")));
  // A Host header that is not a plain host name does not reach the policy.
  const auto forged = fetch(request("GET", "/app/", "Host: evil; script-src *\r\n"));
  // The forged request carries two Host lines, the fixed one and the injected one; in either case
  // the injected directive must not reach the policy.
  EXPECT_THAT(header(forged, "Content-Security-Policy"), ::testing::Not(::testing::HasSubstr("evil")));

  // The redirect to /app/ makes relative links in index.html resolve inside the folder.
  const auto redirect = fetch(request("GET", "/app"));
  EXPECT_EQ(redirect.statusLine, "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(header(redirect, "Location"), "/app/");

  const auto head = exchange(service->port(), request("HEAD", "/app/js/app.js"));
  const auto headParsed = parseResponse(head);
  EXPECT_EQ(headParsed.statusLine, "HTTP/1.1 200 OK");
  // 20 is the byte length of the app.js text written in the constructor, so HEAD reports the size
  // a GET would send.
  EXPECT_EQ(header(headParsed, "Content-Length"), "20");
  EXPECT_EQ(header(headParsed, "Content-Type"), "text/javascript; charset=utf-8");
  // The raw bytes are checked because the parsed response could hide a body sent after a HEAD
  // answer.
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << "no body after the header:\n" << head;

  for (const std::string method : {"POST", "PUT", "DELETE"}) {
    // POST gets a small body so the request is complete. Each method other than GET and HEAD gets
    // 405 with an Allow header.
    const auto refused = fetch(request(method, "/app/index.html", "", method == "POST" ? "{}" : ""));
    EXPECT_EQ(refused.statusLine, "HTTP/1.1 405 Method Not Allowed") << method;
    EXPECT_EQ(header(refused, "Allow"), "GET, HEAD") << method;
  }

  // The rooms, /health and /scan are as they were, and a WebSocket may open on any path.
  EXPECT_EQ(fetch(get("/health")).body, R"({"status":"ok"})");
  // /scan here was requested with GET and gets 404, not the 405 that app paths give.
  EXPECT_EQ(fetch(get("/scan")).statusLine, "HTTP/1.1 404 Not Found");
  TestPeer onAppPath(*client, url + "/app/");
  ASSERT_TRUE(onAppPath.send(R"({"type":"join","roomId":"r"})"));
  EXPECT_EQ(Json::parse(*onAppPath.next()), (Json{{"type", "joined"}, {"peers", 1}}));
}

TEST_F(RelayWebTest, WithoutAnAccountServiceTheAppIsToldThereIsNoSignIn) {
  startRelay({}, appOnly());
  // The relay answers config.json itself; the folder holds no such file. Without an account
  // service, clientId is null and signIn is false.
  const auto config = fetch(get("/app/config.json"));
  EXPECT_EQ(header(config, "Content-Type"), "application/json");
  EXPECT_EQ(Json::parse(config.body), (Json{{"clientId", nullptr}, {"signIn", false}}));
  // Even a well-formed sign-in gets 404 with a JSON error when no service is set.
  const auto auth = fetch(authPost("InitiateAuth", signInBody("alice", kPassword).dump()));
  EXPECT_EQ(auth.statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(Json::parse(auth.body), (Json{{"error", "sign-in is not offered by this relay"}}));
}

TEST_F(RelayWebTest, SignInThroughTheRelayGivesTheAccountServicesOwnAnswer) {
  const auto accountsPort = startAccounts();
  auto web = appOnly();
  // No trailing slash here; the next test adds one, so both URL forms are covered.
  web.accountsUrl = "http://127.0.0.1:" + std::to_string(accountsPort);
  web.accountsClientId = kClientId;
  startRelay({}, web);

  EXPECT_EQ(Json::parse(fetch(get("/app/config.json")).body), (Json{{"clientId", kClientId}, {"signIn", true}}));

  // The request goes from the relay to the account server on accountsThread, through the password
  // pool, and back.
  const auto ok = fetch(authPost("InitiateAuth", signInBody("alice", kPassword).dump()));
  ASSERT_EQ(ok.statusLine, "HTTP/1.1 200 OK") << ok.body;
  EXPECT_EQ(header(ok, "Content-Type"), "application/x-amz-json-1.1");
  EXPECT_EQ(header(ok, "Cache-Control"), "no-store");
  const auto tokens = Json::parse(ok.body)["AuthenticationResult"];
  // The id token's subject is the stored user's id, so the answer came from the service in this
  // process.
  EXPECT_EQ(jwtSub(tokens.value("IdToken", "")), "sub-alice");
  EXPECT_FALSE(tokens.value("AccessToken", "").empty());

  const auto wrong = fetch(authPost("InitiateAuth", signInBody("alice", "Wrong-horse-9").dump()));
  EXPECT_EQ(wrong.statusLine, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(Json::parse(wrong.body)["__type"], "NotAuthorizedException") << "the service's error passes unchanged";
}

TEST_F(RelayWebTest, OnlySignInRequestsReachTheAccountService) {
  const auto accountsPort = startAccounts();
  WebOptions web;
  // Ends in "/", unlike the URL in the previous test.
  web.accountsUrl = "http://127.0.0.1:" + std::to_string(accountsPort) + "/";
  web.accountsClientId = kClientId;
  startRelay({}, web);

  const auto signIn = signInBody("alice", kPassword).dump();
  auto refreshFlow = signInBody("alice", kPassword);
  refreshFlow["AuthFlow"] = "REFRESH_TOKEN_AUTH";
  struct Case {
    std::string raw;
    std::string status;
  };
  // Only InitiateAuth with the full target, USER_PASSWORD_AUTH and the configured client id is
  // forwarded. Other actions, a target without its prefix, a missing target, a refresh flow and a
  // foreign client id all get 403. A body that is not JSON gets 400, 65 KiB goes over the size cap
  // and gets 413, and GET gets 405.
  const std::vector<Case> cases = {
      {authPost("SignUp", R"({"ClientId":"webclient0000000000000000","Username":"x","Password":"y"})"),
       "403 Forbidden"},
      {authPost("ChangePassword", "{}"), "403 Forbidden"},
      {authPost("AdminInitiateAuth", signIn), "403 Forbidden"},
      {request("POST", "/auth", "X-Amz-Target: InitiateAuth\r\n", signIn), "403 Forbidden"},
      {request("POST", "/auth", "", signIn), "403 Forbidden"},
      {authPost("InitiateAuth", refreshFlow.dump()), "403 Forbidden"},
      {authPost("InitiateAuth", signInBody("alice", kPassword, "someoneelse00000000000000").dump()), "403 Forbidden"},
      {authPost("InitiateAuth", "not json"), "400 Bad Request"},
      {authPost("InitiateAuth", std::string(65 * 1024, ' ')), "413 Payload Too Large"},
      {request("GET", "/auth"), "405 Method Not Allowed"},
  };
  for (const auto& c : cases) {
    const auto r = fetch(c.raw);
    // Only the first 200 characters are printed, so the 65 KiB request does not flood the output.
    EXPECT_EQ(r.statusLine, "HTTP/1.1 " + c.status) << c.raw.substr(0, 200);
    // With exceptions off, bad JSON parses to a discarded value whose contains() is false, so
    // every refusal must be a JSON object with an error key.
    EXPECT_TRUE(Json::parse(r.body, nullptr, false).contains("error")) << r.body;
  }
  EXPECT_EQ(accountRequests, 0) << "nothing refused was passed on";
  EXPECT_TRUE(logged("sign-in request refused"));
}

TEST_F(RelayWebTest, AnAccountServiceThatHangsStallsNoOneElseAndEndsIn502) {
  // A service that takes connections and never answers, until the test drops them.
  boost::asio::io_context standIn;
  // Port 0 gives a free loopback port, and the relay is pointed at it.
  tcp::acceptor acceptor(standIn, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  std::promise<void> accepted;
  tcp::socket held(standIn);
  // Accepts one connection on its own thread and signals once the relay's forward has connected;
  // the accepted socket is never read from or written to.
  std::thread accepting([&] {
    acceptor.accept(held);
    accepted.set_value();
  });
  WebOptions web;
  web.accountsUrl = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  startRelay({}, web);

  // Runs on another thread because the fetch blocks until the relay answers.
  auto answer = std::async(std::launch::async,
                           [this] { return fetch(authPost("InitiateAuth", signInBody("alice", kPassword).dump())); });
  // Waiting for the accept proves the sign-in reached the service before the other traffic starts.
  accepted.get_future().wait();
  accepting.join();

  // While the sign-in waits, a room, /health and another sign-in's refusal are served.
  auto desktop = member("room");
  desktop->next();
  auto phone = member("room");
  phone->next();
  desktop->next();
  ASSERT_TRUE(phone->send(R"({"type":"message","data":"x"})"));
  EXPECT_EQ(desktop->next(), R"({"type":"message","data":"x"})");
  EXPECT_EQ(fetch(get("/health")).statusLine, "HTTP/1.1 200 OK");
  // A refused request needs no forward, so it is answered at once even while the other sign-in
  // hangs.
  EXPECT_EQ(fetch(authPost("SignUp", "{}")).statusLine, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "still waiting for the service";

  // Closing the socket without a reply makes the forward fail, and the waiting sign-in ends with
  // 502.
  held.close();
  const auto r = answer.get();
  EXPECT_EQ(r.statusLine, "HTTP/1.1 502 Bad Gateway");
  // value with a default keeps a body that has no error key from throwing.
  EXPECT_THAT(Json::parse(r.body).value("error", ""), ::testing::HasSubstr("the account service did not answer"));
}

TEST_F(RelayWebTest, AnAccountServiceThatIsDownOrSilentGets502) {
  // A port nobody listens on, and one that takes the connection and stays silent.
  boost::asio::io_context standIn;
  std::uint16_t downPort;
  {
    tcp::acceptor closed(standIn, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    // The acceptor closes at the end of this block, which leaves a port that was just free with no
    // listener on it.
    downPort = closed.local_endpoint().port();
  }
  // Nothing ever accepts from this acceptor: connections complete in its backlog and get no
  // answer.
  tcp::acceptor silent(standIn, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  // The https case shows that a TLS handshake with no reply is bound by the same timeout.
  for (const auto& [accountsUrl, reason] : std::vector<std::pair<std::string, std::string>>{
           {"http://127.0.0.1:" + std::to_string(downPort), "cannot connect"},
           {"http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()), "no answer in time"},
           {"https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()), "no answer in time"},
       }) {
    // Each round starts a new relay. TearDown stops the previous one, io.restart lets the stopped
    // context run again, and the log is cleared so logged() sees only this round.
    TearDown();
    io.restart();
    logLines.clear();
    WebOptions web;
    web.accountsUrl = accountsUrl;
    // 0.3 seconds keeps the two silent rounds short.
    web.accountsTimeoutSeconds = 0.3;
    startRelay({}, web);
    const auto r = fetch(authPost("InitiateAuth", signInBody("alice", kPassword).dump()));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 502 Bad Gateway") << accountsUrl;
    EXPECT_THAT(Json::parse(r.body).value("error", ""), ::testing::HasSubstr(reason)) << accountsUrl;
    EXPECT_TRUE(logged("sign-in: the account service did not answer (" + reason)) << accountsUrl;
  }
}

TEST_F(RelayWebTest, AnHttpsAccountServiceIsTrustedOnlyThroughItsCertificate) {
  namespace ssl = boost::asio::ssl;
  namespace http = boost::beast::http;
  // One self-signed pair for the HTTPS server. The certificate is also written as the CA file the
  // relay trusts in the second round.
  const auto [certificate, privateKey] = selfSignedLoopbackCertificate();
  write(home.path() / "ca.pem", certificate);
  ssl::context serverTls(ssl::context::tls_server);
  serverTls.use_certificate_chain(boost::asio::buffer(certificate));
  serverTls.use_private_key(boost::asio::buffer(privateKey), ssl::context::pem);

  // Answers each connection whose handshake succeeds, until told to stop.
  boost::asio::io_context standIn;
  tcp::acceptor acceptor(standIn, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  std::atomic<int> answered = 0;
  std::atomic<bool> stop = false;
  // Serves one connection at a time on this thread. A handshake that fails, as when the relay
  // rejects the certificate, just moves on to the next accept.
  std::thread serving([&] {
    while (true) {
      tcp::socket socket(standIn);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      // stop is checked only after accept returns, so the thread ends once a connection wakes it;
      // see the RawConnection at the end.
      if (ec || stop) return;
      ssl::stream<tcp::socket> tls(std::move(socket), serverTls);
      tls.handshake(ssl::stream_base::server, ec);
      if (ec) continue;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(tls, buffer, request, ec);
      if (ec) continue;
      // Counts sign-in requests that got through TLS, which happens only when the relay trusted
      // the certificate.
      if (request["X-Amz-Target"] == "AWSCognitoIdentityProviderService.InitiateAuth") ++answered;
      // 11 is HTTP/1.1 in Beast's version numbering.
      http::response<http::string_body> response(http::status::ok, 11);
      response.set(http::field::content_type, "application/x-amz-json-1.1");
      response.body() = R"({"AuthenticationResult":{}})";
      response.prepare_payload();
      http::write(tls, response, ec);
      // Errors from write and shutdown are ignored, and the loop carries on.
      tls.shutdown(ec);
    }
  });

  const auto url = "https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
  // The untrusted round runs first: without accountsCaFile, the self-signed certificate is not
  // trusted.
  for (const bool trusted : {false, true}) {
    TearDown();
    io.restart();
    WebOptions web;
    web.accountsUrl = url;
    if (trusted) web.accountsCaFile = (home.path() / "ca.pem").string();
    startRelay({}, web);
    const auto r = fetch(authPost("InitiateAuth", signInBody("alice", kPassword).dump()));
    if (trusted) {
      EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << r.body;
      EXPECT_EQ(Json::parse(r.body), (Json{{"AuthenticationResult", Json::object()}}));
    } else {
      EXPECT_EQ(r.statusLine, "HTTP/1.1 502 Bad Gateway");
      // The error names TLS, so the failure is reported as a TLS problem rather than a silent
      // service.
      EXPECT_THAT(r.body, ::testing::HasSubstr("TLS"));
    }
  }
  EXPECT_EQ(answered, 1) << "the untrusted service never saw the request";
  stop = true;
  // Setting stop alone cannot end a blocked accept; this connection wakes it, and the loop then
  // returns.
  RawConnection wake(acceptor.local_endpoint().port());
  serving.join();
}

TEST(AccountsEndpointTest, TakesHttpAndHttpsUrlsOnly) {
  using relay::AccountsEndpoint;
  // Without a path the target is "/", and the Host header keeps a port that is not the scheme's
  // default.
  const auto local = AccountsEndpoint::parse("http://127.0.0.1:8766");
  ASSERT_TRUE(local);
  EXPECT_FALSE(local->tls);
  EXPECT_EQ(local->host, "127.0.0.1");
  EXPECT_EQ(local->port, "8766");
  EXPECT_EQ(local->target, "/");
  EXPECT_EQ(local->hostHeader(), "127.0.0.1:8766");
  // https without a port takes 443, and that default port is left out of the Host header.
  const auto amazon = AccountsEndpoint::parse("https://cognito-idp.eu-west-1.amazonaws.com/");
  ASSERT_TRUE(amazon);
  EXPECT_TRUE(amazon->tls);
  EXPECT_EQ(amazon->port, "443");
  EXPECT_EQ(amazon->hostHeader(), "cognito-idp.eu-west-1.amazonaws.com");
  // An IPv6 literal loses its brackets in host and gets them back in the Host header.
  const auto v6 = AccountsEndpoint::parse("http://[::1]:9/pool");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->target, "/pool");
  EXPECT_EQ(v6->hostHeader(), "[::1]:9");
  // Refused: another scheme, an empty authority, no scheme, user info, port 0, a port over 65535,
  // a port that is not a number, an unclosed bracket and a space in the path.
  for (const std::string bad : {"ftp://host/", "http://", "host:80", "http://user@host/", "http://host:0/",
                                "http://host:99999/", "http://host:8a/", "http://[::1/", "http://host/a b"})
    EXPECT_FALSE(AccountsEndpoint::parse(bad)) << bad;
}

TEST(AuthForwarderTest, AnUnreadableCaFileIsRefusedAtStart) {
  boost::asio::io_context io;
  relay::AuthForwarderOptions options;
  options.caFile = "/nonexistent/ca.pem";
  // A CA file that cannot be read makes the constructor throw, before any request can be
  // forwarded.
  EXPECT_THROW(relay::AuthForwarder(io, *relay::AccountsEndpoint::parse("https://127.0.0.1:1/"), options, nullptr),
               std::runtime_error);
}

}  // namespace
}  // namespace deskwave::testing
