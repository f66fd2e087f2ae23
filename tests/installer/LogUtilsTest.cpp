/*
 * Checks how the installer's log files are named, created, shared and pruned, and how file names
 * with a date and time are built. The code under test takes no directory, so the fixture moves the
 * process into a temporary one and the tests plant files there, act, then compare names and
 * contents. A log's age is read from the seconds in its name, which ties name parsing, pruning and
 * creation together. Creating a log also prunes old ones, and it changes state that lasts for the
 * process, so that part runs in child processes and the parent inspects the files they leave.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "ferry/base/FileUtils.h"
#include "ferry/base/StdFilesystem.h"
#include "platform/LogUtils.h"
#include "support/TestSupport.h"

using namespace Ferry;
using testing_support::CapturingLogger;
using testing_support::ErrorOf;
using testing_support::ReadFile;
using testing_support::ScopedTempDir;
using testing_support::WriteFile;

namespace {

// The log file lives in the working directory: each test runs in its own and restores the old one.
class LogUtilsTest : public ::testing::Test {
protected:
    // The old directory has to be read before the change, or TearDown would have nothing to go
    // back to.
    void SetUp() override {
        _previous = stdext::current_path();
        stdext::current_path(_dir.path());
    }
    // Runs before the members are destroyed, so the process has left the temporary directory by
    // the time _dir goes away.
    void TearDown() override { stdext::current_path(_previous); }

    ScopedTempDir _dir;

private:
    stdext::path _previous;
};

// Sorted because the order of a directory listing is not fixed. The names are relative to root:
// callers join them to _dir again and compare them with LogName.
std::vector<std::string> SortedFiles(const std::string& root) {
    std::vector<std::string> files = EnumerateFilesInDirectory(root, true);
    std::sort(files.begin(), files.end());
    return files;
}

// The plain name of a log. When it is taken, a counter is added before the extension, as in
// glr_installer_100_1.log.
std::string LogName(long long stamp) {
    return "glr_installer_" + std::to_string(stamp) + ".log";
}

}  // namespace

// Only what the installer itself names a log, directly in the install directory and a regular
// file, is ever pruned: a player's files, folders and links that look like logs stay whole.
TEST_F(LogUtilsTest, PruneDeletesOnlyOldLogsOfItsOwn) {
    // A fixed time is passed in, so the age limit can be tested to the second. Thirty days are
    // 2592000 s, which puts the limit at 1697408000: a log stamped 1697407999 goes, one stamped
    // 1697408000 stays.
    const long long now = 1700000000;
    const long long thirtyDays = 30LL * 24 * 3600;
    // Holds the targets of the links planted below. Their contents are read again at the end, to
    // show that pruning did not reach through a link.
    ScopedTempDir outside;
    WriteFile(outside / "target.log", "outside");
    CreateDir(outside / "folder");
    WriteFile(outside / "folder/inner.txt", "outside too");

    enum Kind { File, Folder, Link, FolderLink, Fifo };
    struct Case {
        std::string name;
        Kind kind;
        bool removed;
    };
    // A removable name is the prefix, a stamp without sign, space or leading zero, optionally a
    // counter from 1 to 999 also without leading zero, and the extension. The stamp of twenty
    // nines exceeds the largest 64-bit number, 9223372036854775807, and must be left alone rather
    // than wrap into something old.
    const std::vector<Case> cases = {
        {"glr_installer_100.log", File, true},
        {"glr_installer_100_1.log", File, true},
        {"glr_installer_100_999.log", File, true},
        {LogName(now - thirtyDays - 1), File, true},
        {LogName(now - thirtyDays), File, false},
        {LogName(now + 50), File, false},
        // A player's files that only begin like a log.
        {"glr_installer_1.10.zip", File, false},
        {"glr_installer_2_notes.txt", File, false},
        {"glr_installer_100.txt", File, false},
        {"glr_installer_100.log.bak", File, false},
        {"glr_installer_100_notes.log", File, false},
        {"glr_installer_100_0.log", File, false},
        {"glr_installer_100_1000.log", File, false},
        {"glr_installer_100_01.log", File, false},
        {"glr_installer_0100.log", File, false},
        {"glr_installer_100_1_2.log", File, false},
        {"glr_installer_-5.log", File, false},
        {"glr_installer_ 5.log", File, false},
        {"glr_installer_+5.log", File, false},
        {"glr_installer_.log", File, false},
        {"xglr_installer_100.log", File, false},
        {"GLR_installer_100.log", File, false},
        {"glr_installer_99999999999999999999.log", File, false},
        // Named exactly like an old log, but not a regular file of the directory's own.
        {"glr_installer_101.log", Folder, false},
        {"glr_installer_102.log", Link, false},
        {"glr_installer_103.log", FolderLink, false},
        {"glr_installer_104.log", Fifo, false},
    };
    // Everything is written just now, so modification times are all fresh and only the name can
    // make an entry old.
    for (const Case& c : cases) {
        const std::string path = _dir / c.name;
        switch (c.kind) {
        case File:
            WriteFile(path, "old");
            break;
        case Folder:
            CreateDir(path);
            // Gives the folder contents, so that a recursive delete would be noticed as well.
            WriteFile(_dir / (c.name + "/slot1.sav"), "a save");
            break;
        case Link:
            ASSERT_EQ(symlink((outside / "target.log").c_str(), path.c_str()), 0);
            break;
        case FolderLink:
            ASSERT_EQ(symlink((outside / "folder").c_str(), path.c_str()), 0);
            break;
        case Fifo:
            // Opening a pipe that has no writer would block, so this entry also shows that pruning
            // does not open what it examines for reading.
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
            break;
        }
    }
    // A backup folder named like a log, and logs in folders below: nothing below is examined.
    CreateDir(_dir / "glr_installer_2024_backup");
    CreateDir(_dir / "glr_installer_2024_backup/saves");
    WriteFile(_dir / "glr_installer_2024_backup/saves/slot1.sav", "a save");
    CreateDir(_dir / "logs");
    WriteFile(_dir / "logs/glr_installer_100.log", "old, elsewhere");

    CapturingLogger capture;
    PruneOldLogFiles(now, capture);

    std::vector<std::string> removed;
    for (const Case& c : cases) {
        struct stat info;
        // lstat looks at the entry itself. With stat, a link whose target had been deleted would
        // count as missing although the link is still there.
        const bool present = lstat((_dir / c.name).c_str(), &info) == 0;
        EXPECT_EQ(present, !c.removed) << c.name;
        if (c.removed)
            removed.push_back("Removing old logfile: " + c.name);
    }
    EXPECT_EQ(ReadFile(_dir / "glr_installer_101.log/slot1.sav"), "a save");
    EXPECT_EQ(ReadFile(_dir / "glr_installer_2024_backup/saves/slot1.sav"), "a save");
    EXPECT_EQ(ReadFile(_dir / "logs/glr_installer_100.log"), "old, elsewhere");
    EXPECT_EQ(ReadFile(outside / "target.log"), "outside");
    EXPECT_EQ(ReadFile(outside / "folder/inner.txt"), "outside too");

    std::vector<std::string> logged;
    for (const auto& line : capture.lines) {
        EXPECT_EQ(line.severity, sevInfo);
        logged.push_back(line.text);
    }
    // The order of removal follows the directory listing, so both lists are sorted. Comparing them
    // whole proves one message for each removed file and none for those kept.
    std::sort(removed.begin(), removed.end());
    std::sort(logged.begin(), logged.end());
    EXPECT_EQ(logged, removed);
}

// The result is the stamp alone, with any counter dropped: glr_installer_1647512345_7.log gives
// 1647512345. Since 0 is a valid stamp, -1 marks a name that is no log's, and a path with a
// directory in it is refused too.
TEST(LogFileStamp, ParsesOnlyTheNamesOfLogs) {
    struct Case {
        const char* name;
        long long stamp;
    };
    const Case cases[] = {
        {"glr_installer_1647512345.log", 1647512345},
        {"glr_installer_1647512345_7.log", 1647512345},
        {"glr_installer_0.log", 0},
        {"glr_installer_100.txt", -1},
        {"glr_installer_0", -1},
        {"glr_installer_100_.log", -1},
        {"glr_installer__1.log", -1},
        {"glr_installer_-5.log", -1},
        {"glr_installer_ 5.log", -1},
        {"glr_installer_.log", -1},
        {"logs/glr_installer_100.log", -1},
        {"glr_installer_100.log/x", -1},
        {"GLR_installer_100.log", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(LogFileStamp(c.name), c.stamp) << c.name;
}

// Init opens one file per process, so each scenario runs in a child process of its own.
TEST_F(LogUtilsTest, InitCreatesOneFileWithHeaderAndPrunes) {
    // Taken before and after the child runs, these two times enclose the stamp it picks, which
    // cannot be known exactly.
    long long before = (long long)time(nullptr);
    WriteFile(_dir / "glr_installer_100.log", "ancient");
    // The second logger takes over g_logger before the first is deleted, so the pointer stays
    // valid throughout. Its Init must join the file already open: the expected text has a single
    // header, and the error logged through the second logger follows the lines of the first.
    EXPECT_EXIT(
        {
            Logger* console = g_logger;
            LoggerGlr* first = new LoggerGlr();
            g_logger = first;
            first->Init();
            g_logger->infof("Install directory: %s", "here");
            g_logger->warningf("w %d", 1);
            g_logger->verbosef("verbose too");
            LoggerGlr* second = new LoggerGlr();
            g_logger = second;
            delete first;
            second->Init();
            try {
                // Logs the message and then throws it, so the same text is checked here in the
                // exception and later in the file.
                g_logger->errorf(lcFailure, "x=%d", 5);
            } catch (const ErrorException& e) {
                if (std::string(e.what()) != "x=5" || e.code != lcFailure)
                    exit(2);
            }
            g_logger = console;
            delete second;
            fflush(nullptr);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    long long after = (long long)time(nullptr);

    std::vector<std::string> files = SortedFiles(_dir.path());
    ASSERT_EQ(files.size(), 1u) << "one log file, old one pruned";
    long long stamp = LogFileStamp(files[0]);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(files[0], LogName(stamp));

    time_t stampTime = time_t(stamp);
    // ctime ends its text with a newline, so the one after it makes an empty line. The pruning
    // message comes before the first logged line because Init prunes once the header is written.
    // Information and verbose lines carry no prefix.
    std::string expected = std::string("This is log file of glr_installer application.\nCreated at ") +
                           ctime(&stampTime) +
                           "\n"
                           "Removing old logfile: glr_installer_100.log\n"
                           "Install directory: here\n"
                           "Warning: w 1\n"
                           "verbose too\n"
                           "ERROR: x=5\n";
    EXPECT_EQ(ReadFile(_dir / files[0]), expected);
}

TEST_F(LogUtilsTest, InitFailsWhenTheFileCannotBeCreated) {
    // A working directory that has been deleted takes no new file under any name.
    CreateDir(_dir / "gone");
    // The directory is changed and deleted in the child, so the parent stays where SetUp put it.
    // Exit code 4 means the preparation failed, 3 that Init did not throw, 2 that it threw
    // something else.
    EXPECT_EXIT(
        {
            LoggerGlr logger;
            if (chdir((_dir / "gone").c_str()) != 0 || rmdir((_dir / "gone").c_str()) != 0)
                exit(4);
            try {
                logger.Init();
            } catch (const ErrorException& e) {
                exit(std::string(e.what()) == "cannot open log file" && e.code == lcCantOpenFile ? 0 : 2);
            }
            exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(FormatFilenameWithDatetime, StampIsTakenOnceAndChecked) {
    std::string first = FormatFilenameWithDatetime("Gloam_%y%m%d_%H%M%S.cfg", "GLR config");
    // The digits vary with the clock, so only the length is compared, here 23 characters.
    EXPECT_EQ(first.size(), std::string("Gloam_261221_090102.cfg").size()) << first;
    // More than a second passes, so a stamp taken anew would differ in its seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(FormatFilenameWithDatetime("Gloam_%y%m%d_%H%M%S.cfg", "GLR config"), first);

    // The stamp is UTC: formatting the same reference time by hand gives the same text.
    std::string epoch = FormatFilenameWithDatetime("%Y%m%d%H%M%S", "test");
    // A stamp of 20261221090102 is cut into 261221 and 090102, which shows that different formats
    // share one stamp.
    EXPECT_EQ("Gloam_" + epoch.substr(2, 6) + "_" + epoch.substr(8) + ".cfg", first);

    CapturingLogger capture;
    struct Case {
        std::string format, message;
    };
    // The number in the message is the length the formatting reported. An empty result and one
    // that does not fit both report 0, while 1023 characters are formatted but still refused.
    const Case cases[] = {
        {"", "Failed to format GLR config filename with datetime (0)"},
        {std::string(1023, 'a'), "Failed to format GLR config filename with datetime (1023)"},
        {std::string(2000, 'a'), "Failed to format GLR config filename with datetime (0)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ErrorOf([&] { FormatFilenameWithDatetime(c.format.c_str(), "GLR config"); }), c.message)
            << c.format.size();
    // One character fewer than the refused 1023 is the longest name accepted.
    EXPECT_EQ(FormatFilenameWithDatetime(std::string(1022, 'a').c_str(), "GLR config"), std::string(1022, 'a'));
}

// Two runs started within one second get a log each: the second never writes into the first's.
TEST_F(LogUtilsTest, RunsInTheSameSecondGetLogsOfTheirOwn) {
    const long long now = (long long)time(nullptr);
    // Both seconds the child may start in are taken already, one of them by a link.
    ScopedTempDir outside;
    WriteFile(outside / "victim", "outside");
    for (long long stamp : {now, now + 1}) WriteFile(_dir / LogName(stamp), "earlier run");
    // If the child starts in second now, both the plain name and counter 1 are taken and it must
    // reach _2. If it starts in now + 1, only the plain name is taken and it gets _1.
    ASSERT_EQ(
        symlink((outside / "victim").c_str(), (_dir / ("glr_installer_" + std::to_string(now) + "_1.log")).c_str()), 0);
    pid_t child = fork();
    if (child == 0) {
        LoggerGlr logger;
        logger.Init();
        logger.infof("second run");
        // Leaves without running destructors or exit handlers, so the child does not clean up the
        // parent's temporary directories. Nothing is flushed here either: the line must already
        // have reached the file.
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);
    for (long long stamp : {now, now + 1}) EXPECT_EQ(ReadFile(_dir / LogName(stamp)), "earlier run");
    // Had the child opened the link as its log, its lines would have landed in this file.
    EXPECT_EQ(ReadFile(outside / "victim"), "outside");
    std::vector<std::string> fresh;
    // With now at 1700000000, the new log is either glr_installer_1700000000_2.log or
    // glr_installer_1700000001_1.log. The planted _1 link belongs to now and matches neither.
    for (const std::string& name : SortedFiles(_dir.path()))
        if (name.find("_2.log") != std::string::npos || name == "glr_installer_" + std::to_string(now + 1) + "_1.log")
            fresh.push_back(name);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_NE(ReadFile(_dir / fresh[0]).find("second run"), std::string::npos);
}
