// The unattended installer in an install directory that someone else is using or has arranged:
// special files under archive names, and a second installer started there at the same time.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/GameFixtures.h"
#include "support/OfficialServer.h"
#include "support/TestSupport.h"
#include "support/UnattendedInstaller.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Well within the time a whole install takes here; a run still going then is waiting on something.
constexpr int RUN_SECONDS = 120;

class InstallDirLoopback : public ::testing::Test {
protected:
    std::string Installed() const { return ListGameContents(game.path()); }
    static std::string Expected(const char* version) {
        return ExpectedGameContents(FindPublishedVersion(version).game);
    }
    static std::string ArchiveOf(const char* version, size_t index) {
        return FindPublishedVersion(version).game.at(index).rel;
    }

    OfficialServer server{OfficialServer::ForLoopbackInstaller(GLR_TEST_SERVER_PORT)};
    ScopedTempDir game;
};

// A FIFO under an archive's name is no archive: it is never opened, so the run cannot hang on it,
// and the update ends as if the name were free.
TEST_F(InstallDirLoopback, FifoUnderAnArchiveNameIsNeverWaitedOn) {
    struct Case {
        const char* name;
        std::string fifo;  // relative to the install directory
    };
    const Case cases[] = {
        {"PlayersOwnArchive", "mods/fifo.pk4"},
        {"ArchiveOfTheInstalledVersion", ArchiveOf("1.1", 0)},
        {"ArchiveOfTheTargetVersion", ArchiveOf("1.2-beta", 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& rel : ListFilesBelow(game.path())) fs::remove(game / rel);
        UnattendedInstaller installer(GLR_LOOPBACK_INSTALLER_PATH, game.path());
        ASSERT_EQ(installer.Run("--version 1.1"), 0) << installer.Output();
        const std::string fifo = game / c.fifo;
        fs::create_directories(fs::path(fifo).parent_path());
        fs::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        installer.RemoveLogs();

        const int code = installer.Run("--version 1.2-beta", "", "", RUN_SECONDS);
        const std::string log = installer.Log();
        ASSERT_NE(code, 124) << "blocked:\n" << log;
        EXPECT_EQ(log.find("Assertion"), std::string::npos) << log;
        // The player's archives are none of the installer's business; its own are named.
        if (c.fifo.rfind("mods/", 0) != 0) {
            EXPECT_NE(log.find("Skipping " + c.fifo + ": not a regular file"), std::string::npos) << log;
        }
        struct stat info;
        ASSERT_EQ(lstat(fifo.c_str(), &info) == 0 && S_ISFIFO(info.st_mode), c.fifo.rfind("mods/", 0) == 0)
            << "only the player's FIFO stays";
        if (fs::is_fifo(fifo))
            fs::remove(fifo);
        EXPECT_EQ(code, 0) << ShownError(log);
        EXPECT_EQ(Installed(), Expected("1.2-beta"));
        EXPECT_EQ(ReservedLeftovers(game.path()), std::vector<std::string>());
    }
}

// A link the player left under a name the installer keeps its state or temporaries in is replaced
// or refused, never written through: the file outside keeps its bytes and nothing appears beside
// it. A folder linked outside is refused by name; one linked inside is used. A FIFO there is
// removed, never opened.
TEST_F(InstallDirLoopback, LinksUnderOwnNamesAreNeverFollowed) {
    enum class Link { File, Dangling, DirOutside, DirInside, Fifo };
    struct Case {
        const char* own;  // relative to the install directory
        Link link;
    };
    const Case cases[] = {
        {".ferry/lock", Link::File},
        {".ferry/lock", Link::Fifo},
        {"glr_installer.ini.__temp__", Link::File},
        {"glr_installer.ini.__temp__", Link::Dangling},
        {"glr_installer.ini.__temp__", Link::Fifo},
        {"GLR_icon.ico.__unpacking__", Link::File},
        {"GLR_icon.ico.__unpacking__", Link::Fifo},
        {".ferry/lastinstall.ini", Link::File},
        {".ferry/lastscan.ini", Link::File},
        {".ferry/release.ini", Link::Dangling},
        {".ferry/lastinstall.ini.__temp__", Link::Dangling},
        {".ferry/mani/0.iniz", Link::File},
        {".ferry/mani/0.iniz.tmp", Link::File},
        {".ferry/mani/1.iniz.tmp", Link::Dangling},
        {".ferry/downloads/0_glr_pak000.pk4.part", Link::Dangling},
        {"manifest.iniz.__temp__", Link::Dangling},
        {"GLR_icon.ico", Link::File},
        {".ferry", Link::DirOutside},
        {".ferry/mani", Link::DirOutside},
        {".ferry/downloads", Link::DirOutside},
        {".ferry/mani", Link::DirInside},
        {".ferry/downloads", Link::DirInside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.own) + " " + std::to_string(int(c.link)));
        ScopedTempDir dir, outside;
        WriteFile(outside / "victim", "the player's own file");
        const std::string link = dir / c.own;
        fs::create_directories(fs::path(link).parent_path());
        switch (c.link) {
        case Link::File:
            fs::create_symlink(outside / "victim", link);
            break;
        case Link::Dangling:
            fs::create_symlink(outside / "created", link);
            break;
        case Link::DirOutside:
            fs::create_directory_symlink(outside.path(), link);
            break;
        case Link::DirInside:
            fs::create_directories(dir / "elsewhere");
            fs::create_directory_symlink(dir / "elsewhere", link);
            break;
        case Link::Fifo:
            ASSERT_EQ(mkfifo(link.c_str(), 0644), 0);
            break;
        }
        UnattendedInstaller installer(GLR_LOOPBACK_INSTALLER_PATH, dir.path());
        const int code = installer.Run("--version 1.1", "", "", RUN_SECONDS);
        const std::string log = installer.Log();
        if (c.link == Link::DirOutside) {
            EXPECT_EQ(code, 3) << log;
            EXPECT_NE(ShownError(log).find(", outside " + fs::canonical(dir.path()).string()), std::string::npos)
                << ShownError(log);
        } else {
            EXPECT_EQ(code, 0) << ShownError(log) << "\n" << installer.Output();
            EXPECT_EQ(ListGameContents(dir.path()), Expected("1.1"));
        }
        EXPECT_EQ(ReadFile(outside / "victim"), "the player's own file");
        std::vector<std::string> outsideEntries;
        for (const auto& entry : fs::recursive_directory_iterator(outside.path()))
            outsideEntries.push_back(entry.path().filename().string());
        EXPECT_EQ(outsideEntries, std::vector<std::string>{"victim"});
    }
}

// Two installers started at once in one directory: one takes the directory, the other stops with
// the lock's message or finds the work done; never an internal error, and the version installed.
TEST_F(InstallDirLoopback, TwoInstallersStartedAtOnce) {
    const std::string lockMessage =
        "Another update is running in " + fs::canonical(game.path()).string() + ": wait until it has finished";
    int refused = 0;
    for (int trial = 0; trial < 10; trial++) {
        const char* version = trial % 2 == 0 ? "1.1" : "1.2-beta";
        SCOPED_TRACE("trial " + std::to_string(trial) + ": " + version);
        UnattendedInstaller first(GLR_LOOPBACK_INSTALLER_PATH, game.path());
        UnattendedInstaller second(GLR_LOOPBACK_INSTALLER_PATH, game.path());
        first.RemoveLogs();
        int codes[2] = {-1, -1};
        std::thread other([&] { codes[1] = second.Run(std::string("--version ") + version, "", "", RUN_SECONDS); });
        codes[0] = first.Run(std::string("--version ") + version, "", "", RUN_SECONDS);
        other.join();

        const std::string log = first.Log();  // both runs' logs: they share the directory
        for (const char* fault : {"Assertion", "internal error", "Internal error"})
            EXPECT_EQ(log.find(fault), std::string::npos) << fault << " in:\n" << log;
        EXPECT_TRUE(codes[0] == 0 || codes[1] == 0) << log;
        for (int code : codes) {
            EXPECT_TRUE(code == 0 || code == 3) << code << ":\n" << log;
            if (code == 3) {
                refused++;
                EXPECT_NE(log.find(lockMessage), std::string::npos) << log;
            }
        }
        EXPECT_EQ(Installed(), Expected(version));
        EXPECT_EQ(ReservedLeftovers(game.path()), std::vector<std::string>());
    }
    std::cout << refused << " of 20 runs stopped at the lock\n";
}

}  // namespace
