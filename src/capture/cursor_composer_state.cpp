/*
 * Reads Cursor's SQLite state database read-only to find the newest composer conversation and the
 * state of its turn. CursorStateDb::open checks that the path is a regular file and opens it
 * through an escaped file URI; rows runs one query and returns each row as text.
 * newestCursorComposerId first tries the conversation list stored under composer.composerHeaders,
 * then scans the composerData records. Both rank by recordTime, which takes lastUpdatedAt or else
 * createdAt as numbers or ISO strings. parseTopLevelMembers builds only the named top-level
 * members of a record, which cursorComposerState uses to read status and generatingBubbleIds.
 */
#include "capture/cursor_composer_state.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>

namespace deskwave {
namespace {

using Json = nlohmann::json;
// The conversation list keeps the listed order, so that equal times pick the
// conversation listed first also when the list is an object of objects.
using OrderedJson = nlohmann::ordered_json;

// Reads `count` digits at `pos` as a number, advancing `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
  // No sign or spaces are accepted: exactly `count` ASCII digits must be present, so four digits
  // never exceed 9999.
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

// Consumes the character only when it matches; callers check the result for required separators
// and ignore it for optional ones.
bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// "YYYY-MM-DDTHH:MM[:SS[.fraction]]" with "Z", "+HH:MM", "+HHMM" or no zone
// (taken as UTC), in milliseconds since 1970.
std::optional<double> isoMilliseconds(std::string_view text) {
  std::size_t pos = 0;
  const auto year = digits(text, pos, 4);
  if (!year || !expect(text, pos, '-')) return std::nullopt;
  const auto month = digits(text, pos, 2);
  if (!month || !expect(text, pos, '-')) return std::nullopt;
  const auto day = digits(text, pos, 2);
  // The date and the time may be split by 'T', 't' or a space.
  if (!day || pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) return std::nullopt;
  ++pos;
  const auto hour = digits(text, pos, 2);
  if (!hour || !expect(text, pos, ':')) return std::nullopt;
  const auto minute = digits(text, pos, 2);
  if (!minute) return std::nullopt;
  int second = 0;
  double fraction = 0;
  // Seconds are optional, and a fraction is read only after seconds.
  if (expect(text, pos, ':')) {
    const auto s = digits(text, pos, 2);
    if (!s) return std::nullopt;
    second = *s;
    if (expect(text, pos, '.') || expect(text, pos, ',')) {
      // Any number of fraction digits: ".25" adds 0.2 + 0.05 = 0.25 s, which becomes 250 ms at the
      // end.
      double scale = 0.1;
      const std::size_t start = pos;
      for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, scale /= 10)
        fraction += (text[pos] - '0') * scale;
      // A '.' or ',' with no digits after it rejects the whole text.
      if (pos == start) return std::nullopt;
    }
  }
  int offsetMinutes = 0;
  // Nothing after the time leaves offsetMinutes at 0, so the time is read as UTC.
  if (pos < text.size()) {
    const char zone = text[pos++];
    if (zone == 'Z' || zone == 'z') {
      // UTC
    } else if (zone == '+' || zone == '-') {
      const auto h = digits(text, pos, 2);
      if (!h) return std::nullopt;
      // The colon is optional, so "+05:30" and "+0530" both give 330 minutes.
      expect(text, pos, ':');
      const auto m = digits(text, pos, 2);
      if (!m || *h > 23 || *m > 59) return std::nullopt;
      // Subtracted below: "+02:00" gives 120 minutes, so 7200 seconds come off the local time to
      // reach UTC.
      offsetMinutes = (zone == '-' ? -1 : 1) * (*h * 60 + *m);
    } else {
      return std::nullopt;
    }
  }
  // Trailing characters of any kind reject the text.
  if (pos != text.size()) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // date.ok() rejects a month 13 or a day 31 in a 30-day month; a second of 60 is allowed and
  // simply adds into the next minute.
  if (!date.ok() || *hour > 23 || *minute > 59 || second > 60) return std::nullopt;
  const double days = static_cast<double>(std::chrono::sys_days(date).time_since_epoch().count());
  const double seconds = days * 86400 + *hour * 3600 + *minute * 60 + second - offsetMinutes * 60;
  // The fraction is added in seconds before scaling, so the result can carry sub-millisecond
  // parts.
  return (seconds + fraction) * 1000;
}

template <class J>
std::optional<double> milliseconds(const J& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  if (it->is_number()) {
    const double value = it->template get<double>();
    if (std::isfinite(value)) return value;
    return std::nullopt;
  }
  if (it->is_string()) return isoMilliseconds(it->template get_ref<const std::string&>());
  return std::nullopt;
}

template <class J>
double recordTime(const J& record) {
  // lastUpdatedAt wins over createdAt; a record with neither, or not an object, gets 0 and ties
  // with every other such record.
  if (!record.is_object()) return 0;
  if (const auto updated = milliseconds(record, "lastUpdatedAt")) return *updated;
  return milliseconds(record, "createdAt").value_or(0);
}

std::optional<std::string> newestInHeaders(const CursorStateDb& db) {
  const auto rows = db.rows("SELECT value FROM ItemTable WHERE key='composer.composerHeaders'");
  if (rows.empty()) return std::nullopt;
  // Parsing without exceptions: bad text gives a discarded value rather than throwing.
  const auto doc = OrderedJson::parse(rows.front().front(), nullptr, false);
  if (doc.is_discarded()) return std::nullopt;

  std::vector<const OrderedJson*> conversations;
  auto allObjects = [](const OrderedJson& array) {
    return array.is_array() &&
           std::all_of(array.begin(), array.end(), [](const OrderedJson& j) { return j.is_object(); });
  };
  // Three shapes are accepted: an object whose "allComposers" is an array of objects, an object
  // whose member values are the conversations (keys ignored), or a bare array of objects.
  const auto all = doc.is_object() ? doc.find("allComposers") : doc.end();
  if (doc.is_object() && all != doc.end() && allObjects(*all)) {
    for (const auto& c : *all) conversations.push_back(&c);
  } else if (doc.is_object()) {
    for (const auto& [key, value] : doc.items())
      if (value.is_object()) conversations.push_back(&value);
  } else if (allObjects(doc)) {
    for (const auto& c : doc) conversations.push_back(&c);
  }
  if (conversations.empty()) return std::nullopt;
  // Starting from the first and replacing only on a strictly later time keeps the first listed
  // conversation on ties.
  const OrderedJson* newest = conversations.front();
  double newestTime = recordTime(*newest);
  for (const auto* c : conversations) {
    const double time = recordTime(*c);
    if (time > newestTime) {
      newest = c;
      newestTime = time;
    }
  }
  // Only the newest conversation is tried: without a string composerId the result is nullopt and
  // the caller falls back to the record scan.
  const auto id = newest->find("composerId");
  if (id == newest->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// Without a conversation list: the composer record with the latest time
// (equal times: the first in key order).
std::optional<std::string> newestComposerRecord(const CursorStateDb& db) {
  // The key range runs up to "composerData;" because ';' follows ':' in ASCII, so it covers
  // exactly the keys that start with the prefix.
  static constexpr std::string_view kPrefix = "composerData:";
  std::optional<std::string> newest;
  double newestTime = 0;
  for (const auto& row :
       db.rows("SELECT key, value FROM cursorDiskKV WHERE key >= 'composerData:' AND key < 'composerData;'", {}, 2)) {
    const auto& key = row[0];
    if (key.size() <= kPrefix.size()) continue;
    // Only the two time members are built, not the rest of a possibly large record.
    const auto record = parseTopLevelMembers(row[1], {"lastUpdatedAt", "createdAt"});
    if (!record.is_object()) continue;
    const double time = recordTime(record);
    // The first usable row is taken even at time 0; later rows replace it only when strictly
    // newer.
    if (!newest || time > newestTime) {
      newest = key.substr(kPrefix.size());
      newestTime = time;
    }
  }
  return newest;
}

}  // namespace

std::string cursorStateDbUri(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string plain = path.string();
  // "file://" starts an authority: a path beginning with "//" gets an empty one
  // in front, or its first folder would be taken for a host name.
  std::string out = plain.rfind("//", 0) == 0 ? "file://" : "file:";
  // Example: "/tmp/a b" becomes "file:/tmp/a%20b?mode=ro"; each byte of a non-ASCII name is
  // escaped on its own.
  for (unsigned char c : plain) {
    // The unreserved characters of a URL and "/" stay; the rest (spaces, "?",
    // "#", "%", bytes of non-ASCII names) is escaped. ASCII tests only: the
    // C library's classes would follow the locale.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble first, then low, giving two uppercase hex digits.
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  // "mode=ro" asks for read-only access within the URI as well as through the open flag.
  return out + "?mode=ro";
}

void CursorStateDb::close(sqlite3* db) { sqlite3_close(db); }

std::variant<CursorStateDb, CursorStateDb::OpenFailure> CursorStateDb::open(const std::filesystem::path& path) {
  std::error_code ec;
  // A status error is reported as notFound; an existing folder or other non-regular file is
  // cannotOpen.
  const auto kind = std::filesystem::status(path, ec).type();
  if (ec || kind == std::filesystem::file_type::not_found) return OpenFailure::notFound;
  if (kind != std::filesystem::file_type::regular) return OpenFailure::cannotOpen;
  sqlite3* raw = nullptr;
  // SQLite may allocate a handle even when the open fails, so it is closed here; closing a null
  // handle does nothing.
  if (sqlite3_open_v2(cursorStateDbUri(path).c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(raw);
    return OpenFailure::cannotOpen;
  }
  // When another process holds a lock, SQLite retries for up to 250 ms before a step gives up.
  sqlite3_busy_timeout(raw, 250);
  return CursorStateDb(raw);
}

std::vector<std::vector<std::string>> CursorStateDb::rows(const char* sql, const std::vector<std::string>& bind,
                                                          int columns) const {
  std::vector<std::vector<std::string>> out;
  sqlite3_stmt* stmt = nullptr;
  // A prepare failure yields no rows; finalizing a null statement is harmless.
  if (sqlite3_prepare_v2(db_.get(), sql, -1, &stmt, nullptr) != SQLITE_OK || !stmt) {
    sqlite3_finalize(stmt);
    return out;
  }
  // Parameters are numbered from 1; SQLITE_TRANSIENT makes SQLite copy the text, so `bind` need
  // not outlive the statement.
  for (std::size_t i = 0; i < bind.size(); ++i)
    sqlite3_bind_text(stmt, static_cast<int>(i + 1), bind[i].data(), static_cast<int>(bind[i].size()),
                      SQLITE_TRANSIENT);
  // Stepping stops at the end or at any error, keeping the rows read so far.
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::string> row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      const auto* text = sqlite3_column_text(stmt, c);
      // A NULL column ends the row early; such a row is shorter than `columns` and is dropped
      // below, so every returned row has exactly `columns` strings.
      if (!text) break;
      // The byte count keeps embedded NULs; numeric columns arrive as SQLite's text form.
      row.emplace_back(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
    }
    if (row.size() == static_cast<std::size_t>(columns)) out.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  return out;
}

Json parseTopLevelMembers(const std::string& text, const std::vector<std::string>& keys) {
  // Reads the text as events and builds only what is kept: neither the other
  // members nor anything nested below the kept ones is ever made a value.
  struct Reader {
    const std::vector<std::string>& keys;
    Json out = Json::object();
    std::string member;       // the name of the current top-level member, when kept
    int depth = 0;            // 1 inside the top-level object
    bool memberKept = false;  // the current top-level member is one of `keys`
    bool inKeptArray = false;

    bool scalar(Json value) {
      // A scalar at depth 0 means the text is a bare scalar; returning false aborts the parse,
      // which then yields a discarded value.
      if (depth == 0) return false;  // the text is no object
      if (depth == 1 && memberKept) out[member] = std::move(value);
      else if (depth == 2 && inKeptArray) out[member].push_back(std::move(value));
      return true;
    }
    bool null() { return scalar(nullptr); }
    bool boolean(bool value) { return scalar(value); }
    bool number_integer(Json::number_integer_t value) { return scalar(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return scalar(value); }
    bool number_float(Json::number_float_t value, const std::string&) { return scalar(value); }
    bool string(std::string& value) { return scalar(std::move(value)); }
    // Binary values are stored as null.
    bool binary(Json::binary_t&) { return scalar(nullptr); }
    bool start_object(std::size_t) { return open(Json::object(), false); }
    bool start_array(std::size_t) {
      // A top-level array is rejected the same way as a top-level scalar.
      if (depth == 0) return false;
      return open(Json::array(), true);
    }
    bool open(Json empty, bool array) {
      // A kept member that is an object stays an empty object; a kept array collects its scalar
      // elements from here on.
      if (depth == 1 && memberKept) {
        out[member] = std::move(empty);
        inKeptArray = array;
      }
      ++depth;
      return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool close() {
      // Returning to the top-level object ends any kept array.
      if (--depth == 1) inKeptArray = false;
      return true;
    }
    bool key(std::string& name) {
      if (depth == 1) {
        // Decided again at each top-level key; a kept key that repeats overwrites its earlier
        // value.
        memberKept = std::find(keys.begin(), keys.end(), name) != keys.end();
        if (memberKept) member = std::move(name);
      }
      return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
  };
  Reader reader{keys};
  // Callers test is_object(), which is false for the discarded value.
  if (!Json::sax_parse(text, &reader)) return Json(Json::value_t::discarded);
  return std::move(reader.out);
}

// Both overloads expose recordTime for ordered and plain JSON records.
double cursorRecordTime(const OrderedJson& record) { return recordTime(record); }
double cursorRecordTime(const Json& record) { return recordTime(record); }

std::optional<std::string> newestCursorComposerId(const CursorStateDb& db) {
  // The record scan runs only when the conversation list gives no id.
  if (auto id = newestInHeaders(db)) return id;
  return newestComposerRecord(db);
}

CursorComposerState cursorComposerState(const CursorStateDb& db, const std::string& composerId) {
  CursorComposerState state;
  const auto rows = db.rows("SELECT value FROM cursorDiskKV WHERE key = ?", {"composerData:" + composerId});
  if (rows.empty()) return state;
  // Only status and generatingBubbleIds are built from the record.
  const auto record = parseTopLevelMembers(rows.front().front(), {"status", "generatingBubbleIds"});
  if (!record.is_object()) return state;
  if (const auto status = record.find("status"); status != record.end() && status->is_string())
    state.status = status->get<std::string>();
  // A missing or non-array generatingBubbleIds leaves bubbleBeingWritten as it was when state was
  // made.
  if (const auto ids = record.find("generatingBubbleIds"); ids != record.end() && ids->is_array())
    state.bubbleBeingWritten = !ids->empty();
  return state;
}

bool cursorNewestComposerTurnIsOver(const std::filesystem::path& dbPath) {
  auto opened = CursorStateDb::open(dbPath);
  const auto* db = std::get_if<CursorStateDb>(&opened);
  // A database that cannot be opened counts as a turn not over, as does a missing conversation
  // below.
  if (!db) return false;
  const auto composer = newestCursorComposerId(*db);
  return composer && cursorComposerState(*db, *composer).turnOver();
}

}  // namespace deskwave
