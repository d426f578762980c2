/*
 * Creates chat messages and converts them to and from a JSON array. Timestamps are stored as
 * seconds since the reference date. Decoding checks each record's id, timestamp and text.
 */
#include "delivery/message.h"

#include <cmath>

#include "platform/crypto/uuid.h"
#include "platform/text/json_decode.h"
#include "platform/text/text.h"
#include "platform/text/time_format.h"

namespace deskwave {
namespace {

// About 250 years either side of 2001: well inside the range of WallTime, whose
// nanosecond ticks reach only about 292 years either side of 1970.
constexpr double kMaxTimestampSeconds = 8e9;

}  // namespace

Message Message::make(std::string text, WallTime now, bool isReceived) {
  return Message{newUuid(), std::move(text), now, isReceived};
}

std::string messagesToJson(const std::vector<Message>& messages) {
  auto array = nlohmann::json::array();
  for (const auto& m : messages) {
    // A message becomes {"id","text","timestamp","isReceived"}, and the timestamp is written as a
    // double.
    array.push_back({{"id", m.id},
                     {"text", m.text},
                     {"timestamp", secondsSinceReferenceDate(m.timestamp)},
                     {"isReceived", m.isReceived}});
  }
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::vector<Message>> messagesFromJson(std::string_view text) {
  return json::parse(text, [](const nlohmann::json& j) {
    // Any failed check throws, so one bad record rejects the whole array rather than returning
    // part of it.
    if (!j.is_array()) throw json::DecodeError("expected an array");
    std::vector<Message> out;
    out.reserve(j.size());
    for (const auto& record : j) {
      auto id = json::requireString(record, "id");
      if (!isCanonicalUuid(id)) throw json::DecodeError("\"id\" is not a UUID");
      const double seconds = json::requireNumber(record, "timestamp");
      // Beyond this the conversion to the clock's integer ticks would overflow.
      if (!std::isfinite(seconds) || std::fabs(seconds) > kMaxTimestampSeconds)
        throw json::DecodeError("\"timestamp\" is out of range");
      // Ids are stored upper-cased, so lower- and upper-case spellings decode alike. A missing
      // "isReceived" means false.
      out.push_back(Message{uppercasedAscii(id), json::requireString(record, "text"),
                            fromSecondsSinceReferenceDate(seconds),
                            json::optionalBool(record, "isReceived").value_or(false)});
    }
    return out;
  });
}

}  // namespace deskwave
