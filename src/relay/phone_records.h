#pragma once

// The sealed records a phone sends only once it has said what it understands
// (capabilities, answers to permission cards, images, Web Push subscriptions),
// and the desktop's records for such a phone. Each is told apart by a key of
// its own, so a phone that never asked receives none of them.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace deskwave::wire {

// The capability names both sides use.
inline constexpr const char* kCapChunks = "chunks";
inline constexpr const char* kCapPerms = "perms";
inline constexpr const char* kCapStatus = "status";
inline constexpr const char* kCapAttach = "attach";
inline constexpr const char* kCapPush = "push";

// The largest image record the desktop takes, whole or put together from
// chunks: as large as a request body the local link takes.
inline constexpr std::size_t kMaxAttachRecordBytes = 64 * 1024 * 1024;

// {"caps": [NAME, …]}: what the phone understands.
struct Caps {
  std::set<std::string> names;
};

// {"permAnswer": ID, "decision": DECISION}
struct PermAnswer {
  std::string id;
  std::string decision;
};

struct AttachImage {
  std::string name;
  std::string b64;
  std::string sha256;  // lower-case hexadecimal, as the phone sent it
};

// {"attach": {"id", "target", "text", "images": [{"name", "b64", "sha256"}]}}.
// A record whose id can be read but whose other fields cannot carries the
// reason in `error`, so that the phone can be told.
struct Attach {
  std::string id;
  std::string target;
  std::string text;
  std::vector<AttachImage> images;
  std::string error;
};

// {"pushSubscribe": {"endpoint", "keys": {"p256dh", "auth"}}}
struct PushSubscribe {
  std::string endpoint;
  std::string p256dh;
  std::string auth;
};

// {"pushUnsubscribe": ENDPOINT}
struct PushUnsubscribe {
  std::string endpoint;
};

// One of the records above (or a chunk record) that is not well formed:
// `what` says which record and why, for one log line.
struct Malformed {
  std::string what;
};

// Each decoder reads the record from the whole plaintext object that carries
// its key, and throws json::DecodeError (saying why) when it is not well formed.
Caps decodeCaps(const nlohmann::json& object);
PermAnswer decodePermAnswer(const nlohmann::json& object);
// Throws only when not even the id can be read; other faults go in `error`.
Attach decodeAttach(const nlohmann::json& object);
PushSubscribe decodePushSubscribe(const nlohmann::json& object);
PushUnsubscribe decodePushUnsubscribe(const nlohmann::json& object);

// Checks what the local link cannot: each image is strict Base64 whose
// decoded bytes have the SHA-256 the phone sent. Empty when all is well, else
// the reason (naming the image) for the phone.
std::string checkAttachImages(const std::vector<AttachImage>& images);

// The desktop's records, compact JSON.
// {"desktopCaps": [NAME, …]} with "vapidKey" when `vapidKey` is given.
std::string encodeDesktopCaps(const std::vector<std::string>& names, const std::optional<std::string>& vapidKey);
// {"perms": LIST} and {"status": OBJECT} around the JSON text the local link
// answers "/perm-poll" and "/status" with (passed on as it is).
std::string encodePermsPayload(std::string_view permPollJson);
std::string encodeStatusPayload(std::string_view statusJson);
// {"received": ID} or, with an error, {"received": ID, "error": TEXT}.
std::string encodeReceived(const std::string& id, const std::string& error = {});

}  // namespace deskwave::wire
