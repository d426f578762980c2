#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "delivery/message.h"
#include "platform/runtime/observable.h"
#include "platform/store/settings_store.h"

namespace deskwave {

// The per-target conversation history, written through to the settings store
// on every insertion so that histories survive a restart. Main thread only.
//
// A list is stored as a base value ("deskwave.mac." + list key, the JSON array
// of its entries) followed by the entries appended since, each its own record
// ("deskwave.mac.appended." + list key + "." + 0, 1, ...; a JSON array of one
// entry). An insertion writes one record; only when the records together would
// outgrow the base, or outnumber what a list keeps, is the whole list written
// as the new base, its records removed in the same step. The bytes written thus
// stay proportional to the bytes inserted, and a base written by any earlier
// version loads as it is.
//
// A list keeps its newest `kMaxEntries` entries whose texts together fit in
// `kMaxTextBytes`, dropping the oldest first; the newest entry always stays.
class MessageStore {
 public:
  static constexpr std::size_t kMaxEntries = 500;
  static constexpr std::size_t kMaxTextBytes = std::size_t{8} << 20;

  explicit MessageStore(std::shared_ptr<SettingsStore> settings);

  void insert(Message message, const std::string& target);

  Observable<std::vector<Message>> cursor;
  Observable<std::vector<Message>> codex;
  Observable<std::vector<Message>> code;
  // Other targets, keyed by the first spelling of the name.
  Observable<std::map<std::string, std::vector<Message>>> extra;
  // "Cursor", "Codex", "Code" or the `extra` key of the newest entry.
  Observable<std::string> lastAddedTarget;
  // Replaced by a fresh UUID after every insertion.
  Observable<std::string> addTick;

  static std::string settingsKey(const std::string& listKey) { return "deskwave.mac." + listKey; }
  static std::string appendedKey(const std::string& listKey, std::size_t index) {
    return "deskwave.mac.appended." + listKey + "." + std::to_string(index);
  }

 private:
  // What the settings store holds for one list.
  struct Stored {
    std::size_t baseBytes = 0;
    std::size_t records = 0;
    std::size_t recordBytes = 0;
    // A write failed: the next insertion rewrites the whole list.
    bool rewrite = false;
  };

  std::vector<Message> load(const std::string& listKey);
  // Stores `list`, whose last entry is the one just appended.
  void save(const std::vector<Message>& list, const std::string& listKey);
  void appendTo(Observable<std::vector<Message>>& list, Message message, const std::string& listKey,
                const std::string& displayName);

  std::shared_ptr<SettingsStore> settings_;
  std::map<std::string, Stored> stored_;  // by list key
};

}  // namespace deskwave
