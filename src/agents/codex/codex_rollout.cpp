/*
 * Turns parsed rollout entries into desk conversation data. Small helpers pick an entry's payload
 * by its "type" and narrow it to a message in a role or an event of a type; userMessageOf and
 * assistantTextOf build on them. TurnGrouper, fed entries in order, emits user turns and completed
 * replies, keeping only the assistant texts since the last prompt. ActivityTracker, fed the same
 * way, follows whether a turn runs and what it has said so far. The FromLines variants parse each
 * line first and skip lines that do not parse.
 */
#include "agents/codex/codex_rollout.h"

#include <array>
#include <utility>

#include "capture/claude_transcript.h"
#include "capture/text_rules.h"
#include "platform/text/json_decode.h"
#include "platform/text/text.h"

namespace deskwave::codex_rollout {
namespace {

using json::member;
using json::stringMember;

// A missing member gives false, so callers need no presence check.
bool stringIs(const Json& value, const char* key, std::string_view expected) {
  const auto* s = stringMember(value, key);
  return s && *s == expected;
}

// The payload of an entry of type `type`; nullptr for other entries.
const Json* payloadOf(const Json& entry, std::string_view type) {
  // Non-object payloads count as absent, so callers can look up members without checking the type.
  if (!stringIs(entry, "type", type)) return nullptr;
  const Json* payload = member(entry, "payload");
  return payload && payload->is_object() ? payload : nullptr;
}

// The payload of a message item in `role`; nullptr otherwise.
const Json* messageOf(const Json& entry, std::string_view role) {
  const Json* item = payloadOf(entry, "response_item");
  if (!item || !stringIs(*item, "type", "message") || !stringIs(*item, "role", role)) return nullptr;
  return item;
}

// The payload of an event of type `type`; nullptr otherwise.
const Json* eventOf(const Json& entry, std::string_view type) {
  const Json* event = payloadOf(entry, "event_msg");
  return event && stringIs(*event, "type", type) ? event : nullptr;
}

// Codex's own messages in the user role, by the start of their text: for
// rollouts written without provenance metadata.
bool looksLikeContext(std::string_view text) {
  // Only consulted when a content part has no provenance, so tagged text from newer rollouts never
  // reaches this list.
  static constexpr std::array<std::string_view, 8> kStarts = {
      "<environment_context>", "<user_instructions>",     "# AGENTS.md instructions for ",
      "<turn_aborted>",        "<subagent_notification>", "<permissions instructions>",
      "<collaboration_mode>",  "<skills_instructions>"};
  for (const auto start : kStarts)
    if (text.starts_with(start)) return true;
  return false;
}

// The provenance of content part `index`: "user" for typed text; nullptr when
// the message carries no provenance for it.
const std::string* provenanceOf(const Json& message, std::size_t index) {
  // Any missing link in the metadata chain, or an index past its end, gives nullptr, and the
  // caller falls back to looksLikeContext.
  const Json* meta = member(message, "internal_chat_message_metadata_passthrough");
  const Json* items = meta ? member(*meta, "content_item_metadata") : nullptr;
  if (!items || !items->is_array() || index >= items->size()) return nullptr;
  const Json* provenance = member((*items)[index], "provenance");
  return provenance ? stringMember(*provenance, "type") : nullptr;
}

const std::string* timestampOf(const Json& entry) { return stringMember(entry, "timestamp"); }

}  // namespace

// id and cwd stay empty when absent. Either a "subagent" member under "source" or thread_source
// "subagent" alone marks a subagent session.
std::optional<SessionMeta> sessionMetaOf(const Json& entry) {
  const Json* payload = payloadOf(entry, "session_meta");
  if (!payload) return std::nullopt;
  SessionMeta meta;
  if (const auto* id = stringMember(*payload, "id")) meta.id = *id;
  if (const auto* cwd = stringMember(*payload, "cwd")) meta.cwd = *cwd;
  const Json* source = member(*payload, "source");
  meta.subagent = (source && member(*source, "subagent")) || stringIs(*payload, "thread_source", "subagent");
  return meta;
}

std::optional<UserMessage> userMessageOf(const Json& entry) {
  const Json* message = messageOf(entry, "user");
  if (!message) return std::nullopt;
  const Json* content = member(*message, "content");
  // A user message without a content array counts as context: the default UserMessage, with empty
  // text.
  if (!content || !content->is_array()) return UserMessage{};
  std::vector<std::string> typed;
  for (std::size_t i = 0; i < content->size(); ++i) {
    const Json& part = (*content)[i];
    if (!stringIs(part, "type", "input_text")) continue;
    const auto* text = stringMember(part, "text");
    if (!text) continue;
    // For all-whitespace text, find_first_not_of gives npos; min clamps it to the size, so start
    // is empty. Example: "  \n<user_shell_command>…" starts at '<'.
    const auto start = std::string_view(*text).substr(std::min(text->find_first_not_of(" \t\r\n"), text->size()));
    // A shell command typed with "!" comes back with its output, in Codex's tags.
    if (start.starts_with("<user_shell_command>")) {
      const auto command = text_rules::taggedText(start, "command").value_or("");
      // A shell command returns at once, ignoring any other parts. Example: command "ls" gives
      // "!ls". A tag without a command is skipped.
      if (!command.empty()) return UserMessage{UserMessageKind::shellCommand, "!" + command};
      continue;
    }
    const auto* provenance = provenanceOf(*message, i);
    // With provenance, only "user" parts count; without it, any part not starting with a known
    // context tag counts. The untrimmed text is kept here and trimmed only after joining.
    if (provenance ? *provenance == "user" : !looksLikeContext(start)) typed.push_back(*text);
  }
  if (typed.empty()) return UserMessage{};
  // Example: parts "hi" and "there " join to "hi\nthere ", which is trimmed to "hi\nthere".
  return UserMessage{UserMessageKind::prompt, trimWhitespace(joinedLines(typed))};
}

std::optional<std::string> assistantTextOf(const Json& entry) {
  const Json* message = messageOf(entry, "assistant");
  const Json* content = message ? member(*message, "content") : nullptr;
  if (!content || !content->is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& part : *content)
    if (const auto* text = stringMember(part, "text"); text && stringIs(part, "type", "output_text"))
      texts.push_back(*text);
  auto text = joinedLines(texts);
  if (text.empty()) return std::nullopt;
  return text;
}

void TurnGrouper::add(const Json& entry) {
  if (auto user = userMessageOf(entry)) {
    // Context returns before parts_ is touched, so Codex's own messages never reset reply
    // collection.
    if (user->kind == UserMessageKind::context) return;
    const auto* ts = timestampOf(entry);
    if (user->kind == UserMessageKind::prompt) {
      parts_.clear();  // a new prompt: what was said before it answers nothing
      // parts_ is already cleared, so a debug-log prompt still starts afresh, but it yields no
      // turn.
      if (text_rules::looksLikeDeskwaveDebugLog(user->text)) return;
    }
    // A shell command leaves parts_ alone. A message without a timestamp yields no turn.
    if (ts && !user->text.empty()) turns_.push_back(Turn{*ts, std::move(user->text), true});
    return;
  }
  if (auto text = assistantTextOf(entry)) {
    parts_.push_back(std::move(*text));
    return;
  }
  if (eventOf(entry, "turn_aborted")) {
    parts_.clear();
    return;
  }
  const Json* complete = eventOf(entry, "task_complete");
  if (!complete) return;
  const auto* last = stringMember(*complete, "last_agent_message");
  // A non-empty last_agent_message wins; else the latest assistant message since the prompt; else
  // empty, giving no turn. Example: null last message and parts ["a","b"] give "b".
  auto text = text_rules::cleanAssistantText(last && !last->empty() ? *last
                                             : parts_.empty()       ? std::string()
                                                                    : parts_.back());
  // Cleared even when no turn is emitted, leaving the grouper idle after every task_complete.
  parts_.clear();
  const auto* ts = timestampOf(entry);
  if (ts && !text.empty() && !text_rules::looksLikeDeskwaveDebugLog(text))
    turns_.push_back(Turn{*ts, std::move(text), false});
}

// Leaves turns_ empty but keeps parts_, so a reply can still complete after a later take().
std::vector<Turn> TurnGrouper::take() { return std::exchange(turns_, {}); }

std::vector<Turn> turns(const std::vector<Json>& entries) {
  TurnGrouper grouper;
  for (const auto& entry : entries) grouper.add(entry);
  return grouper.take();
}

std::vector<Turn> turnsFromLines(const std::vector<std::string_view>& lines) {
  TurnGrouper grouper;
  for (const auto line : lines)
    if (auto entry = claude_transcript::parseEntry(line)) grouper.add(*entry);
  return grouper.take();
}

namespace {

// Feeds entries one at a time and follows the turn that runs.
class ActivityTracker {
 public:
  // The order of checks matters: events come first. A shell command or context message matches the
  // user branch but starts nothing. Non-message response items mark the turn running without
  // adding text. Developer-role messages fall through every branch.
  void add(const Json& entry) {
    if (eventOf(entry, "task_started")) {
      start();
    } else if (eventOf(entry, "task_complete") || eventOf(entry, "turn_aborted")) {
      // Ending a turn drops its text, so result() reports nothing until the next start.
      running_ = false;
      parts_.clear();
    } else if (auto user = userMessageOf(entry)) {
      if (user->kind == UserMessageKind::prompt) start();
    } else if (auto text = assistantTextOf(entry)) {
      parts_.push_back(std::move(*text));
      running_ = true;
    } else if (const Json* item = payloadOf(entry, "response_item"); item && !stringIs(*item, "type", "message")) {
      running_ = true;  // a tool call, its output, reasoning
    }
  }

  RunningTurn result() const {
    RunningTurn turn{running_, std::nullopt};
    if (!running_) return turn;
    // Text is reported only when it is non-empty after cleaning and trimming.
    auto text = trimWhitespace(text_rules::cleanAssistantText(joinedLines(parts_)));
    if (!text.empty()) turn.text = std::move(text);
    return turn;
  }

 private:
  void start() {
    running_ = true;
    // Clearing here means only text since the latest task_started or prompt is reported.
    parts_.clear();
  }

  bool running_ = false;
  std::vector<std::string> parts_;
};

}  // namespace

// With no entries the result is not running and has no text.
RunningTurn runningTurn(const std::vector<Json>& entries) {
  ActivityTracker tracker;
  for (const auto& entry : entries) tracker.add(entry);
  return tracker.result();
}

RunningTurn runningTurnFromLines(const std::vector<std::string_view>& lines) {
  ActivityTracker tracker;
  for (const auto line : lines)
    if (auto entry = claude_transcript::parseEntry(line)) tracker.add(entry.value());
  return tracker.result();
}

}  // namespace deskwave::codex_rollout
