/*
 * Shows that a RunLock lets one run at a time work in a root folder, and what it does with things
 * already present under .ferry/lock. The constructor takes the lock or throws; the destructor
 * releases it and removes the lock file, and .ferry too if that leaves it empty. A second RunLock
 * in the same process is refused just like another run, so these tests need no child process. Each
 * works in temporary folders and reads the constructor's failure through ErrorOf.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>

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
    // Held by pointer so that reset() can release the lock midway while the root folder stays.
    auto first = std::make_unique<Ferry::RunLock>(root.path());
    EXPECT_EQ(ErrorOf([&] { Ferry::RunLock second(root.path()); }),
              "Another update is running in " + root.path() + ": wait until it has finished, then start again");
    first.reset();
    EXPECT_EQ(ErrorOf([&] { Ferry::RunLock third(root.path()); }), "<no error>");
}

// Whichever run made it, an empty .ferry goes with the lock; one that holds a run's state stays.
TEST(RunLock, EmptyStateDirectoryGoesWithTheLockWhoeverMadeIt) {
    struct Case {
        const char* label;
        bool existedBefore;
        const char* stateFile;  // left in .ferry, or null
    };
    for (const Case& c : {Case{"made by this run", false, nullptr}, Case{"left empty by another run", true, nullptr},
                          Case{"holding the installer's state", true, "lastinstall.ini"},
                          Case{"holding kept downloads", true, "downloads/0_a.pk4.kept"}}) {
        SCOPED_TRACE(c.label);
        ScopedTempDir root;
        if (c.existedBefore)
            std::filesystem::create_directories(root / ".ferry");
        if (c.stateFile) {
            // The state file may lie deeper than .ferry: downloads/0_a.pk4.kept needs
            // .ferry/downloads first, whereas lastinstall.ini needs only .ferry.
            std::filesystem::create_directories(
                std::filesystem::path(root / (std::string(".ferry/") + c.stateFile)).parent_path());
            WriteFile(root / (std::string(".ferry/") + c.stateFile), "state");
        }
        {
            // The inner scope ends the lock, so the checks after it see what the destructor left
            // behind.
            Ferry::RunLock lock(root.path());
            EXPECT_TRUE(std::filesystem::exists(root / ".ferry/lock"));
        }
        EXPECT_FALSE(std::filesystem::exists(root / ".ferry/lock"));
        EXPECT_EQ(std::filesystem::exists(root / ".ferry"), c.stateFile != nullptr);
    }
}

TEST(RunLock, StateDirectoryLinkedOutsideIsRefused) {
    ScopedTempDir root, outside;
    std::filesystem::create_directory_symlink(outside.path(), root / ".ferry");
    // The message gives the link's target in canonical form, so the expected text must resolve the
    // temporary folder as well, in case that is itself reached through a link.
    EXPECT_EQ(ErrorOf([&] { Ferry::RunLock lock(root.path()); }),
              "Refusing to write " + root.path() + "/.ferry/lock: its directory resolves to " +
                  std::filesystem::canonical(outside.path()).string() + ", outside " + root.path());
    // The refusal comes before any lock file is created on the far side of the link.
    EXPECT_TRUE(ListFilesBelow(outside.path()).empty());
}

// No run locks anything but a regular file, so a link, a FIFO or a socket under the lock's name
// is replaced by a lock file of its own, never followed or opened.
TEST(RunLock, SpecialFileUnderTheLockNameIsReplaced) {
    struct Case {
        const char* name;
        std::function<void(const std::string& lock, const std::string& outside)> make;
    };
    // Each maker puts one kind of entry at the lock's path. The dangling link points at a name
    // that does not exist, so creating a file through it would leave "made" in the outside folder.
    // Opening a FIFO can block until its other end is opened, so following that entry could hang a
    // run.
    const Case cases[] = {
        {"link to a file",
         [](const std::string& lock, const std::string& outside) {
             std::filesystem::create_symlink(outside + "/victim", lock);
         }},
        {"dangling link", [](const std::string& lock,
                             const std::string& outside) { std::filesystem::create_symlink(outside + "/made", lock); }},
        {"link to a folder",
         [](const std::string& lock, const std::string& outside) {
             std::filesystem::create_directory_symlink(outside, lock);
         }},
        {"FIFO", [](const std::string& lock, const std::string&) { ASSERT_EQ(mkfifo(lock.c_str(), 0644), 0); }},
        {"socket",
         [](const std::string& lock, const std::string&) {
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // sun_path is a small fixed array, and strcpy also writes the terminating zero, hence
             // strictly less.
             ASSERT_LT(lock.size(), sizeof(address.sun_path));
             strcpy(address.sun_path, lock.c_str());
             ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
             // Closing the descriptor does not remove the socket's entry on disk, so the lock's
             // name is still taken.
             close(fd);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir root, outside;
        WriteFile(outside / "victim", "the player's own file");
        std::filesystem::create_directories(root / ".ferry");
        c.make(root / ".ferry/lock", outside.path());
        {
            Ferry::RunLock lock(root.path());
            // symlink_status looks at the entry itself. Following it would find the regular file
            // "victim" and pass even if the link were still there.
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(root / ".ferry/lock")));
            // The replacement must work as a lock, not merely exist.
            EXPECT_EQ(ErrorOf([&] { Ferry::RunLock second(root.path()); }),
                      "Another update is running in " + root.path() + ": wait until it has finished, then start again");
        }
        // Again without following: a dangling link left behind would otherwise count as absent.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root / ".ferry/lock")));
        EXPECT_EQ(ReadFile(outside / "victim"), "the player's own file");
        // The list catches a file created through a link, and the content check before it catches
        // a write into the existing one.
        EXPECT_EQ(ListFilesBelow(outside.path()), std::vector<std::string>{"victim"});
    }
}

// A folder under the lock's name is the player's: it stays, and the run says why it cannot lock.
TEST(RunLock, FolderUnderTheLockNameIsRefused) {
    ScopedTempDir root;
    std::filesystem::create_directories(root / ".ferry/lock");
    WriteFile(root / ".ferry/lock/kept.txt", "kept");
    // rfind with position 0 can match only at the start, so 0 means the error begins with this
    // text. Whatever reason follows is left open.
    EXPECT_EQ(ErrorOf([&] {
                  Ferry::RunLock lock(root.path());
              }).rfind("Failed to open file \"" + root.path() + "/.ferry/lock\"", 0),
              0u);
    EXPECT_EQ(ReadFile(root / ".ferry/lock/kept.txt"), "kept");
}

}  // namespace
