/*
 * Checks the JSON edits of the hook settings and the file layer that loads and saves them.
 * deskwaveHookEventOf recognises this program's hook from the shell words of a command.
 * deskwaveHookCommand builds such a command with a shell-quoted program path. installDeskwaveHooks
 * and uninstallDeskwaveHooks edit an OrderedJson in place, return whether anything changed, and
 * refuse settings of another shape. loadClaudeSettings returns the text it read together with the
 * parsed value. saveClaudeSettings takes that result and the new value: it backs up the old text
 * first, keeps the file's permissions, writes through links, and leaves the settings file whole
 * when it refuses or a write fails.
 */
#include "app/hook_settings.h"

#include <gmock/gmock.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <fstream>

#include "app/claude_hook.h"
#include "app/hook_settings_file.h"
#include "platform/files/file_info.h"
#include "support/temp_home.h"

namespace deskwave::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// A path with no characters that need quoting, so commands built from it read plainly as "path
// hook Event".
constexpr const char* kProgram = "/usr/local/bin/deskwave";

// Settings as Claude Code users have them, before Deskwave's hooks.
const std::vector<std::pair<std::string, std::string>> kBefore = {
    {"empty", "{}"},
    {"other settings", R"j({"model":"opus","permissions":{"allow":["Bash(ls:*)"],"deny":[]},"env":{"A":"1"}})j"},
    {"other hooks",
     R"({"theme":"dark","hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"/usr/local/bin/check.sh","timeout":5}]}],)"
     R"("Notification":[{"hooks":[{"type":"command","command":"notify-send hi"}]}],"SessionStart":[{"hooks":[]}],)"
     R"("Stop":[{"hooks":[{"type":"command","command":"/usr/bin/deskwave-relay hook Stop"}]}]},"z":null})"},
    {"a group of its own with a user's hook",
     R"({"hooks":{"PermissionRequest":[{"matcher":"*","hooks":[{"type":"command","command":"log.sh"}]}]}})"},
};

// Parses in key order, so dump() comparisons also check order.
OrderedJson parsed(const std::string& text) { return OrderedJson::parse(text); }

// Callers use it only on settings that have this event.
const OrderedJson& groups(const OrderedJson& settings, HookEvent event) {
  return settings["hooks"][std::string(hookEventName(event))];
}

// A command counts only when its first shell word ends in exactly "deskwave" (not deskwave-relay
// or notdeskwave), even quoted or with an escaped space. The second word must be "hook", and a
// third word is needed, which is returned even when it is not a known event. Surrounding spaces
// and tabs are ignored. An interpreter in front, an unclosed quote or a missing event gives
// nullopt.
TEST(HookSettings, CommandsOfDeskwaveAreRecognisedAndNoOthers) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> table = {
      {"/usr/bin/deskwave hook Stop", "Stop"},
      {"deskwave hook UserPromptSubmit", "UserPromptSubmit"},
      {"  /opt/dw/deskwave   hook\tPreToolUse  ", "PreToolUse"},
      {"'/home/me/My Apps/deskwave' hook PermissionRequest", "PermissionRequest"},
      {"\"/home/me/My Apps/deskwave\" hook PostToolUse", "PostToolUse"},
      {"/home/me/My\\ Apps/deskwave hook Stop", "Stop"},
      {"/usr/bin/deskwave hook SomethingNew", "SomethingNew"},
      {"/usr/bin/deskwave-relay hook Stop", std::nullopt},
      {"/usr/bin/notdeskwave hook Stop", std::nullopt},
      {"/usr/bin/deskwave hooks install", std::nullopt},
      {"/usr/bin/deskwave hook", std::nullopt},
      {"/usr/bin/deskwave hook  ", std::nullopt},
      {"/usr/bin/deskwave status", std::nullopt},
      {"python3 /x/deskwave hook Stop", std::nullopt},
      {"echo deskwave hook Stop", std::nullopt},
      {"'/open/quote/deskwave hook Stop", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [command, event] : table) EXPECT_EQ(deskwaveHookEventOf(command), event) << command;
}

// Each path, with spaces, a single quote, $, backquotes or double quotes, is passed quoted to a
// real shell's printf. The shell's output must equal the path, and the full command must still
// parse back to "Stop".
TEST(HookSettings, ProgramPathsAreQuotedSoThatTheShellGivesThemBack) {
  for (const std::string program :
       {"/usr/local/bin/deskwave", "/home/me/My Apps/deskwave", "/tmp/it's/deskwave", "/a/$HOME/`x`/\"q\"/deskwave"}) {
    SCOPED_TRACE(program);
    const auto command = deskwaveHookCommand(program, HookEvent::stop);
    EXPECT_EQ(deskwaveHookEventOf(command), "Stop");
    // What a shell really makes of the quoted word.
    FILE* shell = ::popen(("printf %s " + shellQuoted(program)).c_str(), "r");
    ASSERT_NE(shell, nullptr);
    std::string echoed;
    char buffer[256];
    while (auto n = std::fread(buffer, 1, sizeof buffer, shell)) echoed.append(buffer, n);
    EXPECT_EQ(::pclose(shell), 0);
    EXPECT_EQ(echoed, program);
  }
  EXPECT_EQ(deskwaveHookCommand(kProgram, HookEvent::preToolUse), "/usr/local/bin/deskwave hook PreToolUse");
}

// For each kBefore case: the first install returns true and adds every event's command after the
// user's groups, leaving the other top-level keys as they were. A second install returns false and
// changes nothing. Uninstall returns true and restores the exact dump. A second uninstall returns
// false. The "other hooks" case also carries a deskwave-relay command and an empty group that must
// survive.
TEST(HookSettings, InstallAddsOneEntryPerEventAndUninstallGivesTheSettingsBack) {
  for (const auto& [name, text] : kBefore) {
    SCOPED_TRACE(name);
    const auto before = parsed(text);
    auto settings = before;
    ASSERT_TRUE(installDeskwaveHooks(settings, kProgram));

    for (auto event : kHookEvents) {
      const auto commands = deskwaveHookCommands(settings);
      EXPECT_EQ(commands.at(event), deskwaveHookCommand(kProgram, event));
      EXPECT_EQ(groups(settings, event).back()["hooks"][0]["command"], deskwaveHookCommand(kProgram, event))
          << "Deskwave's group comes after the user's";
    }
    for (const auto& [key, value] : before.items()) {
      if (key == "hooks") continue;
      EXPECT_EQ(settings[key], value) << key;
    }

    auto again = settings;
    EXPECT_FALSE(installDeskwaveHooks(again, kProgram)) << "a second install changes nothing";
    EXPECT_EQ(again.dump(), settings.dump());

    ASSERT_TRUE(uninstallDeskwaveHooks(settings));
    EXPECT_EQ(settings.dump(), before.dump()) << "same content in the same order";
    EXPECT_FALSE(uninstallDeskwaveHooks(settings));
    EXPECT_EQ(settings.dump(), before.dump());
  }
}

// Starting from an empty object, events come out in the order UserPromptSubmit, PreToolUse,
// PostToolUse, Stop, PermissionRequest. Only the tool events get matcher "*", and only
// PermissionRequest carries a timeout, kPermissionHookTimeout, which is 130 here.
TEST(HookSettings, EntriesHaveTheShapeClaudeCodeReads) {
  auto settings = OrderedJson::object();
  installDeskwaveHooks(settings, kProgram);
  EXPECT_EQ(
      settings.dump(),
      R"({"hooks":{)"
      R"("UserPromptSubmit":[{"hooks":[{"type":"command","command":"/usr/local/bin/deskwave hook UserPromptSubmit"}]}],)"
      R"("PreToolUse":[{"matcher":"*","hooks":[{"type":"command","command":"/usr/local/bin/deskwave hook PreToolUse"}]}],)"
      R"("PostToolUse":[{"matcher":"*","hooks":[{"type":"command","command":"/usr/local/bin/deskwave hook PostToolUse"}]}],)"
      R"("Stop":[{"hooks":[{"type":"command","command":"/usr/local/bin/deskwave hook Stop"}]}],)"
      R"("PermissionRequest":[{"matcher":"*","hooks":[{"type":"command","command":"/usr/local/bin/deskwave hook PermissionRequest","timeout":130}]}]}})");
  // Claude Code must let the permission hook file its request, wait for the
  // phone, and send its last poll and the withdrawal.
  EXPECT_GT(Seconds(kPermissionHookTimeout), ClaudeHook::kDecisionWait + 3 * ClaudeHook::kRequestTimeout);
}

// An older deskwave command inside a group with the user's mine.sh is taken out of that group and
// a new group is appended, giving 2 groups. A group that held only an older entry, with timeout
// 60, is replaced rather than followed by a second. Uninstall then drops the now-empty
// PermissionRequest key but keeps the user's group.
TEST(HookSettings, AnEarlierDeskwaveEntryIsReplacedAndTheUsersHooksBesideItStay) {
  auto settings = parsed(
      R"({"hooks":{"PreToolUse":[{"matcher":"*","hooks":[{"type":"command","command":"/old/place/deskwave hook PreToolUse"},)"
      R"({"type":"command","command":"mine.sh"}]}],)"
      R"("PermissionRequest":[{"matcher":"*","hooks":[{"type":"command","command":"/usr/local/bin/deskwave hook PermissionRequest","timeout":60}]}]}})");
  ASSERT_TRUE(installDeskwaveHooks(settings, kProgram));
  const auto& pre = groups(settings, HookEvent::preToolUse);
  ASSERT_EQ(pre.size(), 2u);
  EXPECT_EQ(pre[0].dump(), R"({"matcher":"*","hooks":[{"type":"command","command":"mine.sh"}]})");
  EXPECT_EQ(pre[1]["hooks"][0]["command"], "/usr/local/bin/deskwave hook PreToolUse");
  const auto& permission = groups(settings, HookEvent::permissionRequest);
  ASSERT_EQ(permission.size(), 1u) << "the too short time-out is replaced, not doubled";
  EXPECT_EQ(permission[0]["hooks"][0]["timeout"], kPermissionHookTimeout);

  ASSERT_TRUE(uninstallDeskwaveHooks(settings));
  EXPECT_EQ(settings.dump(),
            R"({"hooks":{"PreToolUse":[{"matcher":"*","hooks":[{"type":"command","command":"mine.sh"}]}]}})");
}

// Uninstall goes by the command, not by the event key: the entry under SubagentStop is removed
// along with its emptied group and key. The already-empty Stop group, which it did not touch,
// stays.
TEST(HookSettings, UninstallRemovesDeskwaveEntriesUnderAnyEvent) {
  auto settings = parsed(
      R"({"hooks":{"SubagentStop":[{"hooks":[{"type":"command","command":"deskwave hook Stop"}]}],"Stop":[{"hooks":[]}]}})");
  ASSERT_TRUE(uninstallDeskwaveHooks(settings));
  EXPECT_EQ(settings.dump(), R"({"hooks":{"Stop":[{"hooks":[]}]}})") << "an empty group it did not empty stays";
}

// A top level that is not an object, hooks that are not an object, and event values that are not
// arrays all make install throw and leave the value unchanged. Uninstall returns false, and no
// event has a recognised command, not even the string that reads like one.
TEST(HookSettings, SettingsOfAnotherShapeAreRefusedUntouched) {
  for (const std::string text : {"[]", "\"x\"", R"({"hooks":[]})", R"({"hooks":{"Stop":{}}})",
                                 R"({"hooks":{"PreToolUse":"deskwave hook PreToolUse"}})"}) {
    SCOPED_TRACE(text);
    auto settings = parsed(text);
    EXPECT_THROW(installDeskwaveHooks(settings, kProgram), HookSettingsError);
    EXPECT_EQ(settings.dump(), parsed(text).dump());
    EXPECT_FALSE(uninstallDeskwaveHooks(settings));
    for (const auto& [event, command] : deskwaveHookCommands(settings)) EXPECT_FALSE(command);
  }
}

// Claude Code's settings file on disk, in a temporary home.
class HookSettingsFileTest : public ::testing::Test {
 protected:
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  TempHome home;
  fs::path file = claudeSettingsFile(home.path());
};

// A missing file loads as no text plus an empty object. Saving then creates the folder and the
// file, makes no backup, and leaves nothing else in the folder.
TEST_F(HookSettingsFileTest, AMissingFileIsCreatedWithItsFolderAndNoBackup) {
  auto settings = loadClaudeSettings(file);
  EXPECT_FALSE(settings.text);
  EXPECT_EQ(settings.value, OrderedJson::object());
  auto value = settings.value;
  installDeskwaveHooks(value, kProgram);
  saveClaudeSettings(settings, value);
  EXPECT_EQ(OrderedJson::parse(*readWholeFile(file)), value);
  EXPECT_FALSE(fs::exists(claudeSettingsBackup(file)));
  // directory_iterator yields full paths, so the single entry is compared with file itself.
  EXPECT_THAT(std::vector<fs::path>(fs::directory_iterator(file.parent_path()), {}), ElementsAre(file))
      << "no temporary file is left";
}

// The backup keeps the old bytes, whitespace and final newline included. Reloading gives back the
// saved value, and mode 0600 stays on the file.
TEST_F(HookSettingsFileTest, TheOldFileIsBackedUpAndItsPermissionsKept) {
  const std::string old = "{\n    \"model\": \"opus\"\n}\n";
  write(file, old);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  auto settings = loadClaudeSettings(file);
  auto value = settings.value;
  installDeskwaveHooks(value, kProgram);
  saveClaudeSettings(settings, value);
  EXPECT_EQ(readWholeFile(claudeSettingsBackup(file)), old);
  EXPECT_EQ(claudeSettingsBackup(file).filename(), "settings.json.deskwave-backup");
  EXPECT_EQ(loadClaudeSettings(file).value, value);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// The relative link from .claude/settings.json leads to dotfiles/claude.json. After saving,
// settings.json is still a link and the new value is in the file it points to.
TEST_F(HookSettingsFileTest, ALinkedSettingsFileIsWrittenThroughTheLink) {
  const auto real = home.path() / "dotfiles" / "claude.json";
  write(real, R"({"a":1})");
  fs::create_directories(file.parent_path());
  fs::create_symlink("../dotfiles/claude.json", file);
  auto settings = loadClaudeSettings(file);
  auto value = settings.value;
  installDeskwaveHooks(value, kProgram);
  saveClaudeSettings(settings, value);
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(OrderedJson::parse(*readWholeFile(real)), value);
}

// The names in a folder, sorted (to see that no temporary file is left).
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Masks off the file-type bits, so comparisons see only the permission bits.
fs::perms permissionsOf(const fs::path& file) { return fs::status(file).permissions() & fs::perms::all; }

// Installs the hooks into the settings in `file`, as `deskwave hooks install` does.
OrderedJson install(const fs::path& file) {
  auto settings = loadClaudeSettings(file);
  auto value = settings.value;
  installDeskwaveHooks(value, kProgram);
  saveClaudeSettings(settings, value);
  return value;
}

// Each link is created at the path the previous one names, resolved lexically. In "link to a
// link", settings.json points to dotfiles/current.json, which points to dotfiles/claude.json. In
// "link out of a linked folder", .claude itself points into dotfiles/claude, so "../shared.json"
// must land at dotfiles/shared.json, not next to .claude. A dangling link is written when its
// folder exists; a missing folder or a loop is refused.
TEST_F(HookSettingsFileTest, ALinkStaysAndTheFileAtItsEndIsWrittenOrItIsRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> links;  // settings.json's link, then those of the files it leads to
    std::string target;              // the file at the end, from the home folder
    bool targetExists;
    bool written;                     // else refused with nothing changed
    bool claudeFolderLinked = false;  // ~/.claude is itself a link to dotfiles/claude
  };
  const Case cases[] = {
      {"link to a file", {"../dotfiles/claude.json"}, "dotfiles/claude.json", true, true},
      {"link to a link to a file", {"../dotfiles/current.json", "claude.json"}, "dotfiles/claude.json", true, true},
      {"dangling link", {"../dotfiles/claude.json"}, "dotfiles/claude.json", false, true},
      {"dangling absolute link", {"@/dotfiles/claude.json"}, "dotfiles/claude.json", false, true},
      {"dangling link into a missing folder", {"../nowhere/claude.json"}, "nowhere/claude.json", false, false},
      {"link that loops", {"settings.json"}, ".claude/settings.json", false, false},
      {"link out of a linked folder", {"../shared.json"}, "dotfiles/shared.json", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = home.path() / c.name;
    const auto settingsFile = claudeSettingsFile(root);
    fs::create_directories(root / "dotfiles" / "claude");
    if (c.claudeFolderLinked) fs::create_directory_symlink("dotfiles/claude", settingsFile.parent_path());
    else fs::create_directories(settingsFile.parent_path());
    auto link = settingsFile;
    std::vector<std::string> linkTexts;
    for (std::string text : c.links) {
      // "@/" marks an absolute link: the rest is joined to this case's root.
      if (text.front() == '@') text = (root / text.substr(2)).string();
      fs::create_symlink(text, link);
      linkTexts.push_back(text);
      link = (link.parent_path() / text).lexically_normal();
    }
    const auto target = root / c.target;
    const std::string old = R"({"a":1})";
    if (c.targetExists) {
      write(target, old);
      fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }

    if (c.written) {
      const auto value = install(settingsFile);
      // value_or("null") turns a missing target into a failed comparison instead of a bad
      // dereference.
      EXPECT_EQ(OrderedJson::parse(readWholeFile(target).value_or("null")), value);
      if (c.targetExists) {
        EXPECT_EQ(readWholeFile(claudeSettingsBackup(settingsFile)), old);
        EXPECT_EQ(permissionsOf(target), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
      } else {
        EXPECT_FALSE(fs::exists(claudeSettingsBackup(settingsFile)));
      }
    } else {
      EXPECT_THROW(install(settingsFile), HookSettingsError);
      std::error_code ec;
      // The error_code overload lets a looping link give false instead of throwing.
      EXPECT_FALSE(fs::is_regular_file(target, ec)) << "nothing was created";
    }
    EXPECT_TRUE(fs::is_symlink(settingsFile)) << "the link is never replaced by a file";
    EXPECT_EQ(fs::read_symlink(settingsFile).string(), linkTexts.front());
    // A name containing ".new-" would be a temporary file left over from saving.
    for (const auto& folder : {settingsFile.parent_path(), root / "dotfiles"})
      for (const auto& name : namesIn(folder)) EXPECT_THAT(name, Not(HasSubstr(".new-"))) << "left behind";
  }
}

// Writable files (0600, or 0640 behind a link) are saved with their mode kept, and the new backup
// takes the file's mode even over an earlier 0644 backup. Read-only files (0444, 0400) are refused
// with HookSettingsRefused naming the real file, not the link. The file, its mode and any earlier
// backup stay unchanged.
TEST_F(HookSettingsFileTest, ReadOnlySettingsAreRefusedAndTheBackupKeepsTheFilesPermissions) {
  using fs::perms;
  constexpr auto rw = perms::owner_read | perms::owner_write;
  struct Case {
    const char* name;
    perms mode;
    std::optional<perms> earlierBackup;  // a backup already there, with these permissions
    bool viaLink;
    bool refused;
  };
  const Case cases[] = {
      {"0600 file", rw, std::nullopt, false, false},
      {"0600 file, earlier 0644 backup", rw, rw | perms::group_read | perms::others_read, false, false},
      {"0640 file behind a link", rw | perms::group_read, std::nullopt, true, false},
      {"0444 file", perms::owner_read | perms::group_read | perms::others_read, std::nullopt, false, true},
      {"0400 file, earlier backup", perms::owner_read, rw, false, true},
      {"0444 file behind a link", perms::owner_read | perms::group_read | perms::others_read, std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto settingsFile = claudeSettingsFile(home.path() / c.name);
    const auto real = c.viaLink ? settingsFile.parent_path() / "real.json" : settingsFile;
    const std::string old = R"({"model":"opus"})";
    write(real, old);
    fs::permissions(real, c.mode);
    if (c.viaLink) fs::create_symlink("real.json", settingsFile);
    const auto backup = claudeSettingsBackup(settingsFile);
    const std::string earlier = R"({"earlier":true})";
    if (c.earlierBackup) {
      write(backup, earlier);
      fs::permissions(backup, *c.earlierBackup);
    }

    if (c.refused) {
      try {
        install(settingsFile);
        // Only a missing throw is caught here; any other exception type escapes and fails the
        // test.
        ADD_FAILURE() << "a read-only file was rewritten";
      } catch (const HookSettingsRefused& e) {
        EXPECT_THAT(e.what(), HasSubstr("read-only"));
        EXPECT_THAT(e.what(), HasSubstr(real.string()));
      }
      EXPECT_EQ(readWholeFile(real), old);
      EXPECT_EQ(permissionsOf(real), c.mode);
      // A backup that was missing must still be missing.
      EXPECT_EQ(readWholeFile(backup), c.earlierBackup ? std::optional<std::string>(earlier) : std::nullopt);
    } else {
      const auto value = install(settingsFile);
      EXPECT_EQ(OrderedJson::parse(*readWholeFile(real)), value);
      EXPECT_EQ(permissionsOf(real), c.mode);
      EXPECT_EQ(readWholeFile(backup), old);
      EXPECT_EQ(permissionsOf(backup), c.mode) << "the backup is no more readable than the file";
    }
    EXPECT_EQ(fs::is_symlink(settingsFile), c.viaLink);
  }
}

// Lets this process write no file beyond `bytes`, as a full disk would: a
// write past it fails (EFBIG; the signal that comes with it is ignored).
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored before the soft limit is lowered, so a write past the limit returns an
  // error instead of ending the process. The hard limit is left as it was, so the destructor can
  // raise the soft limit back.
  explicit FileSizeLimit(rlim_t bytes) {
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  // Restores the limit first, then the signal handler.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  // Not copyable, so the old limit and handler are restored only once.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = nullptr;
};

// Case one: a 300-byte limit is smaller than the old settings, so the backup cannot be written and
// keeps its earlier text. Case two: the backup fits but the longer settings do not, so the backup
// now holds the old settings. Either way the settings file stays as it was, and the error says so.
TEST_F(HookSettingsFileTest, AFullDiskLeavesTheSettingsAndEveryBackupWhole) {
  // 600 bytes of settings; the hooks add more than 1000.
  const std::string old = R"({"model":"opus","notes":")" + std::string(570, 'x') + "\"}";
  const std::string earlier = R"({"earlier":"backup"})";
  struct Case {
    const char* name;
    rlim_t limit;
    std::string backupAfter;  // what the backup holds after the failed install
  };
  const Case cases[] = {
      {"no room for the backup", 300, earlier},
      {"room for the backup, not for the new settings", old.size() + 100, old},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto settingsFile = claudeSettingsFile(home.path() / c.name);
    write(settingsFile, old);
    write(claudeSettingsBackup(settingsFile), earlier);
    auto settings = loadClaudeSettings(settingsFile);
    auto value = settings.value;
    installDeskwaveHooks(value, kProgram);
    {
      // The inner block lifts the limit again before the checks and before the next case writes
      // its files.
      FileSizeLimit full(c.limit);
      try {
        saveClaudeSettings(settings, value);
        ADD_FAILURE() << "reported success";
      } catch (const HookSettingsError& e) {
        EXPECT_THAT(e.what(), HasSubstr("left as they are"));
      }
    }
    EXPECT_EQ(readWholeFile(settingsFile), old);
    EXPECT_EQ(readWholeFile(claudeSettingsBackup(settingsFile)), c.backupAfter);
    EXPECT_THAT(namesIn(settingsFile.parent_path()), ElementsAre("settings.json", "settings.json.deskwave-backup"))
        << "no temporary file is left";
  }
}

// A truncated object, trailing text and a comment line are each refused as not valid JSON. Each
// write replaces the previous text.
TEST_F(HookSettingsFileTest, AFileThatIsNotJsonIsRefused) {
  for (const std::string text : {"{ \"model\": ", "{\"a\":1} trailing", "// comment\n{}"}) {
    write(file, text);
    try {
      loadClaudeSettings(file);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const HookSettingsError& e) {
      EXPECT_THAT(e.what(), HasSubstr("not valid JSON"));
    }
  }
  write(file, " \n");
  // A file holding only whitespace counts as empty settings, not as broken JSON.
  EXPECT_EQ(loadClaudeSettings(file).value, OrderedJson::object()) << "a blank file holds no settings";
}

}  // namespace
}  // namespace deskwave::testing
