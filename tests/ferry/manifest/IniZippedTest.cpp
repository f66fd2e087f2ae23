/*
 * Checks how INI data is written to and read from disk, either as plain text or as a zip archive
 * that carries a digest of its payload. The tests write through WriteIniFile, then look at the
 * result both through ReadIniFile and from outside, as raw bytes or with the unzip tool, so that a
 * mistake shared by writer and reader would still show. The last test feeds the reader files that
 * are not what it expects and pins the error for each. Every test works in its own temporary
 * directory, and the zip and unzip commands must be installed.
 */
#include <gtest/gtest.h>

#include <regex>

#include "ferry/base/Ini.h"
#include "ferry/manifest/ChecksummedZip.h"
#include "ferry/manifest/IniZipped.h"
#include "support/TestSupport.h"

using namespace Ferry;
using testing_support::CapturingLogger;
using testing_support::ErrorOf;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::ScopedTempDir;
using testing_support::ShellQuote;
using testing_support::WriteFile;

namespace {

// Holds the awkward shapes a round trip has to keep: a value containing '=', an empty value, a
// section name used twice and a section without pairs. Comparing for equality also fixes the order
// of sections and pairs.
const IniData SAMPLE = {
    {"File a.pk4||x/y.txt", {{"contentsHash", std::string(64, '0')}, {"byterange", "0-10"}}},
    {"Settings", {{"k", "v=w"}, {"empty", ""}}},
    {"Settings", {}},
};

}  // namespace

TEST(IniFile, ModeFollowsLastCharacterOfPath) {
    ScopedTempDir dir;
    CapturingLogger capture;
    std::string plain = dir / "state.ini";
    WriteIniFile(plain.c_str(), {{"s", {}}});
    EXPECT_EQ(ReadFile(plain), "[s]\n\n");
    EXPECT_EQ(ReadIniFile(plain.c_str()), (IniData{{"s", {}}}));
    // The final z of the path selects the zipped form when no mode is given, for writing and
    // reading alike.
    std::string zipped = dir / "manifest.iniz";
    WriteIniFile(zipped.c_str(), {{"s", {}}});
    EXPECT_EQ(ReadFile(zipped).substr(0, 2), "PK");
    EXPECT_EQ(ReadIniFile(zipped.c_str()), (IniData{{"s", {}}}));
    // An explicit mode overrides the name. The reader needs the same mode passed, because by its
    // name this plain file would be taken for a zip.
    std::string plainZ = dir / "forced.iniz";
    WriteIniFile(plainZ.c_str(), {{"s", {}}}, IniMode::Plain);
    EXPECT_EQ(ReadFile(plainZ), "[s]\n\n");
    EXPECT_EQ(ReadIniFile(plainZ.c_str(), IniMode::Plain), (IniData{{"s", {}}}));
    std::string zippedIni = dir / "forced.ini";
    WriteIniFile(zippedIni.c_str(), {}, IniMode::Zipped);
    EXPECT_EQ(ReadFile(zippedIni).substr(0, 2), "PK");
}

TEST(IniZipped, RoundTripStoresThePlainTextAsDataIni) {
    CapturingLogger capture;
    ScopedTempDir dir;
    std::string path = dir / "manifest.iniz";
    WriteIniFile(path.c_str(), SAMPLE);
    EXPECT_EQ(ReadIniFile(path.c_str()), SAMPLE);

    // Starting from -1 means the check for 0 passes only if RunCommand has really stored an exit
    // status.
    int status = -1;
    EXPECT_EQ(RunCommand("unzip -Z1 " + ShellQuote(path), &status), "hash.txt\ndata.ini\n");
    EXPECT_EQ(status, 0);
    // An ordinary unzip tool gets the exact text of FormatIniText, so the archive can be read
    // without this library.
    EXPECT_EQ(RunCommand("unzip -p " + ShellQuote(path) + " data.ini"), FormatIniText(SAMPLE));

    std::vector<uint8_t> payload = ReadChecksummedZip(path.c_str(), "data.ini");
    EXPECT_EQ(std::string(payload.begin(), payload.end()), FormatIniText(SAMPLE));
}

TEST(IniZipped, SameDataGivesIdenticalFiles) {
    CapturingLogger capture;
    ScopedTempDir dir;
    WriteIniFile((dir / "a.iniz").c_str(), SAMPLE);
    WriteIniFile((dir / "b.ini").c_str(), SAMPLE, IniMode::Zipped);
    // The two files differ in name and in how the mode was chosen, so equal bytes show that
    // neither finds its way into the archive.
    EXPECT_EQ(ReadFile(dir / "a.iniz"), ReadFile(dir / "b.ini"));
    EXPECT_EQ(ReadIniFile((dir / "b.ini").c_str(), IniMode::Zipped), SAMPLE);
}

TEST(IniZipped, EmptyDataRoundTrips) {
    CapturingLogger capture;
    ScopedTempDir dir;
    std::string path = dir / "empty.iniz";
    WriteIniFile(path.c_str(), {});
    EXPECT_EQ(ReadIniFile(path.c_str()), IniData{});
}

TEST(IniZipped, ReadingRefusesWhatIsNotAVerifiedZippedIni) {
    CapturingLogger capture;
    ScopedTempDir dir;

    std::string plain = dir / "plain.iniz";
    WriteFile(plain, "[s]\nk=v\n");
    EXPECT_EQ(ErrorOf([&] { ReadIniFile(plain.c_str()); }),
              "Failed to open zip file \"" + plain + "\" (not a zip archive)");

    std::string missing = dir / "missing.iniz";
    EXPECT_EQ(ErrorOf([&] { ReadIniFile(missing.c_str()); }),
              "Failed to open zip file \"" + missing + "\" (error 2: No such file or directory)");

    std::string otherEntry = dir / "other.iniz";
    std::string text = "[s]\nk=v\n\n";
    // This archive is sound and has a matching digest. Only the entry name differs, so the refusal
    // comes from looking up data.ini.
    WriteChecksummedZip(otherEntry.c_str(), text.data(), uint32_t(text.size()), "other.ini");
    EXPECT_EQ(
        ErrorOf([&] { ReadIniFile(otherEntry.c_str()); }),
        "Minizip error -100 (no such entry) while locating entry \"data.ini\" in zip file \"" + otherEntry + "\"");

    // Info-ZIP replaces the payload but leaves the stored digest as it was.
    std::string tampered = dir / "tampered.iniz";
    WriteIniFile(tampered.c_str(), SAMPLE);
    // The replacement must be called data.ini, since zip replaces an entry only when the stored
    // name is the same.
    WriteFile(dir / "data.ini", "[s]\nk=changed\n\n");
    int status = -1;
    // Changing into the directory first keeps the directory out of the stored name. Otherwise zip
    // would add a second entry beside the original instead of replacing it.
    RunCommand("cd " + ShellQuote(dir.path()) + " && zip -q " + ShellQuote(tampered) + " data.ini", &status);
    ASSERT_EQ(status, 0);
    std::string error = ErrorOf([&] { ReadIniFile(tampered.c_str()); });
    // The pattern fixes the form of both digests, 64 lowercase hex digits, without spelling out
    // their values.
    EXPECT_TRUE(std::regex_match(error, std::regex("Entry data.ini of checksummed zip \"" + tampered +
                                                   "\" has hash [0-9a-f]{64}, its hash entry says [0-9a-f]{64}")))
        << error;
}
