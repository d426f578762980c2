// Reading a subtree in few round trips: the calls libatspi would make one
// after another for each element (role, states, children, extents, text,
// name, description) are sent together on the application's
// connection, and their answers awaited after.

#include <atspi/atspi.h>
#include <dbus/dbus.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "platform/desktop/linux/atspi_accessibility.h"
#include "platform/desktop/linux/atspi_bus_call.h"
#include "platform/desktop/linux/atspi_element.h"

namespace deskwave::atspi {
namespace {

constexpr const char* kAccessibleInterface = "org.a11y.atspi.Accessible";
constexpr const char* kComponentInterface = "org.a11y.atspi.Component";
constexpr const char* kTextInterface = "org.a11y.atspi.Text";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// The path that stands for "no object" in a reference.
constexpr std::string_view kNullPath = "/org/a11y/atspi/null";
// Calls awaiting their answers at once, at most. An application answers calls
// in turn, so each call's time-out also covers the calls sent before it: this
// keeps that queue well within the time-out even for a slow application.
constexpr std::size_t kCallsInFlight = 256;

struct MessageUnref {
  void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// Sends the calls (a null one is skipped) without waiting for answers in
// between, keeping up to kCallsInFlight under way, and gives each one's
// answer: null when it failed, timed out or was an error.
std::vector<Message> callAll(DBusConnection* connection, const std::vector<Message>& calls) {
  std::vector<Message> replies(calls.size());
  std::deque<std::pair<std::size_t, DBusPendingCall*>> underWay;
  std::size_t next = 0;
  const auto sendMore = [&] {
    for (; next < calls.size() && underWay.size() < kCallsInFlight; ++next) {
      if (!calls[next]) continue;
      DBusPendingCall* pending = nullptr;
      if (dbus_connection_send_with_reply(connection, calls[next].get(), &pending, kMethodTimeoutMs) && pending)
        underWay.emplace_back(next, pending);
    }
  };
  sendMore();
  while (!underWay.empty()) {
    const auto [i, pending] = underWay.front();
    underWay.pop_front();
    dbus_pending_call_block(pending);
    DBusMessage* reply = dbus_pending_call_steal_reply(pending);
    dbus_pending_call_unref(pending);
    if (reply && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN) replies[i].reset(reply);
    else if (reply) dbus_message_unref(reply);
    if (underWay.size() <= kCallsInFlight / 2) sendMore();
  }
  return replies;
}

// ---- Reading answers -------------------------------------------------------

bool firstArgument(DBusMessage* reply, DBusMessageIter& it, int type) {
  return reply && dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == type;
}

std::optional<std::uint32_t> readUint(DBusMessage* reply) {
  DBusMessageIter it;
  if (!firstArgument(reply, it, DBUS_TYPE_UINT32)) return std::nullopt;
  dbus_uint32_t value = 0;
  dbus_message_iter_get_basic(&it, &value);
  return value;
}

std::optional<std::string> readStringAt(DBusMessageIter& it) {
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING) return std::nullopt;
  const char* value = nullptr;
  dbus_message_iter_get_basic(&it, &value);
  return std::string(value ? value : "");
}

std::optional<std::string> readString(DBusMessage* reply) {
  DBusMessageIter it;
  if (!reply || !dbus_message_iter_init(reply, &it)) return std::nullopt;
  return readStringAt(it);
}

// A property's value: a string in a variant.
std::optional<std::string> readVariantString(DBusMessage* reply) {
  DBusMessageIter it;
  if (!firstArgument(reply, it, DBUS_TYPE_VARIANT)) return std::nullopt;
  DBusMessageIter inner;
  dbus_message_iter_recurse(&it, &inner);
  return readStringAt(inner);
}

// A property's value: a 32-bit integer in a variant.
std::optional<std::int32_t> readVariantInt(DBusMessage* reply) {
  DBusMessageIter it;
  if (!firstArgument(reply, it, DBUS_TYPE_VARIANT)) return std::nullopt;
  DBusMessageIter inner;
  dbus_message_iter_recurse(&it, &inner);
  if (dbus_message_iter_get_arg_type(&inner) != DBUS_TYPE_INT32) return std::nullopt;
  dbus_int32_t value = 0;
  dbus_message_iter_get_basic(&inner, &value);
  return value;
}

// One object reference, (bus name, path).
std::optional<std::pair<std::string, std::string>> readReferenceAt(DBusMessageIter& it) {
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRUCT) return std::nullopt;
  DBusMessageIter field;
  dbus_message_iter_recurse(&it, &field);
  auto bus = readStringAt(field);
  if (!bus || !dbus_message_iter_next(&field) || dbus_message_iter_get_arg_type(&field) != DBUS_TYPE_OBJECT_PATH)
    return std::nullopt;
  const char* path = nullptr;
  dbus_message_iter_get_basic(&field, &path);
  return std::pair{std::move(*bus), std::string(path ? path : "")};
}

std::optional<std::pair<std::string, std::string>> readReference(DBusMessage* reply) {
  DBusMessageIter it;
  if (!reply || !dbus_message_iter_init(reply, &it)) return std::nullopt;
  return readReferenceAt(it);
}

// Object references, (bus name, path) each; absent when the answer is not a list of them.
std::optional<std::vector<std::pair<std::string, std::string>>> readReferences(DBusMessage* reply) {
  DBusMessageIter it;
  if (!firstArgument(reply, it, DBUS_TYPE_ARRAY)) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  DBusMessageIter element;
  for (dbus_message_iter_recurse(&it, &element); dbus_message_iter_get_arg_type(&element) != DBUS_TYPE_INVALID;
       dbus_message_iter_next(&element)) {
    auto reference = readReferenceAt(element);
    if (!reference) return std::nullopt;
    out.push_back(std::move(*reference));
  }
  return out;
}

using StateWords = std::array<std::uint32_t, 2>;

std::optional<StateWords> readStates(DBusMessage* reply) {
  DBusMessageIter it;
  if (!firstArgument(reply, it, DBUS_TYPE_ARRAY)) return std::nullopt;
  StateWords words{0, 0};
  DBusMessageIter element;
  std::size_t i = 0;
  for (dbus_message_iter_recurse(&it, &element); dbus_message_iter_get_arg_type(&element) == DBUS_TYPE_UINT32;
       dbus_message_iter_next(&element), ++i) {
    dbus_uint32_t word = 0;
    dbus_message_iter_get_basic(&element, &word);
    if (i < words.size()) words[i] = word;
  }
  return words;
}

std::uint64_t bits(const StateWords& words) {
  return static_cast<std::uint64_t>(words[0]) | static_cast<std::uint64_t>(words[1]) << 32;
}

bool hasState(const StateWords& words, AtspiStateType state) {
  const auto bit = static_cast<unsigned>(state);
  return bit / 32 < words.size() && (words[bit / 32] >> (bit % 32) & 1u) != 0;
}

// x, y, width, height; absent when the answer is not one or says "no extents".
std::optional<std::array<std::int32_t, 4>> readRect(DBusMessage* reply) {
  DBusMessageIter it;
  if (!firstArgument(reply, it, DBUS_TYPE_STRUCT)) return std::nullopt;
  std::array<std::int32_t, 4> rect{};
  DBusMessageIter field;
  dbus_message_iter_recurse(&it, &field);
  for (std::size_t i = 0; i < rect.size(); ++i) {
    if (dbus_message_iter_get_arg_type(&field) != DBUS_TYPE_INT32) return std::nullopt;
    dbus_int32_t v = 0;
    dbus_message_iter_get_basic(&field, &v);
    rect[i] = v;
    dbus_message_iter_next(&field);
  }
  if (rect[2] < 0 || rect[3] < 0) return std::nullopt;
  return rect;
}

// ---- The tree --------------------------------------------------------------

class AtspiTree final : public ElementTree {
 public:
  // Takes over one reference to the connection.
  AtspiTree(DBusConnection* connection, std::string busName) : connection_(connection), busName_(std::move(busName)) {}
  ~AtspiTree() override {
    BusCall call;
    dbus_connection_unref(connection_);
  }
  AtspiTree(const AtspiTree&) = delete;
  AtspiTree& operator=(const AtspiTree&) = delete;

  const std::vector<Node>& nodes() const override { return nodes_; }

  // Reads the shape below the root; false when a level cannot be read whole.
  bool readShape(const std::string& rootPath, int maxDepth, std::size_t maxElements) {
    BusCall call;
    add(rootPath);
    std::vector<std::size_t> level{0};
    std::vector<std::optional<std::uint32_t>> roles(1);
    for (int depth = 0; !level.empty(); ++depth) {
      const bool descend = depth < maxDepth;
      std::vector<Message> calls;
      for (const auto n : level) {
        calls.push_back(accessibleCall(n, "GetRole"));
        calls.push_back(accessibleCall(n, "GetState"));
        if (descend) calls.push_back(accessibleCall(n, "GetChildren"));
      }
      const auto replies = callAll(connection_, calls);
      std::vector<std::size_t> next;
      std::vector<std::size_t> oneByOne;  // elements that could not list their children at once
      std::vector<std::vector<std::pair<std::string, std::string>>> lists(level.size());
      std::size_t r = 0;
      for (std::size_t k = 0; k < level.size(); ++k) {
        const auto n = level[k];
        roles[n] = readUint(replies[r++].get());
        extra_[n].states = readStates(replies[r++].get());
        if (extra_[n].states) nodes_[n].states = statesFromBits(bits(*extra_[n].states));
        if (!descend) continue;
        auto children = readReferences(replies[r++].get());
        // What is inside a hidden element is not shown either. The root is
        // read whatever it says (an application has no such states).
        if (n != 0 && nodes_[n].states && !isShownState(*nodes_[n].states)) continue;
        if (children) lists[k] = std::move(*children);
        else oneByOne.push_back(k);
      }
      if (!oneByOne.empty() && !childrenOneByOne(level, oneByOne, lists, maxElements - nodes_.size())) return false;
      for (std::size_t k = 0; k < level.size(); ++k) {
        for (const auto& [bus, path] : lists[k]) {
          if (path == kNullPath) continue;    // an empty slot: no element
          if (bus != busName_) return false;  // another application's element
          if (nodes_.size() >= maxElements) return false;
          const auto child = add(path);
          roles.emplace_back();
          nodes_[level[k]].children.push_back(child);
          next.push_back(child);
        }
      }
      level = std::move(next);
    }
    assignRoles(roles);
    return true;
  }

  // The children of elements that do not answer for all of them at once (Qt
  // gives up on thousands): their count, then each child by its index, as a
  // walk asks, the calls of all of them sent together. An element whose count
  // cannot be read has no children, a child that cannot be read is left out.
  // False, asking nothing more, when the counts add up to more than `room`.
  bool childrenOneByOne(const std::vector<std::size_t>& level, const std::vector<std::size_t>& which,
                        std::vector<std::vector<std::pair<std::string, std::string>>>& lists, std::size_t room) {
    std::vector<Message> counts;
    counts.reserve(which.size());
    for (const auto k : which) counts.push_back(propertyCall(level[k], "ChildCount"));
    const auto countReplies = callAll(connection_, counts);
    std::size_t total = 0;
    for (const auto& reply : countReplies)
      total += static_cast<std::size_t>(std::max(0, readVariantInt(reply.get()).value_or(0)));
    if (total > room) return false;
    std::vector<Message> calls;
    std::vector<std::size_t> owner;
    for (std::size_t w = 0; w < which.size(); ++w) {
      const auto count = readVariantInt(countReplies[w].get()).value_or(0);
      for (dbus_int32_t i = 0; i < count; ++i) {
        auto m = accessibleCall(level[which[w]], "GetChildAtIndex");
        dbus_message_append_args(m.get(), DBUS_TYPE_INT32, &i, DBUS_TYPE_INVALID);
        calls.push_back(std::move(m));
        owner.push_back(which[w]);
      }
    }
    const auto replies = callAll(connection_, calls);
    for (std::size_t c = 0; c < replies.size(); ++c) {
      if (auto child = readReference(replies[c].get())) lists[owner[c]].push_back(std::move(*child));
    }
    return true;
  }

  std::vector<ElementFacts> read(const std::vector<ElementQuery>& queries) override {
    BusCall call;
    struct Slots {
      int extents = -1, value = -1, title = -1, description = -1;
    };
    std::vector<Message> calls;
    std::vector<Slots> slots(queries.size());
    const auto queue = [&](Message message) {
      calls.push_back(std::move(message));
      return static_cast<int>(calls.size() - 1);
    };
    for (std::size_t i = 0; i < queries.size(); ++i) {
      const auto& q = queries[i];
      if (q.node >= nodes_.size()) continue;
      // An element without the interface answers with an error: absent.
      if (q.extents) {
        auto m = methodCall(q.node, kComponentInterface, "GetExtents");
        const dbus_uint32_t screen = ATSPI_COORD_TYPE_SCREEN;
        dbus_message_append_args(m.get(), DBUS_TYPE_UINT32, &screen, DBUS_TYPE_INVALID);
        slots[i].extents = queue(std::move(m));
      }
      if (q.value) {
        auto m = methodCall(q.node, kTextInterface, "GetText");
        const dbus_int32_t start = 0, end = -1;  // -1: to the end
        dbus_message_append_args(m.get(), DBUS_TYPE_INT32, &start, DBUS_TYPE_INT32, &end, DBUS_TYPE_INVALID);
        slots[i].value = queue(std::move(m));
      }
      if (q.title) slots[i].title = queue(propertyCall(q.node, "Name"));
      if (q.description) slots[i].description = queue(propertyCall(q.node, "Description"));
    }
    const auto replies = callAll(connection_, calls);
    const auto reply = [&](int slot) { return slot < 0 ? nullptr : replies[static_cast<std::size_t>(slot)].get(); };

    std::vector<ElementFacts> facts(queries.size());
    for (std::size_t i = 0; i < queries.size(); ++i) {
      const auto& q = queries[i];
      if (q.node >= nodes_.size()) continue;
      auto& f = facts[i];
      if (const auto rect = readRect(reply(slots[i].extents))) {
        f.position = ScreenPoint{static_cast<double>((*rect)[0]), static_cast<double>((*rect)[1])};
        f.size = ScreenSize{static_cast<double>((*rect)[2]), static_cast<double>((*rect)[3])};
      }
      if (auto text = readString(reply(slots[i].value))) f.value = withoutObjectReplacements(std::move(*text));
      f.title = readVariantString(reply(slots[i].title));
      f.description = readVariantString(reply(slots[i].description));
      const auto& states = extra_[q.node].states;
      if (q.settable && states) f.settable = hasState(*states, ATSPI_STATE_EDITABLE);
    }
    return facts;
  }

 private:
  // What the tree keeps of an element beside its node.
  struct Extra {
    std::string path;
    std::optional<StateWords> states;
  };

  std::size_t add(const std::string& path) {
    nodes_.emplace_back();
    extra_.push_back(Extra{path});
    return nodes_.size() - 1;
  }

  Message methodCall(std::size_t node, const char* interface, const char* method) const {
    return Message(dbus_message_new_method_call(busName_.c_str(), extra_[node].path.c_str(), interface, method));
  }
  Message accessibleCall(std::size_t node, const char* method) const {
    return methodCall(node, kAccessibleInterface, method);
  }
  Message propertyCall(std::size_t node, const char* property) const {
    auto m = methodCall(node, kPropertiesInterface, "Get");
    const char* interface = kAccessibleInterface;
    dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
    return m;
  }

  // The layer's roles; text roles depend on the multi-line state.
  void assignRoles(const std::vector<std::optional<std::uint32_t>>& roles) {
    for (std::size_t n = 0; n < nodes_.size(); ++n) {
      if (!roles[n]) continue;
      const auto& states = extra_[n].states;
      nodes_[n].role = roleFor(static_cast<int>(*roles[n]), states && hasState(*states, ATSPI_STATE_MULTI_LINE));
    }
  }

  static std::string withoutObjectReplacements(std::string text) {
    static constexpr std::string_view kObjectReplacement = "\xEF\xBF\xBC";  // U+FFFC
    for (auto at = text.find(kObjectReplacement); at != std::string::npos; at = text.find(kObjectReplacement, at))
      text.erase(at, kObjectReplacement.size());
    return text;
  }

  DBusConnection* const connection_;
  const std::string busName_;
  std::vector<Node> nodes_;
  std::vector<Extra> extra_;
};

}  // namespace

std::unique_ptr<ElementTree> readTree(const UiElement& root, int maxDepth, std::size_t maxElements) {
  AtspiAccessible* object = objectOf(root);
  if (!object || maxElements == 0) return nullptr;
  DBusConnection* connection = nullptr;
  std::string busName, path;
  {
    BusCall call;
    if (!call.start()) return nullptr;
    const AtspiObject* o = ATSPI_OBJECT(object);
    if (!o->app || !o->app->bus || !o->app->bus_name || !o->path) return nullptr;
    connection = o->app->bus;
    busName = o->app->bus_name;
    path = o->path;
    dbus_connection_ref(connection);
  }
  auto tree = std::make_unique<AtspiTree>(connection, std::move(busName));
  if (!tree->readShape(path, maxDepth, maxElements)) return nullptr;
  return tree;
}

}  // namespace deskwave::atspi
