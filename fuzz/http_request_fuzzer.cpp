// Feeds arbitrary bytes, split into reads at arbitrary points, to the request
// framing and the endpoint layer of the local server: from this computer or
// from another device, with the link open to any device or to paired ones
// only, and the request signed with the pairing key or not.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "local/http_framing.h"
#include "local/local_server.h"
#include "local/request_signature.h"
#include "platform/runtime/asio_runtime.h"
#include "platform/runtime/virtual_time.h"

using namespace deskwave;

namespace {

struct Harness {
  Harness() {
    server = LocalServer::create(time->runtime(), io.pool(), nullptr, {}, [](const std::string&) {});
    server->onMessage = [](const std::string&, const std::string&) {};
    server->onAttach = [](const std::string&, const std::string&, const std::vector<AttachedImage>&) {};
    server->onPermAnswer = [](const std::string&) {};
    server->onPermRequest = [](const std::string&, const std::string&) {};
    server->tabsProvider = [] { return std::vector<std::string>{"Cursor"}; };
    server->responsesProvider = [] { return std::vector<OutboxItem>{{"ID", "cursor", "text", "assistant"}}; };
    server->ackHandler = [](const std::vector<std::string>&) {};
  }
  AsioRuntime io{1};
  std::shared_ptr<VirtualTime> time = VirtualTime::create();
  std::shared_ptr<LocalServer> server;
  const LocalSigningKey key = localSigningKey("fuzz-secret");
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  if (size == 0) return 0;
  if (size < 2) return 0;
  // The first byte chooses the read size, so splits vary with the input; the
  // second who sends it and how.
  const std::size_t chunk = 1 + data[0] % 64;
  const bool paired = data[1] & 1;
  const bool fromNetwork = data[1] & 2;
  const bool sign = data[1] & 4;
  const std::string input(reinterpret_cast<const char*>(data + 2), size - 2);
  harness.server->setPhoneAccess(paired ? PhoneAccess::paired : PhoneAccess::any, harness.key);

  std::string buffer;
  std::size_t offset = 0;
  for (;;) {
    const auto n = std::min(chunk, input.size() - offset);
    buffer.append(input, offset, n);
    offset += n;
    const bool peerDone = offset >= input.size();
    const auto frame = frameRequest(buffer, peerDone);
    if (frame.status == FrameStatus::ready) {
      auto request = frame.request;
      request.peer = fromNetwork ? "192.168.1.9" : "127.0.0.1";
      if (sign) {
        for (auto [name, value] :
             signLocalRequest(harness.key, request.method, request.path, request.body, harness.time->clock()->now())) {
          for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          request.headers.emplace_back(std::move(name), std::move(value));
        }
      }
      const auto response = harness.server->handle(request);
      if (response.status.empty() || serializeResponse(response).empty()) __builtin_trap();
      // Another device's unsigned request never gets through to a paired-only link.
      if (paired && fromNetwork && !sign && response.status == "200 OK") __builtin_trap();
      break;
    }
    if (frame.status != FrameStatus::needMore) break;
    if (peerDone) __builtin_trap();  // a finished peer must never be asked for more
  }
  // Run what the requests scheduled (hooks, late permission checks) and keep state small.
  harness.time->advance(Seconds(2));
  harness.server->permissions().clearAll();
  return 0;
}
