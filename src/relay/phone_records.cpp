#include "relay/phone_records.h"

#include <nlohmann/json.hpp>

#include "platform/crypto/crypto.h"
#include "platform/crypto/web_push.h"
#include "platform/text/base64.h"
#include "platform/text/json_decode.h"

namespace deskwave::wire {
namespace {

using Json = nlohmann::json;
namespace dj = deskwave::json;

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

const Json& requireObject(const Json& object, const char* key) {
  const auto& value = dj::require(object, key);
  if (!value.is_object()) throw dj::DecodeError(std::string("\"") + key + "\" is not an object");
  return value;
}

bool isLowerHexDigest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::vector<AttachImage> decodeImages(const Json& attach) {
  const auto& images = dj::require(attach, "images");
  if (!images.is_array()) throw dj::DecodeError("\"images\" is not a list");
  std::vector<AttachImage> out;
  out.reserve(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto& image = images[i];
    if (!image.is_object()) throw dj::DecodeError("image " + std::to_string(i + 1) + " is not an object");
    AttachImage decoded{dj::requireString(image, "name"), dj::requireString(image, "b64"),
                        dj::requireString(image, "sha256")};
    if (!isLowerHexDigest(decoded.sha256))
      throw dj::DecodeError("image " + std::to_string(i + 1) + ": \"sha256\" is not 64 lower-case hex digits");
    out.push_back(std::move(decoded));
  }
  return out;
}

}  // namespace

Caps decodeCaps(const Json& object) {
  const auto& list = dj::require(object, "caps");
  if (!list.is_array()) throw dj::DecodeError("\"caps\" is not a list");
  Caps caps;
  for (const auto& name : list) {
    if (!name.is_string()) throw dj::DecodeError("\"caps\" holds a non-string");
    caps.names.insert(name.get<std::string>());
  }
  return caps;
}

PermAnswer decodePermAnswer(const Json& object) {
  return {dj::requireString(object, "permAnswer"), dj::requireString(object, "decision")};
}

Attach decodeAttach(const Json& object) {
  const auto& attach = requireObject(object, "attach");
  Attach record;
  record.id = dj::requireString(attach, "id");
  if (record.id.empty()) throw dj::DecodeError("\"id\" is empty");
  try {
    record.target = dj::requireString(attach, "target");
    record.text = dj::requireString(attach, "text");
    record.images = decodeImages(attach);
  } catch (const dj::DecodeError& error) {
    record = Attach{record.id, {}, {}, {}, error.what()};
  } catch (const Json::exception& error) {
    record = Attach{record.id, {}, {}, {}, error.what()};
  }
  return record;
}

PushSubscribe decodePushSubscribe(const Json& object) {
  const auto& subscription = requireObject(object, "pushSubscribe");
  const auto& keys = requireObject(subscription, "keys");
  PushSubscribe record{dj::requireString(subscription, "endpoint"), dj::requireString(keys, "p256dh"),
                       dj::requireString(keys, "auth")};
  // Push services are reached over TLS only, and a subscription whose keys
  // cannot encrypt a message would never carry one.
  if (!record.endpoint.starts_with("https://") || record.endpoint.size() <= 8)
    throw dj::DecodeError("\"endpoint\" is not an https:// address");
  if (!WebPushSubscriptionKeys::fromBase64Url(record.p256dh, record.auth))
    throw dj::DecodeError("\"keys\" are not a P-256 public key and a 16-byte secret in base64url");
  return record;
}

PushUnsubscribe decodePushUnsubscribe(const Json& object) { return {dj::requireString(object, "pushUnsubscribe")}; }

std::string checkAttachImages(const std::vector<AttachImage>& images) {
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto& image = images[i];
    const auto which = "image " + std::to_string(i + 1) + " (" + image.name + ")";
    const auto bytes = base64Decode(image.b64);
    if (!bytes) return which + " is not valid Base64";
    if (sha256Hex(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())) != image.sha256)
      return which + " does not match its SHA-256";
  }
  return {};
}

std::string encodeDesktopCaps(const std::vector<std::string>& names, const std::optional<std::string>& vapidKey) {
  Json record{{"desktopCaps", names}};
  if (vapidKey) record["vapidKey"] = *vapidKey;
  return dump(record);
}

std::string encodePermsPayload(std::string_view permPollJson) {
  return std::string(R"({"perms":)").append(permPollJson).append("}");
}

std::string encodeStatusPayload(std::string_view statusJson) {
  return std::string(R"({"status":)").append(statusJson).append("}");
}

std::string encodeReceived(const std::string& id, const std::string& error) {
  Json record{{"received", id}};
  if (!error.empty()) record["error"] = error;
  return dump(record);
}

}  // namespace deskwave::wire
