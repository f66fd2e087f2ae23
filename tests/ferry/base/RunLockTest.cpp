/*
 * Checks that one RunLock at a time can hold a root directory and that symbolic links cannot lead
 * its lock file elsewhere. The lock lasts as long as the object, so the tests control it through
 * scopes and compare error texts from further attempts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ferry/base/RunLock.h"
#include "support/GameFixtures.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

TEST(RunLock, SecondRunIsRefusedUntilTheFirstLetsGo) {
    ScopedTempDir root;
    // Held by pointer so that the lock can be released in the middle of the test. Both attempts
    // come from one process, so the refusal must work between objects too.
    auto first = std::make_unique<Ferry::RunLock>(root.path());
    EXPECT_EQ(ErrorOf([&] { Ferry::RunLock second(root.path()); }),
              "Another update is running in " + root.path() + ": wait until it has finished, then start again");
    first.reset();
    EXPECT_EQ(ErrorOf([&] { Ferry::RunLock third(root.path()); }), "<no error>");
}

TEST(RunLock, StateDirectoryLinkedOutsideIsRefused) {
    ScopedTempDir root, outside;
    std::filesystem::create_directory_symlink(outside.path(), root / ".ferry");
    EXPECT_EQ(ErrorOf([&] { Ferry::RunLock lock(root.path()); }),
              "Refusing to write " + root.path() + "/.ferry/lock: its directory resolves to " +
                  std::filesystem::canonical(outside.path()).string() + ", outside " + root.path());
    // The refusal must come before anything is created through the link.
    EXPECT_TRUE(ListFilesBelow(outside.path()).empty());
}

// No run locks a link, so one under the lock's name is replaced, never followed.
TEST(RunLock, LinkUnderTheLockNameIsReplaced) {
    ScopedTempDir root, outside;
    WriteFile(outside / "victim", "the player's own file");
    std::filesystem::create_directories(root / ".ferry");
    std::filesystem::create_symlink(outside / "victim", root / ".ferry/lock");
    {
        Ferry::RunLock lock(root.path());
        EXPECT_FALSE(std::filesystem::is_symlink(root / ".ferry/lock"));
        // The file that replaced the link must really be locked, so a second run is still turned
        // away.
        EXPECT_EQ(ErrorOf([&] { Ferry::RunLock second(root.path()); }),
                  "Another update is running in " + root.path() + ": wait until it has finished, then start again");
    }
    EXPECT_EQ(ReadFile(outside / "victim"), "the player's own file");
    EXPECT_EQ(ListFilesBelow(outside.path()), std::vector<std::string>{"victim"});
}

}  // namespace
