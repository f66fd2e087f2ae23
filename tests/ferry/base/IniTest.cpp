/*
 * Checks the INI text format in both directions, then the plain file functions that store it.
 * Parse takes the parser's whole result, while ParseCopying builds the same list section by
 * section from the callback, and the table of accepted texts runs through both. File tests work in
 * temporary directories and look at the raw bytes as well as the parsed data, so an error that
 * writer and reader share can still show. Failure tests compare the thrown message and also the
 * line that a CapturingLogger received for it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Ini.h"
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

IniData Parse(const std::string& text) {
    return ParseIniText(text.data(), text.size());
}

// The same through a reader that copies each section and leaves the parser's strings in place,
// as the manifest's reader does.
IniData ParseCopying(const std::string& text) {
    IniData result;
    // Both arguments are named references, so emplace_back copies them and the parser gets its
    // strings back still filled. If the parser reused them without clearing, pairs of one section
    // would turn up in the next.
    ForEachIniSection(text.data(), text.size(),
                      [&](std::string& name, IniSect& pairs) { result.emplace_back(name, pairs); });
    return result;
}

}  // namespace

TEST(IniFormat, TwoSectionsGiveExactlyFiveLines) {
    IniData data = {{"a", {{"x", "1"}}}, {"b", {}}};
    // A blank line closes each section, even one without pairs: header, pair and blank for a, then
    // header and blank for b, which makes five. No sections give no text at all, not a lone line
    // feed.
    EXPECT_EQ(FormatIniText(data), "[a]\nx=1\n\n[b]\n\n");
    EXPECT_EQ(FormatIniText({}), "");
}

TEST(IniFormat, WritesNamesKeysAndValuesVerbatim) {
    // Nothing is escaped or trimmed. The empty key with the value "=;#" comes out as "==;#", and
    // repeated keys keep their order and number.
    IniData data = {{" s ", {{"k ", " v"}, {"", "=;#"}, {"dup", "1"}, {"dup", "2"}}}};
    EXPECT_EQ(FormatIniText(data), "[ s ]\nk = v\n==;#\ndup=1\ndup=2\n\n");
}

TEST(IniFormat, LongLinesAreWrittenWhole) {
    // A writer that formats lines through a buffer of fixed size would cut this value, and the
    // round trip would then differ.
    std::string longValue(40000, 'v');
    IniData data = {{"s", {{"k", longValue}}}};
    EXPECT_EQ(Parse(FormatIniText(data)), data);
}

TEST(IniParse, LinesTable) {
    struct Case {
        const char* name;
        std::string text;
        IniData expected;
    };
    // Trimming applies to the whole line before it is classified, and not again to key or value:
    // "key = value" gives "key " and " value". The split is at the first equals sign, so "k==v"
    // gives k with "=v", and "=v" gives an empty key. A hash starts a comment only at the front of
    // the trimmed line, and a semicolon never does. After "[]" pairs are dropped, as before the
    // first header, until a named section begins; here b=2 vanishes and t is kept.
    const Case cases[] = {
        {"empty text", "", {}},
        {"only blanks and comments", "\n  \n# c\n\t#x=y\n\r\n", {}},
        {"pairs before the first header are dropped", "a=b\n[s]\nc=d\n", {{"s", {{"c", "d"}}}}},
        {"header with spaces around", "  [s]  \nk=v", {{"s", {{"k", "v"}}}}},
        {"header keeps inner spaces", "[ a ]\n", {{" a ", {}}}},
        {"bracketed pair is a header", "[a=b]\n", {{"a=b", {}}}},
        {"empty header drops its pairs", "[s]\na=1\n[]\nb=2\n[t]\n", {{"s", {{"a", "1"}}}, {"t", {}}}},
        {"split at first equals", "[s]\nk==v\n=v\nk=\n", {{"s", {{"k", "=v"}, {"", "v"}, {"k", ""}}}}},
        {"key and value not trimmed again", "[s]\nkey = value\n", {{"s", {{"key ", " value"}}}}},
        {"hash and semicolon inside lines are text", "[s]\nk=a#b;c\n;x=y\n", {{"s", {{"k", "a#b;c"}, {";x", "y"}}}}},
        {"duplicate sections stay separate",
         "[s]\na=1\n[t]\n[s]\na=2\na=3\n",
         {{"s", {{"a", "1"}}}, {"t", {}}, {"s", {{"a", "2"}, {"a", "3"}}}}},
        {"last line without line feed", "[s]\nk=v", {{"s", {{"k", "v"}}}}},
        {"trims tabs, form and vertical feeds", "\t[s]\f\n\vk=v\t\n", {{"s", {{"k", "v"}}}}},
        {"sections of fewer, more and no pairs",
         "[s]\na=1\nb=2\nc=3\n[t]\nd=4\n[u]\n[v]\ne=5\nf=6\n",
         {{"s", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
          {"t", {{"d", "4"}}},
          {"u", {}},
          {"v", {{"e", "5"}, {"f", "6"}}}}},
    };
    for (const Case& c : cases) {
        // The first check takes the strings as Parse returns them, the second takes copies made in
        // the callback. A fault that depends on how the callback treats its arguments fails only
        // one of them.
        EXPECT_EQ(Parse(c.text), c.expected) << c.name;
        EXPECT_EQ(ParseCopying(c.text), c.expected) << c.name << ", copied";
    }
}

TEST(IniParse, CrLfReadsLikeLf) {
    std::string lf = "[a]\nx=1\ny=\n\n# c\n[b]\nz=2\n";
    std::string crlf = "[a]\r\nx=1\r\ny=\r\n\r\n# c\r\n[b]\r\nz=2\r\n";
    // The carriage return must go before the line is split, or y would hold "\r" instead of an
    // empty value and the blank line would be refused as no pair.
    EXPECT_EQ(Parse(crlf), Parse(lf));
    EXPECT_EQ(Parse(lf), (IniData{{"a", {{"x", "1"}, {"y", ""}}}, {"b", {{"z", "2"}}}}));
}

TEST(IniParse, BytesAreNotInterpreted) {
    // 0xff and 0xfe never occur in valid UTF-8, so a parser that decoded the text would refuse or
    // change them. The control byte 0x01 must also survive at the end of the key.
    std::string text = "[s\xc3\xa9]\nk\x01=\xff\xfe\n";
    EXPECT_EQ(Parse(text), (IniData{{"s\xc3\xa9", {{"k\x01", "\xff\xfe"}}}}));
}

TEST(IniParse, RefusesLinesThatAreNoPair) {
    struct Case {
        std::string text;
        std::string message;
    };
    // A header needs both its brackets at the ends of the trimmed line, so "[s] x" and "[" are
    // tried as pairs and fail for want of an equals sign. The message quotes the line after
    // trimming. The last case shows that a pair before any header is dropped quietly, while a line
    // that is no pair is refused even there.
    const Case cases[] = {
        {"[s] x\n", "Cannot parse ini line: [s] x"},
        {"[s]\n  just words \r\n", "Cannot parse ini line: just words"},
        {"[s]\n[\n", "Cannot parse ini line: ["},
        {"a=b\nnoequals", "Cannot parse ini line: noequals"},
    };
    for (const Case& c : cases) {
        CapturingLogger capture;
        EXPECT_EQ(ErrorOf([&] { Parse(c.text); }), c.message) << c.text;
        // The failure is logged once as well as thrown. ASSERT ends the test here if the list is
        // empty, before it is indexed.
        ASSERT_EQ(capture.lines.size(), 1u);
        EXPECT_EQ(capture.lines[0].code, lcFailure);
        EXPECT_EQ(capture.lines[0].severity, sevError);
    }
}

TEST(IniFile, PlainRoundTrip) {
    ScopedTempDir dir;
    std::string path = dir / "state.ini";
    // Section a and key x both occur twice, so a reader or writer that merged them in a map would
    // fail. The value "=3=" is written as "y==3=" and comes back whole because the split is at the
    // first equals sign.
    IniData data = {
        {"a", {{"x", "1"}, {"x", "2"}, {"path", "base/pak000.pk4||maps/a b.map"}}}, {"b", {}}, {"a", {{"y", "=3="}}}};
    WritePlainIniFile(path.c_str(), data);
    EXPECT_EQ(ReadFile(path), FormatIniText(data));
    EXPECT_EQ(ReadPlainIniFile(path.c_str()), data);
}

TEST(IniFile, WriteReplacesLongerFile) {
    ScopedTempDir dir;
    std::string path = dir / "a.ini";
    // The old content is far longer than the new, so writing over it without cutting it off would
    // leave a tail of x behind.
    WriteFile(path, std::string(100000, 'x'));
    WritePlainIniFile(path.c_str(), {{"s", {}}});
    EXPECT_EQ(ReadFile(path), "[s]\n\n");
}

TEST(IniFile, ReadsFilesLargerThanOneChunk) {
    ScopedTempDir dir;
    std::string path = dir / "big.ini";
    IniSect pairs;
    // Value lengths run from 0 to 49, so line ends fall at shifting offsets and lines can straddle
    // the edges between chunks. The text comes to about 679,000 bytes, well above the 196,608
    // asserted below.
    for (int i = 0; i < 20000; i++) pairs.emplace_back("key" + std::to_string(i), std::string(i % 50, 'v'));
    IniData data = {{"big", pairs}};
    WritePlainIniFile(path.c_str(), data);
    ASSERT_GT(ReadFile(path).size(), 3 * 65536u);
    EXPECT_EQ(ReadPlainIniFile(path.c_str()), data);
}

TEST(IniFile, WritingReplacesALinkAtTheNameInsteadOfWritingThroughIt) {
    ScopedTempDir dir, outside;
    WriteFile(outside / "victim", "outside");
    const std::string link = dir / "lastinstall.ini";
    // This link points to an existing file, whose content would change if the write followed it.
    // The second one dangles, so following it would create a new file named temp in the outside
    // directory.
    ASSERT_EQ(symlink((outside / "victim").c_str(), link.c_str()), 0);
    // A link at the temporary's name is replaced too, not followed.
    ASSERT_EQ(symlink((outside / "temp").c_str(), (link + ".__temp__").c_str()), 0);
    WritePlainIniFile(link.c_str(), {{"s", {{"k", "v"}}}});
    EXPECT_EQ(ReadFile(outside / "victim"), "outside");
    // Only victim may be there; a file named temp would mean that the temporary was opened through
    // its link.
    EXPECT_EQ(ListFilesBelow(outside.path()), std::vector<std::string>{"victim"});
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ReadFile(link), "[s]\nk=v\n\n");
    // The temporary's name must be free again after a successful write, with neither the planted
    // link nor a leftover file on it.
    EXPECT_FALSE(IsNameTaken(link + ".__temp__"));
}

TEST(IniFile, Failures) {
    ScopedTempDir dir;
    WriteFile(dir / "bad.ini", "[s]\nk=v\nbroken\n");
    std::string missing = dir / "missing.ini";
    std::string noDir = dir / "no/such/dir.ini";
    std::string bad = dir / "bad.ini";
    const std::string fifo = dir / "state.ini", huge = dir / "huge.ini";
    // A plain blocking open of a FIFO waits for the other end, and none exists here, so code that
    // opened it that way would hang the test instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // The comma operator creates the empty file before truncate stretches it to one byte over the
    // limit. No data is written, so the test stays quick despite the size.
    ASSERT_EQ(truncate((WriteFile(huge, ""), huge.c_str()), off_t(MAX_INI_TEXT_SIZE) + 1), 0);
    struct Case {
        const char* name;
        std::function<void()> action;
        std::string message;
        LogCode code;
    };
    // Actions that use local paths capture them by reference, so those strings must outlive the
    // loop below. On Linux, /dev/full opens normally and fails each write with error 28, which
    // reaches the write error without filling a disk.
    const Case cases[] = {
        {"empty path",
         [] {
             WritePlainIniFile("", {{"s", {}}});
         },
         "Path to write INI file is empty", lcFailure},
        {"missing file", [&] { ReadPlainIniFile(missing.c_str()); },
         "Failed to open file \"" + missing + "\" (error 2: No such file or directory)", lcCantOpenFile},
        {"unwritable place", [&] { WritePlainIniFile(noDir.c_str(), {}); },
         "Failed to open file \"" + noDir + "\" (error 2: No such file or directory)", lcCantOpenFile},
        {"unparsable line", [&] { ReadPlainIniFile(bad.c_str()); }, "Cannot parse ini line: broken", lcFailure},
        {"directory", [&] { ReadPlainIniFile(dir.path().c_str()); },
         "Failed to open file \"" + dir.path() + "\" (not a regular file)", lcCantOpenFile},
        // State and configuration files are never waited on.
        {"FIFO read", [&] { ReadPlainIniFile(fifo.c_str()); },
         "Failed to open file \"" + fifo + "\" (not a regular file)", lcCantOpenFile},
        {"FIFO written", [&] { WritePlainIniFile(fifo.c_str(), {}); },
         "Failed to open file \"" + fifo + "\" (not a regular file)", lcCantOpenFile},
        {"text over the cap", [&] { ReadPlainIniFile(huge.c_str()); },
         "File \"" + huge + "\" holds more than 134217728 bytes, the most an INI file may hold", lcFailure},
        {"disk full",
         [] {
             WritePlainIniFile("/dev/full", {{"s", {{"k", "v"}}}});
         },
         "Failed to write file \"/dev/full\" (error 28: No space left on device)", lcFailure},
    };
    for (const Case& c : cases) {
        CapturingLogger capture;
        EXPECT_EQ(ErrorOf(c.action), c.message) << c.name;
        ASSERT_FALSE(capture.lines.empty()) << c.name;
        // Only the last line is compared, so an action may log other lines before the one that
        // belongs to its error.
        EXPECT_EQ(capture.lines.back().code, c.code) << c.name;
    }
}
