#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "delivery/outbox_item.h"
#include "local/phone_access.h"
#include "platform/runtime/clock.h"

namespace deskwave {

// One image of an "/attach" request: its name and its Base64 data as sent.
struct AttachedImage {
  std::string name;
  std::string base64;
};

// A choice of a question: {"label": …, "desc": …}.
using QuestionOption = std::map<std::string, std::string>;

// An open permission request (no options) or question (with options).
struct PermissionEntry {
  std::string id;
  std::string tool;
  std::string detail;
  std::string target;
  WallTime ts;
  std::vector<QuestionOption> options;
};

// The local link: the HTTP server the phone and hook scripts talk to, with the
// permission and activity tables it serves.
//
// The hooks are installed on the main thread before `start()`; `start()` and
// `stop()` are called on the main thread. `tabsProvider`,
// `responsesProvider`, `responsesBodyProvider` and `ackHandler` are called on
// connection threads; the others are posted to the main thread. The state
// operations are safe from any thread (they take the server's own locks and
// call nothing while holding them).
class HTTPServer {
 public:
  virtual ~HTTPServer() = default;

  virtual void start() = 0;
  // Stops listening and advertising; connections already open get their
  // answers. `start` may be called again afterwards.
  virtual void stop() = 0;
  // The port it listens on; nullopt before `start` or when it could not listen.
  virtual std::optional<std::uint16_t> listeningPort() const = 0;

  // Activity table.
  virtual void startTurn(const std::string& tab) = 0;
  virtual void setSuppressed(const std::string& tab, bool on) = 0;
  // Sets (or, with nullopt, removes) the tab's partial reply unless its turn has ended.
  virtual void updatePartial(const std::string& tab, const std::optional<std::string>& text) = 0;
  // The tabs whose prompts wait to be typed, each since when (replacing the
  // previous set): "/status" shows them as waiting over their turns.
  virtual void setWaiting(std::map<std::string, WallTime> waiting) = 0;

  // Permission table.
  virtual void filePermission(PermissionEntry entry) = 0;
  virtual void permClearQuestions() = 0;
  // Records the phone's decision for the request `id`, as "/perm-answer" does.
  virtual void answerPermission(const std::string& id, const std::string& decision) = 0;

  // The bodies "/perm-poll" and "/status" answer with now (JSON text), for the
  // phones that take them over the relay.
  virtual std::string permPollBody() = 0;
  virtual std::string statusBody() = 0;

  // Reported by "/health".
  virtual void setPaused(bool paused) = 0;

  // Which devices on the network are answered; `signingKey` is derived from the
  // current pairing secret (nullopt without one).
  virtual void setPhoneAccess(PhoneAccess mode, std::optional<LocalSigningKey> signingKey) = 0;

  std::function<std::vector<std::string>()> tabsProvider;
  std::function<void(const std::string& target, const std::string& text)> onMessage;
  std::function<void(const std::string& target, const std::string& text, const std::vector<AttachedImage>& images)>
      onAttach;
  std::function<void(const std::string& decision)> onPermAnswer;
  std::function<void(const std::string& target, const std::string& detail)> onPermRequest;
  std::function<std::vector<OutboxItem>()> responsesProvider;
  // The "/responses" body ready made (the JSON array of the items), kept by its
  // owner between changes; when installed and not null it is answered instead
  // of serializing what `responsesProvider` returns.
  std::function<std::shared_ptr<const std::string>()> responsesBodyProvider;
  std::function<void(const std::vector<std::string>& ids)> ackHandler;
  std::function<void(const std::string& target, const std::string& text)> onDeliver;
};

}  // namespace deskwave
