/*
 * Exercises the path rules: which strings CheckPath accepts, how PathAR pairs an absolute path
 * with its part below a root, and how the string helpers split, prefix and join paths. Most
 * expectations sit in tables, where an empty message stands for success. Failures come back as
 * text through ErrorOf, with a CapturingLogger alive around the calls that raise them. FromAbs and
 * FromRel report a bad path or root with the same messages as CheckPath, so a change of wording
 * there shows in several tables.
 */
#include <gtest/gtest.h>

#include <string>

#include "ferry/base/Path.h"
#include "support/TestSupport.h"

using namespace Ferry;
using testing_support::CapturingLogger;
using testing_support::ErrorOf;

TEST(Path, CheckPathTable) {
    struct Case {
        std::string path;
        bool isRelative;
        std::string message;  // empty: accepted
    };
    const Case cases[] = {
        {"base/a.pk4", true, ""},
        {"base/\xc3\xa9t\xe9.pk4", true, ""},
        {"a b/c-d_e+f~g,h'i!(j)", true, ""},
        {"/inst/base", false, ""},
        {"http://mirror.example:8080/glr", false, ""},
        {"a/.hidden/..x/x..", true, ""},
        {std::string("a\tb"), true, "Non-printable character 9 in path"},
        {std::string("a\x1f"), false, "Non-printable character 31 in path"},
        {"", true, "Empty path []"},
        {"", false, "Empty path []"},
        {"/", false, "Empty path [/]"},
        {"a\\b", true, "Forbidden symbol in path a\\b"},
        {"a|b", false, "Forbidden symbol in path a|b"},
        {"a[1]", true, "Forbidden symbol in path a[1]"},
        {"x]", true, "Forbidden symbol in path x]"},
        {"k=v", true, "Forbidden symbol in path k=v"},
        {"http://h/a?b", false, "Forbidden symbol in path http://h/a?b"},
        {"a&b", true, "Forbidden symbol in path a&b"},
        {".ferry/x", true, "Path must not start with dot: .ferry/x"},
        {"../x", true, "Path must not start with dot: ../x"},
        {"./x", false, "Path must not start with dot: ./x"},
        {"c:/x", true, "Colon in relative path c:/x"},
        {"/abs", true, "Relative path starts with slash: /abs"},
        {"a/../b", true, "Parent directory component in relative path a/../b"},
        {"a/..", true, "Parent directory component in relative path a/.."},
        {"a//../b", true, "Parent directory component in relative path a//../b"},
        // Earlier tests win: the order of the checks decides the message.
        {"\x01|", true, "Non-printable character 1 in path"},
        {".a|b", true, "Forbidden symbol in path .a|b"},
        {".a:b", true, "Path must not start with dot: .a:b"},
    };
    for (const Case& c : cases) {
        // A fresh logger per case, so the line count below covers this one call.
        CapturingLogger capture;
        std::string error = ErrorOf([&] { CheckPath(c.path, c.isRelative); });
        // ErrorOf answers "<no error>" when nothing was thrown, which keeps a success apart from
        // an error with an empty text.
        EXPECT_EQ(error, c.message.empty() ? "<no error>" : c.message) << c.path;
        if (!c.message.empty()) {
            // A refusal is logged once, not again on its way out. The assertion also guards the
            // access to lines[0].
            ASSERT_EQ(capture.lines.size(), 1u);
            EXPECT_EQ(capture.lines[0].code, lcFailure);
        }
    }
}

TEST(Path, FromAbs) {
    struct Case {
        std::string absPath, root, rel, message;
    };
    // The root must end at a component boundary: /install/x starts with the letters of /inst but
    // lies outside it. A slash at the root's end makes no difference to the result. The path /inst
    // is refused as its own root, while /inst/ is accepted with an empty relative part. Parent
    // components are refused as leaving the root, and the root itself has to pass the path check,
    // so "/" fails as empty.
    const Case cases[] = {
        {"/inst/base/a.pk4", "/inst", "base/a.pk4", ""},
        {"/inst/base/a.pk4", "/inst/", "base/a.pk4", ""},
        {"/inst/x", "/inst", "x", ""},
        {"/inst", "/inst", "", "Abs path /inst is not within root dir /inst"},
        {"/inst/", "/inst", "", ""},
        {"/install/x", "/inst", "", "Abs path /install/x is not within root dir /inst"},
        {"/in", "/inst", "", "Abs path /in is not within root dir /inst"},
        {"/other/x", "/inst/", "", "Abs path /other/x is not within root dir /inst/"},
        {"/inst/../etc/passwd", "/inst", "", "Abs path /inst/../etc/passwd is not within root dir /inst"},
        {"/inst/a/../../x", "/inst", "", "Abs path /inst/a/../../x is not within root dir /inst"},
        {"/inst/a[1]", "/inst", "", "Forbidden symbol in path /inst/a[1]"},
        {"/inst/x", "/", "", "Empty path [/]"},
        {"/inst/x", "", "", "Empty path []"},
    };
    for (const Case& c : cases) {
        CapturingLogger capture;
        PathAR result;
        // When FromAbs throws, the assignment never happens, so the parts are compared only for
        // accepted rows.
        std::string error = ErrorOf([&] { result = PathAR::FromAbs(c.absPath, c.root); });
        EXPECT_EQ(error, c.message.empty() ? "<no error>" : c.message) << c.absPath << " in " << c.root;
        if (c.message.empty()) {
            EXPECT_EQ(result.abs, c.absPath);
            EXPECT_EQ(result.rel, c.rel);
        }
    }
}

TEST(Path, FromRel) {
    struct Case {
        std::string relPath, root, abs, message;
    };
    // Root and relative path are joined with exactly one slash, whether or not the root ends in
    // one, and URL roots are joined the same way. The relative part is kept as given. Both inputs
    // are checked: in the last row "a" is fine and the root .inst is what fails.
    const Case cases[] = {
        {"base/a.pk4", "/inst", "/inst/base/a.pk4", ""},
        {"base/a.pk4", "/inst/", "/inst/base/a.pk4", ""},
        {"base/a.pk4", "http://m.example/glr", "http://m.example/glr/base/a.pk4", ""},
        {"base/a.pk4", "http://m.example/glr/", "http://m.example/glr/base/a.pk4", ""},
        {"\x80\xff.pk4", "/inst", "/inst/\x80\xff.pk4", ""},
        {"a:b", "/inst", "", "Colon in relative path a:b"},
        {"/etc/passwd", "/inst", "", "Relative path starts with slash: /etc/passwd"},
        {".ferry/x", "/inst", "", "Path must not start with dot: .ferry/x"},
        {"../x", "/inst", "", "Path must not start with dot: ../x"},
        {"base/../../x", "/inst", "", "Parent directory component in relative path base/../../x"},
        {"", "/inst", "", "Empty path []"},
        {"a?b", "/inst", "", "Forbidden symbol in path a?b"},
        {"a", ".inst", "", "Path must not start with dot: .inst"},
    };
    for (const Case& c : cases) {
        CapturingLogger capture;
        PathAR result;
        std::string error = ErrorOf([&] { result = PathAR::FromRel(c.relPath, c.root); });
        EXPECT_EQ(error, c.message.empty() ? "<no error>" : c.message) << c.relPath << " in " << c.root;
        if (c.message.empty()) {
            EXPECT_EQ(result.abs, c.abs);
            EXPECT_EQ(result.rel, c.relPath);
        }
    }
    PathAR empty;
    EXPECT_EQ(empty.abs, "");
    EXPECT_EQ(empty.rel, "");
}

TEST(Path, IsHttp) {
    EXPECT_TRUE(PathAR::IsHttp("http://a/b"));
    EXPECT_TRUE(PathAR::IsHttp("http://"));
    EXPECT_TRUE(PathAR::IsHttp("https://a/b"));
    EXPECT_FALSE(PathAR::IsHttp("https:/a/b"));
    EXPECT_FALSE(PathAR::IsHttp("HTTP://a/b"));
    EXPECT_FALSE(PathAR::IsHttp("http:/"));
    EXPECT_FALSE(PathAR::IsHttp("/inst/http://"));
}

TEST(Path, Prefixes) {
    struct Case {
        std::string path, prefix, prefixed;
    };
    // The prefix goes right after the last slash, or to the front when there is none. A name that
    // already has it gets a second one, and UnPrefixFile takes off just one, so each row works in
    // both directions.
    const Case cases[] = {
        {"a/b.zip", "__x", "a/__xb.zip"},
        {"b.zip", "__repacked__", "__repacked__b.zip"},
        {"/inst/base/pak.pk4", "__download12__", "/inst/base/__download12__pak.pk4"},
        {"dir/", "__x", "dir/__x"},
        {"__x/__xa.zip", "__x", "__x/__x__xa.zip"},
        {"a/b.zip", "", "a/b.zip"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PrefixFile(c.path, c.prefix), c.prefixed) << c.path;
        EXPECT_EQ(UnPrefixFile(c.prefixed, c.prefix), c.path) << c.prefixed;
    }
    // UnPrefixFile does not look at the file name alone: in __xdir/plain.zip the folder loses the
    // prefix. Where it occurs twice only the last one goes, and a path without it comes back
    // unchanged.
    EXPECT_EQ(UnPrefixFile("dir/plain.zip", "__x"), "dir/plain.zip");
    EXPECT_EQ(UnPrefixFile("__xdir/plain.zip", "__x"), "dir/plain.zip");
    EXPECT_EQ(UnPrefixFile("a/__xb/__xc.zip", "__x"), "a/__xb/c.zip");
}

// GetDirPath drops the last slash and what follows, so /c.zip gives an empty string. It raises an
// error when there is no slash, unlike Dirname, which answers "/" and "." in these two cases.
TEST(Path, Pieces) {
    EXPECT_EQ(GetDirPath("a/b/c.zip"), "a/b");
    EXPECT_EQ(GetDirPath("/c.zip"), "");
    EXPECT_EQ(GetFilename("a/b/c.zip"), "c.zip");
    EXPECT_EQ(GetFilename("c.zip"), "c.zip");
    CapturingLogger capture;
    EXPECT_EQ(ErrorOf([] { GetDirPath("c.zip"); }), "Path c.zip has no directory part");
    EXPECT_EQ(ErrorOf([] { GetFilename("a/b/"); }), "Path a/b/ ends with a slash, so it names no file");
}

TEST(Path, DirnameIsWhereTheSystemLooksForTheName) {
    // The cut is at the last slash even when nothing follows it, so "a/" gives "a", where the
    // POSIX dirname would give ".".
    const std::pair<const char*, const char*> cases[] = {
        {"a/b/c.zip", "a/b"}, {"/c.zip", "/"}, {"c.zip", "."}, {"/a/b", "/a"}, {"a/", "a"}, {"", "."},
    };
    for (const auto& c : cases) EXPECT_EQ(Dirname(c.first), c.second) << c.first;
}

TEST(Path, FullPaths) {
    EXPECT_EQ(GetFullPath("base/textures.pk4", "textures/a.dds"), "base/textures.pk4||textures/a.dds");
    struct Case {
        std::string fullPath, zipPath, filename;
    };
    // The split is at the first "||", and later ones belong to the file name. In a|b|||c the first
    // pair starts right after b, which leaves "|c" as the name. Either side may be empty.
    const Case cases[] = {
        {"base/textures.pk4||textures/a.dds", "base/textures.pk4", "textures/a.dds"},
        {"a.pk4||b||c", "a.pk4", "b||c"},
        {"||x", "", "x"},
        {"a.pk4||", "a.pk4", ""},
        {"a|b|||c", "a|b", "|c"},
    };
    for (const Case& c : cases) {
        // Non-empty start values prove that both outputs are overwritten, including with an empty
        // part.
        std::string zipPath = "stale", filename = "stale";
        ParseFullPath(c.fullPath, zipPath, filename);
        EXPECT_EQ(zipPath, c.zipPath) << c.fullPath;
        EXPECT_EQ(filename, c.filename) << c.fullPath;
    }
    CapturingLogger capture;
    std::string zipPath, filename;
    // A single bar is no separator.
    EXPECT_EQ(ErrorOf([&] { ParseFullPath("a.pk4|b", zipPath, filename); }),
              "Cannot split fullname into zip path and filename: a.pk4|b");
}
