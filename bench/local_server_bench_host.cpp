// Runs the local server on 127.0.0.1 with a realistic state (100 replies waiting,
// one running turn with partial text) and prints its port; stops on SIGINT/SIGTERM.

#include <cstdio>
#include <string>

#include "delivery/response_outbox.h"
#include "local/local_server.h"
#include "platform/runtime/asio_runtime.h"
#include "platform/runtime/memory.h"

using namespace deskwave;

// Fills a shared outbox with 100 pending replies of 409 or 410 bytes each ("Reply 0: " or "Reply
// 99: " plus 400 'x'), which the response providers below hand out on every request.
int main() {
  returnLargeBlocksToTheSystem();
  AsioRuntime asio(2);
  auto outbox = std::make_shared<ResponseOutbox>();
  for (int i = 0; i < 100; ++i)
    outbox->add("cursor", "Reply " + std::to_string(i) + ": " + std::string(400, 'x'), "assistant");

  LocalServer::Options options;
  // Port 0 lets the system pick a free port, which port() reads back after start().
  options.port = 0;
  options.loopbackOnly = true;
  auto server = LocalServer::create(asio.runtime(), asio.pool(), nullptr, options, [](const std::string&) {});
  // The message and ack handlers do no real work, so a request only costs the server's own
  // handling.
  server->onMessage = [](const std::string&, const std::string&) {};
  server->tabsProvider = [] { return std::vector<std::string>{"Cursor", "Claude"}; };
  server->responsesProvider = [outbox] { return outbox->pending(); };
  server->responsesBodyProvider = [outbox] { return outbox->pendingJson(); };
  server->ackHandler = [outbox](const std::vector<std::string>& ids) { outbox->ack(ids); };
  server->start();
  // Leaves one running turn for "Claude" with 600 characters of partial text, so requests that
  // read turn state find some.
  server->startTurn("Claude");
  server->updatePartial("Claude", std::string(600, 'p'));
  if (!server->port()) return 1;
  // Flushed at once so that a parent reading stdout through a pipe gets the port before the main
  // loop blocks.
  std::printf("%u\n", *server->port());
  std::fflush(stdout);
  asio.stopOnSignals();
  asio.runMainLoop();
  return 0;
}
