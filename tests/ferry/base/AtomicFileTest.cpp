/*
 * Drives AtomicFile and WriteFileAtomically in real temporary directories: text goes to a
 * neighbour whose name ends in .__temp__, and the final name changes only when that neighbour is
 * renamed over it. The cases stop a write by exception, size limit, SIGKILL or a name already
 * taken, then look at what is left under both names. Some failures need process-wide settings such
 * as the file size limit, so these are put back as soon as the check is done.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "ferry/base/AtomicFile.h"
#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"
#include "ferry/base/StdFilesystem.h"
#include "support/GameFixtures.h"
#include "support/TestSupport.h"

using namespace Ferry;
using testing_support::CapturingLogger;
using testing_support::ErrorOf;
using testing_support::ListFilesBelow;
using testing_support::ReadFile;
using testing_support::ScopedTempDir;
using testing_support::WriteFile;

namespace {

// The reason comes from SystemErrorText instead of being spelled out, so the expected messages
// follow the platform's wording for each errno.
std::string Because(int error) {
    return " (" + SystemErrorText(error) + ")";
}

// lstat looks at the name itself; stat would follow the link and describe its target. A name that
// does not exist gives false.
bool IsLink(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Files may grow no further than `bytes` while it lives: a write past it fails with EFBIG.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &_previous);
        // The default action of SIGXFSZ ends the process. It must be ignored before the limit
        // drops, so that an oversized write returns EFBIG to the caller instead.
        _previousHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = _previous;
        // Only the soft limit is lowered. A process without privileges could not raise the hard
        // limit again, and the destructor relies on going back.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~ScopedFileSizeLimit() {
        // The limit goes back before the handler: in the other order, a write in between could
        // meet the low limit with the signal's default action in force.
        setrlimit(RLIMIT_FSIZE, &_previous);
        signal(SIGXFSZ, _previousHandler);
    }

private:
    rlimit _previous{};
    sighandler_t _previousHandler;
};

TEST(AtomicFile, CommitReplacesTheFinalNameAndLeavesNoTemporary) {
    ScopedTempDir dir;
    const std::string path = dir / "state.ini";
    WriteFile(path, "old");
    AtomicFile file(path);
    EXPECT_EQ(file.temporaryPath(), path + ".__temp__");
    ASSERT_EQ(file.Create(), 0);
    ASSERT_EQ(file.Write("new text", 8), 0);
    EXPECT_EQ(ReadFile(path), "old");  // untouched until the commit
    file.Commit();
    EXPECT_EQ(ReadFile(path), "new text");
    // Commit renames and does not copy, so the temporary name is gone from the listing.
    EXPECT_EQ(ListFilesBelow(dir.path()), (std::vector<std::string>{"state.ini"}));
}

TEST(AtomicFile, WhatFailsBeforeTheCommitLeavesTheFinalNameAsItWasAndNoTemporary) {
    ScopedTempDir dir;
    const std::string path = dir / "state.ini";
    // Each case gets a fresh AtomicFile and must leave it uncommitted; cleaning up is then left to
    // the destructor.
    struct Case {
        const char* name;
        std::function<void(AtomicFile&)> fail;
    };
    const Case cases[] = {{"an exception while writing",
                           [](AtomicFile& file) {
                               ASSERT_EQ(file.Create(), 0);
                               ASSERT_EQ(file.Write("half", 4), 0);
                               // Passes out of the lambda to the catch in the loop below, which
                               // unwinds the AtomicFile on the way.
                               throw std::runtime_error("stopped");
                           }},
                          {"a write that fails",
                           [](AtomicFile& file) {
                               ASSERT_EQ(file.Create(), 0);
                               // Set only after Create, and lifted when the lambda ends. The write
                               // asks for 16 bytes where 4 fit, so it cannot complete.
                               ScopedFileSizeLimit limit(4);
                               EXPECT_EQ(file.Write("longer than four", 16), EFBIG);
                           }},
                          {"a writer by name that stops", [](AtomicFile& file) {
                               // Stands for code that opens the temporary by its name, not through
                               // this object. Create is never called here, yet the destructor
                               // still has to remove the file.
                               file.ClearTemporaryName();
                               WriteFile(file.temporaryPath(), "half");
                           }}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path, "old");
        // The AtomicFile must be destroyed before the directory is examined, so it lives inside
        // the try block for both the throwing and the returning cases.
        try {
            AtomicFile file(path);
            c.fail(file);
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(ReadFile(path), "old");
        EXPECT_EQ(ListFilesBelow(dir.path()), (std::vector<std::string>{"state.ini"}));
    }
}

TEST(AtomicFile, AKilledWriterLeavesTheFinalNameAndTheNextOneReplacesItsTemporary) {
    ScopedTempDir dir;
    const std::string path = dir / "state.ini";
    WriteFile(path, "old");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        AtomicFile file(path);
        file.Create();
        file.Write("half", 4);
        // SIGKILL cannot be caught: no destructor runs, so the temporary stays behind, and the
        // child never reaches the parent's checks below.
        kill(getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(ReadFile(path), "old");
    // The four bytes outlive the process, so Write had already handed them to the system and kept
    // none in a buffer of its own.
    EXPECT_EQ(ReadFile(path + ".__temp__"), "half");

    // The leftover "half" must neither block the new writer nor mix with its text.
    WriteFileAtomically(path, "new", 3);
    EXPECT_EQ(ReadFile(path), "new");
    EXPECT_EQ(ListFilesBelow(dir.path()), (std::vector<std::string>{"state.ini"}));
}

TEST(AtomicFile, LinksAtEitherNameAreReplacedNeverWrittenThrough) {
    ScopedTempDir dir, outside;
    const std::string target = outside / "player.txt";
    WriteFile(target, "the player's");
    const std::string atFinal = dir / "final.ini", atTemporary = dir / "temporary.ini";
    // One link sits at a final name, the other at a temporary name, and both point to the same
    // file outside the directory.
    ASSERT_EQ(symlink(target.c_str(), atFinal.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), (atTemporary + ".__temp__").c_str()), 0);
    for (const std::string& path : {atFinal, atTemporary}) {
        SCOPED_TRACE(path);
        // For the first path the rename replaces the link itself. For the second the link has to
        // go before the temporary is created, since opening it by name would write into the
        // target.
        WriteFileAtomically(path, "ours", 4);
        EXPECT_FALSE(IsLink(path));
        EXPECT_EQ(ReadFile(path), "ours");
    }
    EXPECT_EQ(ReadFile(target), "the player's");
    EXPECT_EQ(ListFilesBelow(outside.path()), (std::vector<std::string>{"player.txt"}));
    EXPECT_FALSE(IsNameTaken(atTemporary + ".__temp__"));
}

TEST(AtomicFile, FailuresNameTheFinalFileAndTheCause) {
    CapturingLogger capture;
    ScopedTempDir dir;
    // The parent directory does not exist, so creating the temporary fails with ENOENT. The
    // message still gives the final name, the one the caller knows.
    const std::string missing = dir / "missing/state.ini";
    EXPECT_EQ(ErrorOf([&] { WriteFileAtomically(missing, "x", 1); }),
              "Failed to open file \"" + missing + "\"" + Because(ENOENT));
    WriteFile(dir / "file", "");
    // A parent that is a regular file gives ENOTDIR, another errno than a missing one.
    const std::string underFile = dir / "file/state.ini";
    EXPECT_EQ(ErrorOf([&] { WriteFileAtomically(underFile, "x", 1); }),
              "Failed to open file \"" + underFile + "\"" + Because(ENOTDIR));
    // A directory at the temporary name is not ours to remove.
    const std::string blocked = dir / "blocked.ini";
    stdext::create_directories(blocked + ".__temp__");
    EXPECT_EQ(ErrorOf([&] { WriteFileAtomically(blocked, "x", 1); }),
              "Failed to open file \"" + blocked + "\"" + Because(EISDIR));
    EXPECT_TRUE(stdext::is_directory(blocked + ".__temp__"));
    // A directory at the final name: the complete temporary is not renamed over it, and goes.
    const std::string directory = dir / "directory.ini";
    stdext::create_directories(directory);
    EXPECT_EQ(ErrorOf([&] { WriteFileAtomically(directory, "x", 1); }),
              "Failed to rename file " + directory + ".__temp__ to " + directory + Because(EISDIR));
    EXPECT_FALSE(IsNameTaken(directory + ".__temp__"));
    {
        // 13 bytes against a limit of 2: the temporary can be created but not filled, so this
        // reaches the write error and not the open error.
        ScopedFileSizeLimit limit(2);
        const std::string big = dir / "big.ini";
        EXPECT_EQ(ErrorOf([&] { WriteFileAtomically(big, "more than two", 13); }),
                  "Failed to write file \"" + big + "\"" + Because(EFBIG));
        EXPECT_FALSE(IsNameTaken(big));
        EXPECT_FALSE(IsNameTaken(big + ".__temp__"));
    }
    if (geteuid() != 0) {  // root writes anywhere
        const std::string readOnly = dir / "read-only";
        stdext::create_directories(readOnly);
        // Without write permission on the directory no new name can be made in it, so the failure
        // comes at creating the temporary.
        chmod(readOnly.c_str(), 0555);
        EXPECT_EQ(ErrorOf([&] { WriteFileAtomically(readOnly + "/state.ini", "x", 1); }),
                  "Failed to open file \"" + readOnly + "/state.ini\"" + Because(EACCES));
        chmod(readOnly.c_str(), 0755);
    }
}

}  // namespace
