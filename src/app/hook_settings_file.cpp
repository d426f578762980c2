#include "app/hook_settings_file.h"

#include "platform/files/file_info.h"
#include "platform/files/file_replace.h"
#include "platform/text/text.h"

namespace deskwave {

namespace fs = std::filesystem;

fs::path claudeSettingsFile(const fs::path& home) { return home / ".claude" / "settings.json"; }

fs::path claudeSettingsBackup(const fs::path& settingsFile) {
  return settingsFile.parent_path() / (settingsFile.filename().string() + ".deskwave-backup");
}

ClaudeSettings loadClaudeSettings(const fs::path& file) {
  ClaudeSettings settings;
  settings.file = file;
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (status.type() == fs::file_type::not_found) return settings;
  if (ec) throw HookSettingsError("cannot read " + file.string() + ": " + ec.message());
  if (status.type() != fs::file_type::regular) throw HookSettingsError(file.string() + " is not a regular file");
  settings.text = readWholeFile(file);
  if (!settings.text) throw HookSettingsError("cannot read " + file.string());
  if (trimWhitespace(*settings.text).empty()) return settings;
  settings.value = OrderedJson::parse(*settings.text, nullptr, false);
  if (settings.value.is_discarded())
    throw HookSettingsError(file.string() + " is not valid JSON; fix it first (it was left as it is)");
  return settings;
}

void saveClaudeSettings(const ClaudeSettings& old, const OrderedJson& value) {
  const auto target = linkTarget(old.file);
  if (!target) throw HookSettingsError(old.file.string() + " is a symbolic link that loops; nothing was changed");
  const std::string where =
      *target == old.file ? target->string() : target->string() + " (where " + old.file.string() + " links to)";
  if (isReadOnly(*target))
    throw HookSettingsRefused(where + " is read-only; it was left as it is (make it writable to change it)");

  std::error_code ec;
  fs::create_directories(old.file.parent_path(), ec);
  if (ec) throw HookSettingsError("cannot create " + old.file.parent_path().string() + ": " + ec.message());
  if (old.text) {
    const auto backup = claudeSettingsBackup(old.file);
    const auto saved = replaceFileContents(backup, *old.text, filePermissions(*target));
    if (saved.status == ReplaceStatus::readOnly)
      throw HookSettingsRefused("the backup " + saved.written.string() +
                                " is read-only; the settings were left as they are");
    if (saved.status != ReplaceStatus::replaced)
      throw HookSettingsError("cannot write the backup " + saved.written.string() + ": " + saved.error +
                              "; the settings were left as they are");
  }

  const auto text = value.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
  const auto written = replaceFileContents(old.file, text);
  if (written.status == ReplaceStatus::readOnly)
    throw HookSettingsRefused(where + " is read-only; it was left as it is (make it writable to change it)");
  if (written.status != ReplaceStatus::replaced)
    throw HookSettingsError("cannot write " + where + ": " + written.error + "; the settings were left as they are");
}

}  // namespace deskwave
