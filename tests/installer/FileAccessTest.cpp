// Execute permissions, free space and the test that files can be modified.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "ferry/base/StdFilesystem.h"
#include "installer/PlatformFixtures.h"
#include "platform/DiskSpace.h"
#include "platform/FileAccess.h"
#include "support/InstallDirFixture.h"
#include "support/KeyValueFiles.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace fs = std::filesystem;

// Checks the file helpers of OsUtils against real files: adding execute permission, measuring free
// space and testing whether files can be modified. The first two need nothing but a temporary
// directory. The CanModifyFiles tests share a fixture that prepares a writable file and a
// directory, and makes a file that refuses writes only on request, since that may be impossible
// for the current user and file system. CanModifyFiles answers with text: empty when all is well,
// otherwise a message naming the first file that stands in the way.
TEST(OsUtilsFiles, MarkAsExecutableAddsExecuteForEveryone) {
    CapturingLogger capture;
    ScopedTempDir temp;
    // The three execute bits are added to the mode and nothing is taken away: 0600 | 0111 is 0711,
    // 0750 | 0111 is 0751, and 04600 keeps its set-user-ID bit as 04711.
    const std::pair<int, int> cases[] = {{0644, 0755}, {0600, 0711}, {0750, 0751}, {0755, 0755}, {04600, 04711}};
    for (const auto& [before, after] : cases) {
        std::string path = temp / "file";
        WriteFile(path, "x");
        // The mode is set explicitly because the umask shapes that of a new file, and because the
        // same path still carries the mode of the previous case.
        ASSERT_EQ(chmod(path.c_str(), mode_t(before)), 0);
        OsUtils::MarkAsExecutable(path);
        EXPECT_EQ(ModeOf(path), after) << std::oct << before;
    }
    EXPECT_EQ(capture.lines.back().text, "Marking \"" + temp / "file" + "\" as executable");
}

TEST(OsUtilsFiles, MarkAsExecutableOfMissingFileFails) {
    CapturingLogger capture;
    ScopedTempDir temp;
    EXPECT_EQ(ErrorOf([&] { OsUtils::MarkAsExecutable(temp / "missing"); }),
              "Could not mark file as executable: " + temp / "missing");
}

TEST(OsUtilsFiles, AvailableDiskSpaceOfARealDirectory) {
    ScopedTempDir temp;
    struct statvfs info;
    ASSERT_EQ(statvfs(temp.path().c_str(), &info), 0);
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize and not f_bsize. The
    // cast comes before the multiplication so that the product is computed in 64 bits.
    const uint64_t reference = uint64_t(info.f_bavail) * info.f_frsize;
    const uint64_t measured = OsUtils::GetAvailableDiskSpace(temp.path());
    // Other processes write to the same disk meanwhile.
    const uint64_t tolerance = uint64_t(256) << 20;
    // The tolerance is added to one side instead of subtracted from the other, because the values
    // are unsigned and a disk with less than 256 MiB free would wrap around.
    EXPECT_LE(measured, reference + tolerance);
    EXPECT_GE(measured + tolerance, reference);
    const uint64_t viaDot = OsUtils::GetAvailableDiskSpace(temp / ".");
    EXPECT_LE(viaDot, reference + tolerance);
    EXPECT_GE(viaDot + tolerance, reference);
}

TEST(OsUtilsFiles, AvailableDiskSpaceOfMissingPathThrowsTheWrapperError) {
    ScopedTempDir temp;
    try {
        OsUtils::GetAvailableDiskSpace(temp / "missing");
        FAIL() << "no error";
    } catch (const stdext::filesystem_error& e) {
        // The system's reason appears twice, before the bracketed path and after it; the exact
        // text is pinned here.
        EXPECT_EQ(std::string(e.what()), "filesystem error: cannot get free space: No such file or directory [" +
                                             temp / "missing" + "]: No such file or directory");
    }
}

namespace {

// Files of every kind CanModifyFiles meets; "readonly" only where the file system can refuse writes.
class CanModifyFilesTest : public testing::Test {
protected:
    void SetUp() override {
        WriteFile(temp / "writable", "contents");
        fs::create_directory(temp / "dir");
    }
    void TearDown() override {
        // Not even root can delete an immutable file, so the attribute has to go before the member
        // "temp" is destroyed, which happens after TearDown.
        if (_immutable)
            RunCommand("chattr -i " + ShellQuote(temp / "readonly") + " 2>&1");
    }

    // False when this file system and user cannot make a file that refuses writes.
    bool MakeReadOnlyFile() {
        std::string path = temp / "readonly";
        WriteFile(path, "contents");
        // For an ordinary user the mode bits are enough; root writes regardless of them and needs
        // the immutable attribute below.
        chmod(path.c_str(), 0444);
        if (geteuid() != 0)
            return true;
        int exitCode = -1;
        RunCommand("chattr +i " + ShellQuote(path) + " 2>&1", &exitCode);
        // Where chattr is not supported or not permitted, the exit code is not zero, the caller
        // gets false and TearDown has nothing to undo.
        _immutable = exitCode == 0;
        return _immutable;
    }

    ScopedTempDir temp;

private:
    bool _immutable = false;
};

}  // namespace

TEST_F(CanModifyFilesTest, MissingWritableAndDirectories) {
    struct Case {
        std::vector<std::string> files;
        bool missingAllowed;
        std::string expected;
    };
    ASSERT_EQ(mkfifo((temp / "fifo").c_str(), 0644), 0);
    // The files are checked in order and the first problem ends the check, so of missing1 and
    // missing2 only missing1 is named. A missing file that is allowed is passed over, and the
    // directory after it is still found.
    const Case cases[] = {
        {{}, false, ""},
        {{temp / "writable"}, false, ""},
        {{temp / "writable", temp / "missing"}, false, "File " + temp / "missing" + " does not exist"},
        {{temp / "missing", temp / "writable"}, true, ""},
        {{temp / "missing", temp / "dir"}, true, "File " + temp / "dir" + " cannot be modified"},
        // Not waited on: a FIFO under an archive's name would hold the open for ever.
        {{temp / "fifo"}, false, "File " + temp / "fifo" + " cannot be modified"},
        {{temp / "missing1", temp / "missing2"}, false, "File " + temp / "missing1" + " does not exist"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OsUtils::CanModifyFiles(c.files, c.missingAllowed), c.expected);
    }
    // Opening for appending must neither change nor create anything.
    EXPECT_EQ(ReadFile(temp / "writable"), "contents");
    EXPECT_FALSE(fs::exists(temp / "missing"));
}

TEST_F(CanModifyFilesTest, ReadOnlyFiles) {
    if (!MakeReadOnlyFile())
        GTEST_SKIP() << "this file system cannot make a file immutable (chattr +i), and root ignores mode bits";
    const std::string readOnly = temp / "readonly";
    // The read-only file stands second to show that a good file before it does not end the check.
    EXPECT_EQ(OsUtils::CanModifyFiles({temp / "writable", readOnly}, false),
              "File " + readOnly + " cannot be modified");
    EXPECT_EQ(OsUtils::CanModifyFiles({temp / "missing", readOnly}, true), "File " + readOnly + " cannot be modified");
    // The first problem wins, even when a later file is read-only.
    EXPECT_EQ(OsUtils::CanModifyFiles({temp / "missing", readOnly}, false),
              "File " + temp / "missing" + " does not exist");
    EXPECT_EQ(ReadFile(readOnly), "contents");
}
