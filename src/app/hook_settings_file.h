#pragma once

// Reading and rewriting Claude Code's user settings file for `deskwave hooks`.

#include <filesystem>
#include <optional>
#include <string>

#include "app/hook_settings.h"

namespace deskwave {

// ~/.claude/settings.json under `home`.
std::filesystem::path claudeSettingsFile(const std::filesystem::path& home);
// The copy of the file as it was before Deskwave last changed it:
// "settings.json.deskwave-backup" beside it.
std::filesystem::path claudeSettingsBackup(const std::filesystem::path& settingsFile);

// The settings file is one the user keeps from being changed (read-only);
// nothing was changed.
struct HookSettingsRefused : HookSettingsError {
  using HookSettingsError::HookSettingsError;
};

struct ClaudeSettings {
  std::filesystem::path file;
  OrderedJson value = OrderedJson::object();
  std::optional<std::string> text;  // the file's bytes; nullopt when there is no file
};

// The settings in `file`: an empty object when the file does not exist or
// holds only blanks. HookSettingsError when it cannot be read or is not JSON.
ClaudeSettings loadClaudeSettings(const std::filesystem::path& file);

// Writes `value` as the new settings: first the backup of the old file (when
// there is one, with the old file's permissions), then the new text; each goes
// to a temporary file, flushed to disk and renamed into place, so that neither
// the settings nor an earlier backup is ever left half written, even on a full
// disk. A symbolic link stays: the file at the end of its links is written
// (created when the link points to nothing yet). The settings file keeps its
// permissions; its folder is created when missing. HookSettingsRefused when the
// file is read-only, HookSettingsError when something could not be written;
// the settings file is then unchanged.
void saveClaudeSettings(const ClaudeSettings& old, const OrderedJson& value);

}  // namespace deskwave
