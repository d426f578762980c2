/*
 * Tests the file-backed secret store and the fallback chosen by openSecretStore when no keyring
 * answers. A fixture builds a FileSecretStore over the secrets file inside a temporary home and
 * captures every log line in a vector, so tests can count messages exactly. Second instances over
 * the same path show that values live on disk as a flat JSON object rather than only in memory.
 * ScopedEnv sets and later restores environment variables, so the bus lookup sees controlled
 * values and the process environment is left as it was.
 */
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/secrets/file_secret_store.h"
#include "platform/secrets/libsecret_store.h"
#include "platform/secrets/open_secret_store.h"
#include "support/temp_home.h"

namespace deskwave::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Only the permission bits are returned; 0xFFFF stands for a file that cannot be stat'ed, a value
// no 0777 mask can produce, so a missing file fails any mode check.
unsigned modeOf(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 0777;
}

std::string readText(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Parent folders are created first so a test can plant content before the store has made its
// folder; chmod afterwards fixes the exact mode whatever the umask is.
void writeText(const fs::path& file, const std::string& text, unsigned mode) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
  ::chmod(file.c_str(), mode);
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  // The previous value is copied before the change; a null value unsets the variable, which lets a
  // test run as if it were never set.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // Restores exactly the earlier state: the saved value if there was one, otherwise the variable
  // is removed again.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; every caller here passes a
  // string literal.
  const char* name_;
  std::optional<std::string> old_;
};

// Members initialise in declaration order: home, then file from home's config folder, then logged,
// then log capturing this, then store using both; moving store above them would build it from
// uninitialised members.
struct FileSecretStoreTest : ::testing::Test {
  TempHome home;
  fs::path file = secretsFile(home.paths().configDir);
  std::vector<std::string> logged;
  FileSecretStore::Log log = [this](const std::string& line) { logged.push_back(line); };
  FileSecretStore store{file, log};

  // Lists bare file names in the secrets folder, so a leftover temporary file from a write shows
  // up as a second entry.
  std::vector<fs::path> folderEntries() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(file.parent_path())) out.push_back(e.path().filename());
    return out;
  }
};

TEST_F(FileSecretStoreTest, KeepsValuesAcrossInstancesAndRemovesThem) {
  EXPECT_EQ(file, home.path() / ".config/deskwave/secrets.json");
  EXPECT_EQ(store.get("idToken"), std::nullopt);
  EXPECT_FALSE(fs::exists(file)) << "reading creates nothing";

  // set takes the value first and the key second, so "eyJ.first" is stored under "idToken".
  store.set("eyJ.first", "idToken");
  store.set("refresh-ü-✓", "refreshToken");
  store.set("eyJ.second", "idToken");
  EXPECT_EQ(store.get("idToken"), "eyJ.second");

  // Built without a log, this instance can only know the values by reading the file the first
  // store wrote.
  FileSecretStore again(file);
  EXPECT_EQ(again.get("idToken"), "eyJ.second");
  EXPECT_EQ(again.get("refreshToken"), "refresh-ü-✓");
  EXPECT_EQ(nlohmann::json::parse(readText(file)),
            (nlohmann::json{{"idToken", "eyJ.second"}, {"refreshToken", "refresh-ü-✓"}}));

  again.remove("idToken");
  again.remove("never stored");
  // The first store sees a removal made through the second instance, so it reads the file rather
  // than relying on what it cached.
  EXPECT_EQ(store.get("idToken"), std::nullopt);
  EXPECT_EQ(store.get("refreshToken"), "refresh-ü-✓");
  EXPECT_THAT(folderEntries(), ElementsAre("secrets.json")) << "no temporary file is left behind";
  EXPECT_THAT(logged, IsEmpty());
}

TEST_F(FileSecretStoreTest, FileIsCreatedAndKeptReadableByItsOwnerOnly) {
  ::umask(022);
  store.set("one", "a");
  EXPECT_EQ(modeOf(file), 0600u);
  store.set("two", "b");
  EXPECT_EQ(modeOf(file), 0600u);

  ::chmod(file.c_str(), 0644);
  // The value "one" was stored under key "a" by the first set call above.
  EXPECT_EQ(store.get("a"), "one");
  EXPECT_EQ(modeOf(file), 0600u) << "a file found readable by others is tightened when read";
  ::chmod(file.c_str(), 0664);
  EXPECT_EQ(store.get("a"), "one");
  EXPECT_EQ(modeOf(file), 0600u);
  // Two separate tightenings produce a single message, so the warning is limited to once per
  // store.
  EXPECT_THAT(logged, SizeIs(1)) << "tightening is logged once";
  EXPECT_THAT(logged, ElementsAre(HasSubstr("readable by others")));
}

TEST_F(FileSecretStoreTest, CorruptFileReadsAsEmptyAndIsReplacedOnTheNextChange) {
  const std::vector<std::string> corrupt = {"", "{\"idToken\": \"tru", "[\"eyJ\"]", "{\"idToken\": 42}",
                                            "\"just text\""};
  for (const auto& text : corrupt) {
    SCOPED_TRACE(text);
    logged.clear();
    // A fresh store for each case resets the once-only corrupt warning, so each text must log it
    // again.
    FileSecretStore fresh(file, log);
    writeText(file, text, 0600);
    EXPECT_EQ(fresh.get("idToken"), std::nullopt);
    EXPECT_EQ(fresh.get("idToken"), std::nullopt);
    EXPECT_THAT(logged, ElementsAre(HasSubstr("corrupt"))) << "logged once";

    fresh.set("eyJ.new", "refreshToken");
    EXPECT_EQ(nlohmann::json::parse(readText(file)), (nlohmann::json{{"refreshToken", "eyJ.new"}}));
    EXPECT_EQ(modeOf(file), 0600u);

    // The file is corrupted again before removing, so remove also starts from unreadable content
    // and must still write a valid object.
    writeText(file, text, 0600);
    fresh.remove("idToken");
    EXPECT_EQ(nlohmann::json::parse(readText(file)), nlohmann::json::object())
        << "removing from a corrupt file leaves a valid, empty one";
  }
}

TEST_F(FileSecretStoreTest, AFolderThatCannotBeWrittenIsLoggedOnce) {
  // A regular file sits where the folder must be, so creating the folder and writing the secrets
  // file both fail.
  writeText(home.path() / "blocked", "a file where the folder should be", 0600);
  FileSecretStore blocked(home.path() / "blocked" / "secrets.json", log);
  blocked.set("eyJ", "idToken");
  blocked.set("eyJ", "idToken");
  // After the failed writes the value is not served from memory either.
  EXPECT_EQ(blocked.get("idToken"), std::nullopt);
  EXPECT_THAT(logged, ElementsAre(StartsWith("Secrets: cannot write")));
}

TEST(OpenSecretStoreTest, FallsBackToTheFileWhenNoKeyringAnswers) {
  TempHome home;
  const auto file = secretsFile(home.paths().configDir);
  const auto runtimeDir = home.path() / "run";
  fs::create_directories(runtimeDir);
  // The address names a socket path that does not exist, so connecting fails, unlike the case with
  // no address at all.
  const std::string nowhere = "unix:path=" + (home.path() / "no-bus").string();
  struct Case {
    const char* what;
    const char* busAddress;
    const char* expectedWhy;
  };
  const std::vector<Case> cases = {
      {"a bus address pointing to nothing", nowhere.c_str(), "no session bus: "},
      {"no bus configured at all", nullptr, "no session bus"},
  };
  // The runtime folder points at an empty directory and DISPLAY is unset, so the outcome does not
  // depend on the session the tests run in.
  ScopedEnv runtime("XDG_RUNTIME_DIR", runtimeDir.c_str());
  ScopedEnv display("DISPLAY", nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", c.busAddress);
    std::vector<std::string> logged;
    auto store =
        openSecretStore([&](const std::string& line) { logged.push_back(line); }, file, std::chrono::milliseconds(500));
    // dynamic_cast yields null for any store type other than the file store, which the next
    // assertion rejects.
    auto* fileStore = dynamic_cast<FileSecretStore*>(store.get());
    ASSERT_NE(fileStore, nullptr);
    EXPECT_EQ(fileStore->file(), file);
    ASSERT_THAT(logged, SizeIs(1));
    EXPECT_THAT(logged[0], StartsWith("Secrets: kept in " + file.string() + " (no keyring answered: " + c.expectedWhy));
    store->set("eyJ", "idToken");
    EXPECT_EQ(store->get("idToken"), "eyJ");
  }
}

}  // namespace
}  // namespace deskwave::testing
