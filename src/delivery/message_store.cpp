#include "delivery/message_store.h"

#include <string_view>

#include "platform/crypto/uuid.h"
#include "platform/text/text.h"

namespace deskwave {
namespace {

std::string_view textOf(const Bytes& data) {
  return std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Drops the oldest entries beyond the newest `kMaxEntries` whose texts fit in
// `kMaxTextBytes`; the newest entry stays even when it alone is larger.
void cap(std::vector<Message>& list) {
  std::size_t keep = 0;
  std::size_t textBytes = 0;
  for (auto it = list.rbegin(); it != list.rend() && keep < MessageStore::kMaxEntries; ++it, ++keep) {
    if (keep > 0 && textBytes + it->text.size() > MessageStore::kMaxTextBytes) break;
    textBytes += it->text.size();
  }
  list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(keep));
}

}  // namespace

MessageStore::MessageStore(std::shared_ptr<SettingsStore> settings)
    : addTick(newUuid()), settings_(std::move(settings)) {
  cursor.assign(load("cursor"));
  codex.assign(load("codex"));
  code.assign(load("code"));

  std::map<std::string, std::vector<Message>> extras;
  for (const auto& name : settings_->getStringList("deskwave.selectedTools")) {
    if (name == "Cursor" || name == "Codex" || name == "Code") continue;
    auto list = load("extra." + lowercased(name));
    if (!list.empty()) extras[name] = std::move(list);
  }
  extra.assign(std::move(extras));
}

std::vector<Message> MessageStore::load(const std::string& listKey) {
  Stored stored;
  std::vector<Message> list;
  // An unreadable base or record counts as empty, but its size still counts.
  if (auto base = settings_->getData(settingsKey(listKey))) {
    stored.baseBytes = base->size();
    if (auto decoded = messagesFromJson(textOf(*base))) list = std::move(*decoded);
  }
  for (;; ++stored.records) {
    auto record = settings_->getData(appendedKey(listKey, stored.records));
    if (!record) break;
    stored.recordBytes += record->size();
    if (auto decoded = messagesFromJson(textOf(*record)))
      list.insert(list.end(), std::make_move_iterator(decoded->begin()), std::make_move_iterator(decoded->end()));
  }
  stored_[listKey] = stored;
  cap(list);
  return list;
}

void MessageStore::save(const std::vector<Message>& list, const std::string& listKey) {
  auto& stored = stored_[listKey];
  const auto record = messagesToJson({list.back()});
  if (!stored.rewrite && stored.records < kMaxEntries && stored.recordBytes + record.size() <= stored.baseBytes) {
    // Removing the key after the new record keeps a leftover from ever being
    // read as part of the list.
    const std::vector<SettingChange> changes{{appendedKey(listKey, stored.records), bytesOf(record)},
                                             {appendedKey(listKey, stored.records + 1), std::nullopt}};
    if (settings_->apply(changes)) {
      ++stored.records;
      stored.recordBytes += record.size();
    } else {
      stored.rewrite = true;
    }
    return;
  }
  // The records would outgrow the base, or together with it hold more than a
  // list keeps: the capped list becomes the new base. Either way it is at most
  // about twice the size of the records it replaces.
  const auto base = messagesToJson(list);
  std::vector<SettingChange> changes{{settingsKey(listKey), bytesOf(base)}};
  for (std::size_t i = 0; i <= stored.records; ++i) changes.push_back({appendedKey(listKey, i), std::nullopt});
  if (settings_->apply(changes)) stored = Stored{.baseBytes = base.size()};
  else stored.rewrite = true;
}

void MessageStore::appendTo(Observable<std::vector<Message>>& list, Message message, const std::string& listKey,
                            const std::string& displayName) {
  auto updated = list.get();
  updated.push_back(std::move(message));
  cap(updated);
  save(updated, listKey);
  list.assign(std::move(updated));
  lastAddedTarget.set(displayName);
}

void MessageStore::insert(Message message, const std::string& target) {
  const auto t = lowercased(target);
  if (t == "cursor") {
    appendTo(cursor, std::move(message), "cursor", "Cursor");
  } else if (t == "codex") {
    appendTo(codex, std::move(message), "codex", "Codex");
  } else if (t == "code") {
    appendTo(code, std::move(message), "code", "Code");
  } else {
    auto extras = extra.get();
    std::string key = target;
    bool known = false;
    for (const auto& [existing, list] : extras) {
      if (lowercased(existing) == t) {
        key = existing;
        known = true;
        break;
      }
    }
    const auto listKey = "extra." + lowercased(key);
    // A target outside the selection may still have a stored history: continue
    // it rather than write over it.
    if (!known) extras[key] = load(listKey);
    auto& list = extras[key];
    list.push_back(std::move(message));
    cap(list);
    save(list, listKey);
    extra.assign(std::move(extras));
    lastAddedTarget.set(key);
  }
  addTick.assign(newUuid());
}

}  // namespace deskwave
