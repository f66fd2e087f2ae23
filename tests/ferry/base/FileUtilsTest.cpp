/*
 * Exercises the file wrappers, the filesystem helpers and the string helpers against real files in
 * temporary directories. Two styles of error are checked: the Ferry functions report through the
 * logger, where ErrorOf yields the message and CapturingLogger the logged lines, while the stdext
 * filesystem functions throw filesystem_error. The expected messages are compared in full, system
 * error text included, so a change of wording has to be made here as well.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include "ferry/base/FileUtils.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/base/StdString.h"
#include "support/TestSupport.h"

using namespace Ferry;
using testing_support::CapturingLogger;
using testing_support::ErrorOf;
using testing_support::ReadFile;
using testing_support::ScopedTempDir;
using testing_support::WriteFile;

namespace {

// Follows links, as stat does, and gives false for a path that does not exist, so a false result
// alone does not prove that something else is there.
bool IsDirectory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A directory is listed in no fixed order, so results are sorted before they are compared. The
// argument is a copy, which leaves the caller's list alone.
std::vector<std::string> Sorted(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    return items;
}

}  // namespace

TEST(StdioFileHolder, OpensMovesAndCloses) {
    ScopedTempDir dir;
    std::string path = dir / "f.txt";
    {
        StdioFileHolder file(path.c_str(), "wb");
        ASSERT_NE(file.get(), nullptr);
        StdioFileHolder moved(std::move(file));
        // The source has to give up its stream when moved from; otherwise two destructors would
        // close the same FILE.
        EXPECT_EQ(file.get(), nullptr);
        fputs("hello", moved);
        StdioFileHolder assigned;
        assigned = std::move(moved);
        EXPECT_EQ(moved.get(), nullptr);
        // Close passes on success as 0 and empties the holder. A second Close finds nothing to
        // close and still returns 0, so an explicit Close followed by the destructor is fine.
        EXPECT_EQ(assigned.Close(), 0);
        EXPECT_EQ(assigned.get(), nullptr);
        EXPECT_EQ(assigned.Close(), 0);
    }
    EXPECT_EQ(ReadFile(path), "hello");

    std::vector<StdioFileHolder> holders;
    // Growing the vector relocates the holders already in it, so twenty additions repeat the move
    // and destroy sequence many times on open streams.
    for (int i = 0; i < 20; i++) holders.emplace_back(path.c_str(), "rb");
    holders.emplace_back(fopen(path.c_str(), "rb"));
    EXPECT_NE(holders.front().get(), nullptr);
}

TEST(StdioFileHolder, ClosesWhenAnErrorUnwinds) {
    ScopedTempDir dir;
    std::string path = dir / "f.txt";
    CapturingLogger capture;
    EXPECT_EQ(ErrorOf([&] {
                  StdioFileHolder file(path.c_str(), "wb");
                  // Eight bytes stay in the stdio buffer, so they reach the file only when the
                  // stream is flushed or closed.
                  fputs("buffered", file);
                  g_logger->errorf("stop");
              }),
              "stop");
    // The buffered text reached the file, so the stream was closed during unwinding.
    EXPECT_EQ(ReadFile(path), "buffered");
}

TEST(FileOperations, Failures) {
    ScopedTempDir dir;
    WriteFile(dir / "file", "x");
    std::string missing = dir / "missing";
    std::string file = dir / "file";
    ScopedTempDir outside;
    // This file lies outside the working directory and is reached only through the link made
    // below. Its contents show whether a refused open touched the target.
    WriteFile(outside / "victim", "outside");
    const std::string fifo = dir / "fifo", link = dir / "link";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(symlink((outside / "victim").c_str(), link.c_str()), 0);
    // Each case pairs an action with the exact message and log code it must produce. Failed opens
    // carry lcCantOpenFile, while the remove, rename and directory failures carry lcFailure.
    struct Case {
        const char* name;
        std::function<void()> action;
        std::string message;
        LogCode code;
    };
    // Builds the system's part of a message: for ENOENT, which is 2 on Linux, it gives " (error 2:
    // No such file or directory)".
    auto because = [](int error) { return " (" + SystemErrorText(error) + ")"; };
    const Case cases[] = {
        {"open missing", [&] { StdioFileHolder f(missing.c_str(), "rb"); },
         "Failed to open file \"" + missing + "\"" + because(ENOENT), lcCantOpenFile},
        {"read missing", [&] { ReadWholeFile(missing); }, "Failed to open file \"" + missing + "\"" + because(ENOENT),
         lcCantOpenFile},
        {"read directory", [&] { ReadWholeFile(dir.path()); },
         "Failed to open file \"" + dir.path() + "\" (not a regular file)", lcCantOpenFile},
        // Neither is waited on: a FIFO without a writer (or reader) would hold the open for ever.
        {"read FIFO", [&] { ReadWholeFile(fifo); }, "Failed to open file \"" + fifo + "\" (not a regular file)",
         lcCantOpenFile},
        {"write FIFO", [&] { StdioFileHolder f(fifo.c_str(), "wb"); },
         "Failed to open file \"" + fifo + "\" (not a regular file)", lcCantOpenFile},
        {"write through a link", [&] { StdioFileHolder f(link.c_str(), "wb"); },
         "Failed to open file \"" + link + "\" (a symbolic link, which is not followed)", lcCantOpenFile},
        {"create exclusively over a file", [&] { StdioFileHolder f(file.c_str(), "wbx"); },
         "Failed to open file \"" + file + "\"" + because(EEXIST), lcCantOpenFile},
        {"remove missing", [&] { RemoveFile(missing); }, "Failed to remove file " + missing + because(ENOENT),
         lcFailure},
        {"remove non-empty directory", [&] { RemoveFile(dir.path()); },
         "Failed to remove file " + dir.path() + because(ENOTEMPTY), lcFailure},
        {"rename missing", [&] { RenameFile(missing, file); },
         "Failed to rename file " + missing + " to " + file + because(ENOENT), lcFailure},
        {"rename into a file", [&] { RenameFile(file, file + "/sub"); },
         "Failed to rename file " + file + " to " + file + "/sub" + because(ENOTDIR), lcFailure},
        {"mkdir under a file", [&] { CreateDir(file + "/sub"); },
         "Failed to create directory " + file + "/sub" + because(ENOTDIR), lcFailure},
        {"mkdir without parent", [&] { CreateDir(missing + "/sub"); },
         "Failed to create directory " + missing + "/sub" + because(ENOENT), lcFailure},
        {"directories outside root", [&] { CreateDirectoriesForFile("/elsewhere/a/b", dir.path()); },
         "Abs path /elsewhere/a/b is not within root dir " + dir.path(), lcFailure},
    };
    for (const Case& c : cases) {
        // A fresh logger for each case keeps the count below to the lines of that case alone.
        CapturingLogger capture;
        EXPECT_EQ(ErrorOf(c.action), c.message) << c.name;
        // One failure must log exactly one line. The assertion also guards the index on the next
        // line.
        ASSERT_EQ(capture.lines.size(), 1u) << c.name;
        EXPECT_EQ(capture.lines[0].code, c.code) << c.name;
    }
    // Mode "wb" empties a file as it opens it, so the link has to be refused before the open
    // reaches its target; a check made afterwards would find the text already gone.
    EXPECT_EQ(ReadFile(outside / "victim"), "outside");
    EXPECT_THROW(stdext::file_size(missing), stdext::filesystem_error);
    EXPECT_EQ(SystemErrorText(ENOENT), "error " + std::to_string(ENOENT) + ": No such file or directory");
}

TEST(FileOperations, ExistRemoveRename) {
    ScopedTempDir dir;
    std::string a = dir / "a", b = dir / "b";
    EXPECT_FALSE(stdext::exists(a));
    WriteFile(a, "first");
    WriteFile(b, "second");
    EXPECT_TRUE(stdext::exists(a));
    // The target exists already: the rename replaces it without an error, and b then holds what a
    // held.
    RenameFile(a, b);
    EXPECT_FALSE(stdext::exists(a));
    EXPECT_EQ(ReadFile(b), "first");
    RemoveFile(b);
    EXPECT_FALSE(stdext::exists(b));
}

TEST(FileOperations, ReadAndSize) {
    ScopedTempDir dir;
    std::string empty = dir / "empty", data = dir / "data";
    WriteFile(empty, "");
    // The explicit length 4 keeps the zero byte, at which a plain C string would end. With the
    // 100000 letters the file has 100004 bytes, and reading must neither stop at the zero nor
    // alter 0xff.
    std::string bytes = std::string("a\0b\xff", 4) + std::string(100000, 'z');
    WriteFile(data, bytes);
    EXPECT_TRUE(ReadWholeFile(empty).empty());
    EXPECT_EQ(ReadWholeFile(data), std::vector<uint8_t>(bytes.begin(), bytes.end()));
    EXPECT_EQ(stdext::file_size(empty), 0u);
    EXPECT_EQ(stdext::file_size(data), bytes.size());
}

TEST(FileOperations, CreateDirectories) {
    ScopedTempDir dir;
    std::string root = dir / "r";
    EXPECT_TRUE(CreateDir(root));
    // An existing directory is no error: CreateDir returns true only if it made the directory
    // itself.
    EXPECT_FALSE(CreateDir(root));
    // Only the directories between the root and the last slash are made, here a and a/b. The last
    // piece is taken as a file name and left uncreated.
    CreateDirectoriesForFile(root + "/a/b/c.txt", root);
    EXPECT_TRUE(IsDirectory(root + "/a"));
    EXPECT_TRUE(IsDirectory(root + "/a/b"));
    EXPECT_FALSE(stdext::exists(root + "/a/b/c.txt"));
    EXPECT_FALSE(IsDirectory(root + "/a/b/c.txt"));
    // Trailing slash on the root and empty pieces in the path change nothing.
    CreateDirectoriesForFile(root + "/x//y/z.txt", root + "/");
    EXPECT_TRUE(IsDirectory(root + "/x/y"));
    // The root itself is not created.
    std::string absentRoot = dir / "absent";
    CapturingLogger capture;
    // The first directory below the root is the one that fails, because its parent is missing. A
    // caller therefore has to create the root beforehand.
    EXPECT_EQ(ErrorOf([&] { CreateDirectoriesForFile(absentRoot + "/a/f", absentRoot); }),
              "Failed to create directory " + absentRoot + "/a (error 2: No such file or directory)");
}

TEST(FileOperations, EnumerateSkipsBadNames) {
    ScopedTempDir dir;
    CapturingLogger capture;
    // The last piece, f, is only a placeholder that gets base and base/sub created.
    CreateDirectoriesForFile(dir / "base/sub/f", dir.path());
    CreateDir(dir / "emptydir");
    WriteFile(dir / "top.pk4", "1");
    WriteFile(dir / "base/a.pk4", "2");
    WriteFile(dir / "base/sub/deep.txt", "3");
    // The brackets make this a forbidden name, the only one in the tree.
    WriteFile(dir / "base/x[1].txt", "4");
    ASSERT_EQ(symlink((dir / "top.pk4").c_str(), (dir / "link.pk4").c_str()), 0);
    ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
    // With true the forbidden name is left out silently. The link to a file is listed under its
    // own name, while the dangling link and the empty directory do not appear. Paths are relative
    // to the directory given.
    EXPECT_EQ(Sorted(EnumerateFilesInDirectory(dir.path(), true)),
              (std::vector<std::string>{"base/a.pk4", "base/sub/deep.txt", "link.pk4", "top.pk4"}));
    // With false the same tree is an error that names the full path of the offending file.
    EXPECT_EQ(ErrorOf([&] { EnumerateFilesInDirectory(dir.path(), false); }),
              "Forbidden symbol in path " + (dir / "base/x[1].txt"));
    // The flag forgives bad names only; a missing directory still throws.
    EXPECT_THROW(EnumerateFilesInDirectory(dir / "missing", true), stdext::filesystem_error);
}

TEST(FileOperations, EnumerateFailsOnUnreadableSubdirectory) {
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not stop root";
    ScopedTempDir dir;
    CreateDir(dir / "locked");
    WriteFile(dir / "locked/f", "x");
    // Without any permission the directory can be seen in its parent but not listed. Enumeration
    // must throw then, since a shortened list would look like a complete one.
    chmod((dir / "locked").c_str(), 0);
    EXPECT_THROW(EnumerateFilesInDirectory(dir.path(), true), stdext::filesystem_error);
    // Permissions are restored because the file inside could not be deleted without them.
    chmod((dir / "locked").c_str(), 0755);
}

TEST(StringHelpers, StartsWith) {
    // The field plain is the result expected from the exact comparison, folded the one that
    // ignores case. In the last row the two texts are the UTF-8 bytes of an upper and a lower case
    // accented letter, which must not match: folding covers ASCII letters only.
    struct Case {
        std::string text, prefix;
        bool plain, folded;
    };
    const Case cases[] = {
        {"abc", "abc", true, true},
        {"abcd", "abc", true, true},
        {"ab", "abc", false, false},
        {"abc", "", true, true},
        {"", "", true, true},
        {"ABCd", "abc", false, true},
        {"\xc3\x89t", "\xc3\xa9", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stdext::starts_with(c.text, c.prefix), c.plain) << c.text << " / " << c.prefix;
        EXPECT_EQ(stdext::istarts_with(c.text, c.prefix), c.folded) << c.text << " / " << c.prefix;
    }
    EXPECT_TRUE(stdext::iends_with("Base/PAK000.PK4", ".pk4"));
    EXPECT_TRUE(stdext::iends_with("a.zip", "a.zip"));
    // A suffix longer than the text must give false, not an offset before the start of the text.
    EXPECT_FALSE(stdext::iends_with("zip", "a.zip"));
    EXPECT_FALSE(stdext::iends_with("a.pk4x", ".pk4"));
    // The characters @ (0x40) and ` (0x60) differ by 0x20, just as A and a do. Folding by that bit
    // alone, without checking for a letter, would match them wrongly.
    EXPECT_FALSE(stdext::iends_with("a.pk@", ".pk`"));
}

TEST(StringHelpers, SplitJoinTrim) {
    struct SplitCase {
        std::string text;
        // Each character is a delimiter of its own, not part of one separator string, so ", ;"
        // cuts at a comma, a space or a semicolon. Empty pieces are dropped: "//a//b/" gives a and
        // b. Without delimiters the text stays in one piece.
        const char* delimiters;
        std::vector<std::string> pieces;
    };
    const SplitCase cases[] = {
        {"a/b/c", "/", {"a", "b", "c"}},    {"//a//b/", "/", {"a", "b"}}, {"", "/", {}}, {"///", "/", {}},
        {"a, b;c", ", ;", {"a", "b", "c"}}, {"abc", "", {"abc"}},
    };
    for (const SplitCase& c : cases) {
        // The leftover entry shows that split replaces the contents of its output and does not
        // append to them.
        std::vector<std::string> out = {"stale"};
        stdext::split(out, c.text, c.delimiters);
        EXPECT_EQ(out, c.pieces) << c.text;
    }
    EXPECT_EQ(stdext::join({}, ", "), "");
    EXPECT_EQ(stdext::join({"a"}, ", "), "a");
    // Unlike split, join keeps empty pieces, so the two do not undo each other.
    EXPECT_EQ(stdext::join({"a", "", "b"}, ", "), "a, , b");

    const char* spaces = " \n\r\t\f\v";
    std::string text = " \t a b \r\n";
    stdext::trim(text, spaces);
    EXPECT_EQ(text, "a b");
    // Text made of nothing but trimmed characters must become empty, although the search for a
    // first character to keep finds none.
    text = " \f\v ";
    stdext::trim(text, spaces);
    EXPECT_EQ(text, "");
    text = "";
    stdext::trim(text, spaces);
    EXPECT_EQ(text, "");
}

TEST(Filesystem, LastWriteTimeIsExactSeconds) {
    ScopedTempDir dir;
    std::string path = dir / "f";
    WriteFile(path, "x");
    // A time just below a whole second is where a drifting clock conversion rounds wrongly.
    const struct {
        // Fractions round down, not towards zero. The pair {-5, 999999999} is the moment
        // -4.000000001, which must read as -5; cutting off the fraction would give -4.
        time_t seconds;
        long nanoseconds;
    } cases[] = {{1600000000, 999999999}, {1600000001, 0}, {1, 500000000}, {0, 0}, {-5, 999999999}};
    for (const auto& c : cases) {
        // utimensat takes the access time first and the modification time second; both are set
        // alike.
        struct timespec times[2] = {{c.seconds, c.nanoseconds}, {c.seconds, c.nanoseconds}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        // A conversion that compares two clocks can go wrong on some calls only, so one reading
        // per time would prove little.
        for (int round = 0; round < 1000; round++)
            ASSERT_EQ(stdext::last_write_time(path), int64_t(c.seconds)) << c.seconds << "." << c.nanoseconds;
    }
    EXPECT_THROW(stdext::last_write_time(dir / "missing"), stdext::filesystem_error);
}

TEST(Filesystem, ErrorsCarryCodeAndMessage) {
    ScopedTempDir dir;
    // The exception is caught by hand because its code and its text are both examined.
    try {
        stdext::file_size(dir / "missing");
        FAIL() << "no error";
    } catch (const stdext::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(e.what()).find(dir / "missing"), std::string::npos) << e.what();
    }
    WriteFile(dir / "a", "abc");
    stdext::copy_file(dir / "a", dir / "b");
    // The new text is as long as the old one, so only the contents can tell whether the second
    // copy really overwrote the existing target.
    WriteFile(dir / "a", "new");
    stdext::copy_file(dir / "a", dir / "b");
    EXPECT_EQ(ReadFile(dir / "b"), "new");
    EXPECT_TRUE(stdext::remove(dir / "b"));
    // Removing what is not there returns false and does not throw, unlike RemoveFile, which
    // reports an error.
    EXPECT_FALSE(stdext::remove(dir / "b"));
    EXPECT_EQ(stdext::path("a/b/c.zip").parent_path().string(), "a/b");
    EXPECT_EQ(stdext::path("a/b/c.zip").filename().string(), "c.zip");
    EXPECT_EQ((stdext::path("a") / "b").string(), "a/b");
    EXPECT_TRUE(stdext::path("/a").is_absolute());
    EXPECT_FALSE(stdext::path("a").is_absolute());
}
