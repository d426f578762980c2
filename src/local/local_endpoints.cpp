// The endpoint layer of the local link: what each path does and answers.

#include <nlohmann/json.hpp>

#include "delivery/outbox_item.h"
#include "local/local_server.h"
#include "platform/crypto/uuid.h"
#include "platform/net/network_interfaces.h"
#include "platform/text/json_decode.h"
#include "platform/text/json_limits.h"
#include "platform/text/text.h"
#include "platform/text/time_format.h"

namespace deskwave {
namespace {

using Json = nlohmann::json;

const LocalResponse kOk{"200 OK", R"({"status":"ok"})"};
const LocalResponse kInvalidJson{"400 Bad Request", R"({"error":"invalid json"})"};
const LocalResponse kTooComplex{"400 Bad Request", R"({"error":"json nested too deeply or too many values"})"};
const LocalResponse kForbidden{"403 Forbidden", R"({"error":"forbidden"})"};
const LocalResponse kPermissionTooLarge{"413 Payload Too Large", R"({"error":"permission request too large"})"};
const LocalResponse kTooManyPermissions{"429 Too Many Requests", R"({"error":"too many open permission requests"})"};
const LocalResponse kActivityTooLarge{"413 Payload Too Large", R"({"error":"activity report too large"})"};
const LocalResponse kTooManyTabs{"429 Too Many Requests", R"({"error":"too many activity tabs"})"};

// Bounds of one activity report's fields, in bytes.
constexpr std::size_t kMaxTabName = 256;
// Applies to each of the activity, event and tool strings separately. The tab name has its own
// bound, kMaxTabName.
constexpr std::size_t kMaxActivityField = 1024;

// The endpoints for hook scripts on this computer.
bool isHookEndpoint(const LocalRequest& request) {
  const auto& p = request.path;
  // Requests without a body are the table reads that framing finished at the header, and of those
  // only "/perm-result…" is meant for hooks. Among requests with a body, only these three paths
  // are.
  if (!request.bodyRead) return p.starts_with("/perm-result");
  return p == "/activity" || p == "/perm-request" || p == "/perm-done";
}

// The host part of a "Host" value: without the port, brackets or a final dot.
std::string hostPart(std::string_view value) {
  // A bracketed IPv6 host such as "[::1]:8080" gives "::1", taken up to the bracket and not
  // lowercased. If the closing bracket is missing, everything after the opening one is kept.
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    return std::string(value.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  const auto colon = value.rfind(':');
  // The port is cut only when there is exactly one colon, so a bare IPv6 address like "fe80::1"
  // stays whole. For example, "MyMac.local.:8080" becomes "mymac.local".
  if (colon != std::string_view::npos && value.find(':') == colon) value = value.substr(0, colon);
  if (value.ends_with('.')) value.remove_suffix(1);
  return lowercasedAscii(value);
}

// Serializes without failing: invalid UTF-8 in a value is replaced.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// dump replaces invalid UTF-8 instead of throwing, so a reply can always be built from any decoded
// strings.
LocalResponse ok(const Json& body) { return {"200 OK", dump(body)}; }

// The JSON object of a request body, or nullopt when it is not one.
std::optional<Json> decodeObject(const std::string& body) {
  // Parses without exceptions. Malformed text yields a discarded value, and arrays and scalars are
  // refused as well.
  auto value = Json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// Runs `decode` on the body's object; a decode failure is a 400 answer.
template <class Decode>
LocalResponse withBody(const std::string& body, Decode decode) {
  // The size and nesting check runs before parsing, so an overly complex body is never parsed into
  // a tree.
  if (!jsonWithinLimits(body)) return kTooComplex;
  auto object = decodeObject(body);
  if (!object) return kInvalidJson;
  // Decode errors from the helpers and nlohmann's own exceptions, such as a get on the wrong type,
  // all become the same 400 answer.
  try {
    return decode(*object);
  } catch (const deskwave::json::DecodeError&) {
    return kInvalidJson;
  } catch (const nlohmann::json::exception&) {
    return kInvalidJson;
  }
}

// Throws DecodeError when the key is not an array or any element is not a string, and withBody
// turns that into 400.
std::vector<std::string> requireStringArray(const Json& object, const char* key) {
  const auto& value = deskwave::json::require(object, key);
  if (!value.is_array()) throw deskwave::json::DecodeError(std::string(key) + " is not an array");
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) throw deskwave::json::DecodeError(std::string(key) + " holds a non-string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The "id=" value of a "/perm-result" path (no URL decoding).
std::string permResultId(const std::string& path) {
  // "/perm-result?id=abc&x=1" gives "abc". A path without "?" is scanned whole, and a query with
  // no part starting "id=" gives "".
  const auto question = path.rfind('?');
  std::string_view query =
      question == std::string::npos ? std::string_view(path) : std::string_view(path).substr(question + 1);
  for (;;) {
    const auto amp = query.find('&');
    const auto part = query.substr(0, amp);
    if (part.starts_with("id=")) return std::string(part.substr(3));
    if (amp == std::string_view::npos) return "";
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

bool LocalServer::namesThisComputer(std::string_view host) const {
  const auto name = hostPart(host);
  // Accepted without a name lookup: an empty host, any IP literal, "localhost" and any name under
  // ".localhost".
  if (name.empty() || isIpLiteral(name) || name == "localhost" || name.ends_with(".localhost")) return true;
  // Each configured name matches bare or with ".local", case-insensitively. So own name "MyMac"
  // accepts "mymac" and "MyMac.local:8080".
  for (const auto& own : options_.hostNames) {
    const auto lower = lowercasedAscii(own);
    if (name == lower || name == lower + ".local") return true;
  }
  // The name the phone found this computer under, which DNS-SD may have renamed.
  if (advertiser_) {
    const auto advertised = hostPart(advertiser_->hostName());
    if (!advertised.empty() && name == advertised) return true;
  }
  return false;
}

// Every Host header present must name this computer, so one bad Host among several refuses the
// request. A request with no Host header passes this check.
std::optional<LocalResponse> LocalServer::refusal(const LocalRequest& request) const {
  // A web page that made a name of its own point at this computer (DNS
  // rebinding) sends that name: only names of this computer are served.
  for (const auto& [name, value] : request.headers)
    if (name == "host" && !namesThisComputer(value)) return kForbidden;
  // An empty peer counts as this computer. Hook endpoints answer only such requests or ones from a
  // loopback address.
  const bool fromThisComputer = request.peer.empty() || isLoopbackAddress(request.peer);
  if (isHookEndpoint(request) && !fromThisComputer) return kForbidden;
  return std::nullopt;
}

LocalResponse LocalServer::handle(const LocalRequest& request) {
  // Copies the shared body into a plain response. The connection path calls answer directly and
  // writes the shared body without this copy.
  auto answered = answer(request);
  return {std::move(answered.status), *answered.body};
}

// The host and hook checks, then phone access, all run before any handler, so a refused request
// changes no table and posts nothing.
LocalServer::Answer LocalServer::answer(const LocalRequest& request) {
  if (auto refused = refusal(request)) {
    logRefusal("forbidden", request.path + " from " + (request.peer.empty() ? "this program" : request.peer));
    return shared(std::move(*refused));
  }
  // Phone access is judged at the current wall time. The status it refuses with is logged in
  // parentheses.
  if (auto refused = phoneAccess_.refusal(request, runtime_.clock->now())) {
    logRefusal("unpaired", request.path + " from " + (request.peer.empty() ? "an unknown address" : request.peer) +
                               " (" + refused->status + ")");
    return shared(std::move(*refused));
  }
  // Requests without a body are only those framing finished at the header: the four fixed reads
  // and any "/perm-result…" path, which the last line handles.
  if (!request.bodyRead) {
    const auto& p = request.path;
    if (p == "/tabs") return shared(respondWithTabs());
    if (p == "/responses") return respondWithResponses();
    if (p == "/perm-poll") return shared(respondPermPoll());
    // The status body is already a cached shared string, so it is returned without wrapping or
    // copying.
    if (p == "/status") return {"200 OK", statusJson()};
    return shared(respondPermResult(p));
  }
  return shared(processBody(request.body, request.path));
}

LocalResponse LocalServer::respondWithTabs() { return ok(tabsProvider ? Json(tabsProvider()) : Json::array()); }

LocalServer::Answer LocalServer::respondWithResponses() {
  // A provider that returns null falls back to serializing the item list. With neither provider
  // installed, the answer is an empty array.
  if (responsesBodyProvider) {
    if (auto body = responsesBodyProvider()) return {"200 OK", std::move(body)};
  }
  return shared({"200 OK", outboxItemsToJson(responsesProvider ? responsesProvider() : std::vector<OutboxItem>{})});
}

LocalResponse LocalServer::respondPermPoll() {
  auto list = Json::array();
  // Each entry gets an options array, which is empty for a plain permission request and holds the
  // choices of a question.
  for (const auto& e : permissions_.list(runtime_.clock->now())) {
    auto options = Json::array();
    for (const auto& option : e.options) options.push_back(option);
    list.push_back({{"id", e.id}, {"tool", e.tool}, {"detail", e.detail}, {"target", e.target}, {"options", options}});
  }
  return ok(list);
}

// Rebuilt only when the activity table's version has changed since the cached body. Otherwise
// every reader shares one string.
std::shared_ptr<const std::string> LocalServer::statusJson() {
  // The body names each turn's start, not the time now: it holds until the table changes.
  const auto current = activity_.version();
  {
    std::lock_guard lock(statusMutex_);
    if (status_ && statusVersion_ == current) return status_;
  }
  // The version comes from the snapshot itself, which can be newer than current. Caching under it
  // keeps body and version in step.
  std::uint64_t version = 0;
  auto status = Json::object();
  for (const auto& turn : activity_.snapshot(version)) {
    Json entry = {{"since", secondsSince1970(turn.since)}, {"activity", turn.activity}};
    if (turn.partial) entry["partial"] = *turn.partial;
    status[turn.tab] = std::move(entry);
  }
  auto body = std::make_shared<const std::string>(dump(status));
  std::lock_guard lock(statusMutex_);
  // Of two readers that built at once, the newer table is kept.
  if (!status_ || version >= statusVersion_) {
    statusVersion_ = version;
    status_ = body;
  }
  return body;
}

LocalResponse LocalServer::respondPermResult(const std::string& path) {
  return ok({{"decision", permissions_.decision(permResultId(path))}});
}

LocalResponse LocalServer::processBody(const std::string& body, const std::string& path) {
  namespace dj = deskwave::json;

  // ackHandler runs synchronously on this connection thread, so the 200 is sent only after the ids
  // are handled.
  if (path == "/ack") {
    return withBody(body, [&](const Json& o) {
      auto ids = requireStringArray(o, "ids");
      if (ackHandler) ackHandler(ids);
      return kOk;
    });
  }
  if (path == "/deliver") {
    return withBody(body, [&](const Json& o) {
      auto target = dj::requireString(o, "target");
      auto text = dj::requireString(o, "text");
      // target and text are copied into work posted to the main thread, and the 200 answer does
      // not wait for onDeliver.
      postToMain([target, text](LocalServer& s) {
        if (s.onDeliver) s.onDeliver(target, text);
      });
      return kOk;
    });
  }
  if (path == "/perm-request") {
    return withBody(body, [&](const Json& o) {
      auto tool = dj::requireString(o, "tool");
      auto detail = dj::requireString(o, "detail");
      // A request without a target files under a fixed default. The time now is passed both as the
      // entry's timestamp and as the filing time.
      auto target = dj::optionalString(o, "target").value_or("Claude");
      const auto id = newUuid();
      // Refusals are logged under the "permission" kind, so a burst of them prints one line per
      // minute.
      switch (permissions_.fileRequest(PermissionEntry{id, tool, detail, target, runtime_.clock->now(), {}},
                                       runtime_.clock->now())) {
        case PermissionTable::Filing::filed:
          break;
        case PermissionTable::Filing::tooLarge:
          logRefusal("permission", "a permission request of " + std::to_string(detail.size()) + " bytes");
          return kPermissionTooLarge;
        case PermissionTable::Filing::tooMany:
          logRefusal("permission", "a permission request: too many open ones");
          return kTooManyPermissions;
      }
      // Announce the request only if its hook has not settled it meanwhile.
      runtime_.background->postAfter(Seconds(kLatePermissionCheck), [weak = weak_from_this(), id, target, detail] {
        auto self = weak.lock();
        if (!self || !self->permissions_.isOpen(id)) return;
        self->postToMain([target, detail](LocalServer& s) {
          if (s.onPermRequest) s.onPermRequest(target, detail);
        });
      });
      // The hook receives the new id, which it then polls through "/perm-result?id=".
      return ok({{"id", id}});
    });
  }
  if (path == "/perm-answer") {
    return withBody(body, [&](const Json& o) {
      auto id = dj::requireString(o, "id");
      auto decision = dj::requireString(o, "decision");
      // The table is updated before this returns, so a hook polling right after sees the decision.
      // onPermAnswer follows later on the main thread.
      answerPermission(id, decision);
      postToMain([decision](LocalServer& s) {
        if (s.onPermAnswer) s.onPermAnswer(decision);
      });
      return kOk;
    });
  }
  if (path == "/perm-done") {
    // A hook that names its request withdraws only that one; otherwise the list is emptied.
    auto object = jsonWithinLimits(body) ? decodeObject(body) : std::nullopt;
    const auto* id = object ? deskwave::json::member(*object, "id") : nullptr;
    if (id && id->is_string()) permissions_.withdraw(id->get<std::string>());
    else permissions_.clearAll();
    return kOk;
  }
  if (path == "/health") {
    // Any method reaches here, because framing reads a (possibly empty) body for every path except
    // the fixed GET reads. The body is ignored, and the flag is read atomically.
    return {"200 OK", paused_.load() ? R"({"paused":true})" : R"({"paused":false})"};
  }
  if (path == "/activity") {
    return withBody(body, [&](const Json& o) {
      auto target = dj::requireString(o, "target");
      const bool suppressed = dj::requireBool(o, "suppressed");
      auto activity = dj::optionalString(o, "activity");
      auto event = dj::optionalString(o, "event");
      auto tool = dj::optionalString(o, "tool");
      // A missing optional field counts as empty, so only strings actually sent can exceed
      // kMaxActivityField.
      if (target.size() > kMaxTabName || activity.value_or("").size() > kMaxActivityField ||
          event.value_or("").size() > kMaxActivityField || tool.value_or("").size() > kMaxActivityField) {
        logRefusal("activity", "an activity report of more than its bounds");
        return kActivityTooLarge;
      }
      // Checked after the size bounds, so an oversized report is refused as too large even for a
      // tab the table would not admit.
      if (!activity_.admits(target)) {
        logRefusal("activity", "an activity report for one tab too many");
        return kTooManyTabs;
      }
      const auto now = runtime_.clock->now();
      // suppressed wins over event, and an event without activity is recorded as "Thinking". A
      // report with neither starts a turn.
      if (suppressed) activity_.setSuppressed(target, true, now);
      else if (event) activity_.toolEvent(target, *event, tool.value_or(""), activity.value_or("Thinking"), now);
      else activity_.startTurn(target, now);
      return kOk;
    });
  }
  if (path == "/attach") {
    return withBody(body, [&](const Json& o) {
      auto target = dj::requireString(o, "target");
      auto text = dj::requireString(o, "text");
      const auto& images = dj::require(o, "images");
      if (!images.is_array()) throw dj::DecodeError("images is not an array");
      std::vector<AttachedImage> list;
      // Each image must have "name" and "b64" strings. The Base64 text is passed on undecoded.
      for (const auto& image : images)
        list.push_back({dj::requireString(image, "name"), dj::requireString(image, "b64")});
      postToMain([target, text, list = std::move(list)](LocalServer& s) {
        if (s.onAttach) s.onAttach(target, text, list);
      });
      return kOk;
    });
  }
  // Every other path with a body is treated as a plain message that needs "target" and "text".
  return withBody(body, [&](const Json& o) {
    auto target = dj::requireString(o, "target");
    auto text = dj::requireString(o, "text");
    postToMain([target, text](LocalServer& s) {
      if (s.onMessage) s.onMessage(target, text);
    });
    return kOk;
  });
}

}  // namespace deskwave
