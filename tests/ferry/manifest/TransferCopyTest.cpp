// Transfer copies: the version's archives at the same paths with the same files, stored entries
// deflated where that pays, deflated ones untouched, the same bytes every time.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ferry/base/StdFilesystem.h"
#include "ferry/manifest/Manifest.h"
#include "ferry/manifest/TransferCopy.h"
#include "support/TestSupport.h"
#include "support/ZipFixtures.h"

using namespace Ferry;
using namespace testing_support;

namespace {

std::string Text(int rows) {
    std::string s;
    for (int i = 0; i < rows; i++) s += "texture row " + std::to_string(i % 37) + " of a game file\n";
    return s;
}

std::string Noise(size_t size, uint32_t seed) {
    std::string s(size, '\0');
    for (char& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = char(seed >> 24);
    }
    return s;
}

// A published version: two archives, one in a folder, with stored text and noise, a deflated
// entry, an empty file, and times and attributes of their own.
void MakeVersion(const std::string& dir) {
    stdext::create_directories(dir + "/base");
    MinizipEntry text = MinizipEntryOf("maps/a.txt", Text(400), 0);
    text.dosDate = 0x4A215C21;
    text.externalAttribs = 0x81A40000;
    text.internalAttribs = 1;
    MinizipEntry noise = MinizipEntryOf("sound/b.ogg", Noise(5000, 3), 0);
    noise.externalAttribs = 0x81ED0000;
    MinizipEntry packed = MinizipEntryOf("scripts/c.script", Text(200), 8, 6);
    MinizipEntry empty = MinizipEntryOf("empty.cfg", "", 0);
    MakeMinizipZip(dir + "/base/pak000.pk4", {text, noise, packed, empty});
    MakeMinizipZip(dir + "/extra.zip", {MinizipEntryOf("z/last.txt", Text(50), 0)});
    WriteFile(dir + "/manifest.iniz", "not an archive: left out");
}

std::map<std::string, ZipEntryView> EntriesByName(const std::string& path) {
    std::map<std::string, ZipEntryView> byName;
    for (ZipEntryView& entry : ReadZipWithPython(path)) byName[entry.name] = entry;
    return byName;
}

}  // namespace

TEST(TransferCopyTest, HoldsTheSameFilesWithStoredOnesDeflatedWherePays) {
    ScopedTempDir temp;
    MakeVersion(temp / "version");
    const TransferCopyResult result = MakeTransferCopy(temp / "version", temp / "copy", TestExecutor(2));
    EXPECT_EQ(result.archives, (std::vector<std::string>{"base/pak000.pk4", "extra.zip"}));
    EXPECT_EQ(result.totals.entries, 5u);
    EXPECT_EQ(result.totals.deflated, 2u);  // the two texts; noise and the empty file stay stored

    for (const std::string& rel : result.archives) {
        SCOPED_TRACE(rel);
        const auto source = EntriesByName(temp / "version/" + rel);
        const auto copy = EntriesByName(temp / "copy/" + rel);
        ASSERT_EQ(copy.size(), source.size());
        for (const auto& [name, s] : source) {
            SCOPED_TRACE(name);
            const ZipEntryView& c = copy.at(name);
            EXPECT_EQ(c.contents, s.contents);
            EXPECT_EQ(c.crc, s.crc);
            EXPECT_EQ(c.dosDate, s.dosDate);
            EXPECT_EQ(c.internalAttribs, s.internalAttribs);
            EXPECT_EQ(c.externalAttribs, s.externalAttribs);
            EXPECT_EQ(c.extraLength, 0);
        }
    }
    const auto source = EntriesByName(temp / "version/base/pak000.pk4");
    const auto copy = EntriesByName(temp / "copy/base/pak000.pk4");
    EXPECT_EQ(copy.at("maps/a.txt").method, 8);
    EXPECT_LT(copy.at("maps/a.txt").compressedSize, source.at("maps/a.txt").compressedSize / 4);
    EXPECT_EQ(copy.at("sound/b.ogg").method, 0);
    EXPECT_EQ(copy.at("empty.cfg").method, 0);
    // A deflated file keeps its bytes: only those can serve a target that holds it so.
    EXPECT_EQ(copy.at("scripts/c.script").method, 8);
    EXPECT_EQ(copy.at("scripts/c.script").compressedSize, source.at("scripts/c.script").compressedSize);

    // Its manifest lists the copy's files, whose contents are the version's.
    Manifest copyManifest, versionManifest;
    copyManifest.ReadFromIniFile(result.manifestPath.c_str(), temp / "copy");
    versionManifest.AppendLocalZip(temp / "version/base/pak000.pk4", temp / "version", "");
    versionManifest.AppendLocalZip(temp / "version/extra.zip", temp / "version", "");
    ASSERT_EQ(copyManifest.size(), versionManifest.size());
    std::map<std::string, HashDigest> versionHashes;
    for (int i = 0; i < versionManifest.size(); i++)
        versionHashes[versionManifest[i].zipPath->rel + "|" + versionManifest[i].filename] =
            versionManifest[i].contentsHash;
    for (int i = 0; i < copyManifest.size(); i++)
        EXPECT_EQ(copyManifest[i].contentsHash,
                  versionHashes.at(copyManifest[i].zipPath->rel + "|" + copyManifest[i].filename));
}

TEST(TransferCopyTest, SameVersionGivesTheSameBytesWhateverTheThreads) {
    ScopedTempDir temp;
    MakeVersion(temp / "version");
    // Runs small enough that the entries are split across several of them.
    DeflatedCopySettings settings;
    settings.maxBytesInFlight = 4096;
    MakeTransferCopy(temp / "version", temp / "one", TestExecutor(1), settings);
    MakeTransferCopy(temp / "version", temp / "four", TestExecutor(4));
    for (const char* rel : {"base/pak000.pk4", "extra.zip", "manifest.iniz"}) {
        SCOPED_TRACE(rel);
        EXPECT_EQ(ReadFile(temp / std::string("one/") + rel), ReadFile(temp / std::string("four/") + rel));
    }
    EXPECT_FALSE(stdext::exists(temp / "one/extra.zip.partial"));
}

TEST(TransferCopyTest, RefusesAnOutputInsideTheVersion) {
    ScopedTempDir temp;
    MakeVersion(temp / "version");
    for (const char* out : {"version", "version/copy"}) {
        SCOPED_TRACE(out);
        EXPECT_NE(ErrorOf([&] {
                      MakeTransferCopy(temp / "version", temp / out, TestExecutor(2));
                  }).find("inside the version"),
                  std::string::npos);
    }
    EXPECT_FALSE(stdext::exists(temp / "version/copy"));
    EXPECT_NE(ErrorOf([&] { MakeTransferCopy(temp / "missing", temp / "copy", TestExecutor(2)); }), "<no error>");

    // A stored file whose bytes are not what its CRC-32 tells is refused, and its archive leaves
    // nothing under its name or a temporary one.
    MakeMinizipZip(temp / "version/broken.zip", {MinizipEntryOf("a.txt", Text(100), 0)});
    FlipByte(temp / "version/broken.zip", 30 + 5 + 10);
    EXPECT_NE(ErrorOf([&] {
                  MakeTransferCopy(temp / "version", temp / "out", TestExecutor(2));
              }).find("does not hold the data its CRC-32 tells"),
              std::string::npos);
    EXPECT_FALSE(stdext::exists(temp / "out/broken.zip"));
    EXPECT_FALSE(stdext::exists(temp / "out/broken.zip.partial"));
}
