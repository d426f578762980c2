#include "platform/instance/instance_lock.h"

#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/temp_home.h"

namespace deskwave::testing {
namespace {

using Outcome = InstanceLock::Outcome;

std::string contents(const std::filesystem::path& file) {
  std::ostringstream text;
  text << std::ifstream(file).rdbuf();
  return text.str();
}

class InstanceLockTest : public ::testing::Test {
 protected:
  TempHome home;
  std::filesystem::path file = home.paths().instanceLockFile();
};

TEST_F(InstanceLockTest, OneHolderAtATimeWhoIsNamedToTheNextAndReleasesOnClose) {
  auto first = InstanceLock::acquire(file);
  ASSERT_EQ(first.outcome, Outcome::acquired) << first.error;
  ASSERT_TRUE(first.lock);
  EXPECT_EQ(contents(file), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(std::filesystem::status(file.parent_path()).permissions(), std::filesystem::perms::owner_all);

  // Each attempt opens the file anew, so even this process is refused while it holds the lock.
  auto second = InstanceLock::acquire(file);
  EXPECT_EQ(second.outcome, Outcome::held);
  EXPECT_FALSE(second.lock);
  EXPECT_EQ(second.holder, ::getpid());

  first.lock.reset();
  auto third = InstanceLock::acquire(file);
  EXPECT_EQ(third.outcome, Outcome::acquired) << third.error;
}

// The lock goes with its process, however that ends: no lock is left behind by a crash.
TEST_F(InstanceLockTest, AProcessKilledWhileHoldingItLeavesNoLockBehind) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::close(ready[0]);
    auto held = InstanceLock::acquire(file);
    const char outcome = held.outcome == Outcome::acquired ? 'y' : 'n';
    (void)::write(ready[1], &outcome, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char outcome = 0;
  ASSERT_EQ(::read(ready[0], &outcome, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(outcome, 'y');

  auto whileHeld = InstanceLock::acquire(file);
  EXPECT_EQ(whileHeld.outcome, Outcome::held);
  EXPECT_EQ(whileHeld.holder, child);

  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto after = InstanceLock::acquire(file);
  EXPECT_EQ(after.outcome, Outcome::acquired) << after.error;
  EXPECT_EQ(contents(file), std::to_string(::getpid()) + "\n") << "the new holder's id replaces the old one";
}

TEST_F(InstanceLockTest, AnUnusableFileIsAFailureThatSaysWhy) {
  // The configuration "folder" is a file: nothing can be created in it.
  std::ofstream(home.path() / "not-a-folder") << "x";
  auto attempt = InstanceLock::acquire(home.path() / "not-a-folder" / "instance.lock");
  EXPECT_EQ(attempt.outcome, Outcome::failed);
  EXPECT_FALSE(attempt.lock);
  EXPECT_THAT(attempt.error, ::testing::HasSubstr("not-a-folder/instance.lock"));
}

// Another process's lock with an id not yet written, or garbage in the file:
// the refusal names no process.
TEST_F(InstanceLockTest, AHolderWithoutAReadableIdIsNotNamed) {
  for (const char* text : {"", "12ab\n", "-5\n"}) {
    SCOPED_TRACE(text);
    auto held = InstanceLock::acquire(file);
    ASSERT_EQ(held.outcome, Outcome::acquired);
    std::ofstream(file, std::ios::trunc) << text;
    auto refused = InstanceLock::acquire(file);
    EXPECT_EQ(refused.outcome, Outcome::held);
    EXPECT_EQ(refused.holder, std::nullopt);
  }
}

}  // namespace
}  // namespace deskwave::testing
