// Inputs found by the fuzz targets, and the faults behind them, as cases of the normal suite.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ferry/base/Ini.h"
#include "ferry/manifest/ChecksummedZip.h"
#include "ferry/manifest/IniZipped.h"
#include "ferry/manifest/Manifest.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

// Each test appends its own subfolder here, manifest_ini/ or checksummed_zip/, so the trailing
// slash is needed.
const std::string DATA_DIR = std::string(TESTS_SOURCE_DIR) + "/data/fuzz/";
// Sixty-four hex digits make a well-formed digest, so reading gets past both hash keys and fails
// on the value under test.
const std::string HASH = std::string(64, 'a');

// One manifest section with the given byte range, CRC and compression method.
std::string ManifestText(const std::string& byterange, const std::string& crc32, const std::string& method) {
    // The keys stand in the order the reader expects. Reading stops at the first bad value, so
    // what comes before the broken one has to be valid for the expected message to appear.
    return "[File base/pak000.pk4||a.txt]\ncontentsHash=" + HASH + "\ncompressedHash=" + HASH +
           "\nbyterange=" + byterange + "\npackage=game\ncrc32=" + crc32 +
           "\nlastModTime=1\ncompressionMethod=" + method +
           "\ngpbitFlag=0\ncompressedSize=4\ncontentsSize=4\ninternalAttribs=0\nexternalAttribs=0\n";
}

// The callers drop the returned manifest, since only the exception matters. Parsing from memory
// also means that the messages name the section but no file.
Ferry::Manifest ReadManifest(const std::string& text) {
    Ferry::Manifest manifest;
    manifest.ReadFromIni(Ferry::ParseIniText(text.data(), text.size()), "/games/gloamreach");
    return manifest;
}

TEST(FuzzRegression, ManifestNumbersThatCannotBeConvertedAreTheSystemsError) {
    struct Case {
        const char* what;
        std::string byterange, crc32, error;
    };
    // The 23-digit CRC overflows even a 64-bit integer, yet the message speaks of the 32 bits of
    // the field. In "\xd1-87" the hex escape ends at the hyphen, which is no hex digit, so the
    // start of the range is the single byte 0xD1.
    const std::vector<Case> cases = {
        {"letters", "0-87", "ttribs=0",
         "crc32=ttribs=0 in [File base/pak000.pk4||a.txt] is not a plain decimal number"},
        {"empty", "0-87", "", "crc32= in [File base/pak000.pk4||a.txt] is empty"},
        {"past 64 bits", "0-87", "99999999999999999999999",
         "crc32=99999999999999999999999 in [File base/pak000.pk4||a.txt] does not fit 32 bits"},
        {"byterange begin", "\xd1-87", "1",
         "byterange=\xd1-87 in [File base/pak000.pk4||a.txt]: its start is not a plain decimal number"},
        {"byterange without end", "5-", "1", "byterange=5- in [File base/pak000.pk4||a.txt]: its end is empty"},
        {"byterange end past 64 bits", "0-99999999999999999999", "1",
         "byterange=0-99999999999999999999 in [File base/pak000.pk4||a.txt]: its end does not fit 32 bits"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ErrorOf([&] { ReadManifest(ManifestText(c.byterange, c.crc32, "8")); }), c.error) << c.what;
}

TEST(FuzzRegression, SavedManifestInputsAreRefusedWithAnError) {
    struct Case {
        const char* file;
        std::string error;
    };
    // The second message is split into two literals after \xff because the next character, A, is a
    // hex digit and would otherwise be taken into the escape.
    const std::vector<Case> cases = {
        {"crc32_not_a_number.ini",
         "crc32=ttribs=0 in [File base/pak000.pk4||textures/t000.dds] is not a plain decimal number"},
        {"byterange_not_a_number.ini",
         "byterange=\xd1-87 in [File ba0.pile baak000.pk%||textures\xff"
         "A000.dds]: its start is not a plain decimal number"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ErrorOf([&] { ReadManifest(ReadFile(DATA_DIR + "manifest_ini/" + c.file)); }), c.error) << c.file;
}

// Sets the uncompressed size of the archive's last entry, in its local and its central header.
void ForgeLastEntrySize(const std::string& path, uint32_t size) {
    std::string bytes = ReadFile(path);
    // Searching from the back finds the last header of each kind. Both belong to the same entry as
    // long as the directory lists entries in the order they were written.
    const size_t local = bytes.rfind("PK\x03\x04");
    const size_t central = bytes.rfind("PK\x01\x02");
    ASSERT_NE(local, std::string::npos);
    ASSERT_NE(central, std::string::npos);
    // The uncompressed size lies 22 bytes into a local header and 24 into a central one. It is
    // stored low byte first, so 0xFFFFFFF0 becomes F0 FF FF FF.
    for (size_t at : {local + 22, central + 24})
        for (int k = 0; k < 4; k++) bytes[at + k] = char((size >> (8 * k)) & 0xFF);
    WriteFile(path, bytes);
}

TEST(FuzzRegression, ChecksummedZipWithForgedSizeIsRefusedWithoutAllocatingIt) {
    ScopedTempDir dir;
    const std::string path = dir / "manifest.iniz";
    const std::string payload = "[File a.pk4||b]\n";
    Ferry::WriteChecksummedZip(path.c_str(), payload.data(), uint32_t(payload.size()), "data.ini");
    // The payload entry data.ini is written after hash.txt, so it is the one forged. Its real
    // content is the 16 bytes of the payload, while the headers now claim 4294967280.
    ForgeLastEntrySize(path, 0xFFFFFFF0u);
    EXPECT_EQ(ErrorOf([&] { Ferry::ReadChecksummedZip(path.c_str(), "data.ini"); }),
              "Entry data.ini of zip file \"" + path + "\" holds 16 bytes instead of 4294967280");
    // As a manifest it is refused by its declared size, before anything is read.
    EXPECT_EQ(ErrorOf([&] { Ferry::ReadIniFile(path.c_str()); }),
              "Entry data.ini of zip file \"" + path + "\" declares 4294967280 bytes, more than the 134217728 allowed");
}

TEST(FuzzRegression, SavedChecksummedZipInputsAreRefusedWithAnError) {
    // Their deflate data breaks off long before the claimed size; minizip says so.
    for (const char* file : {"forged_size_278.iniz", "forged_size_555.iniz"}) {
        const std::string path = DATA_DIR + "checksummed_zip/" + file;
        // The failure comes while the entry is being opened, so neither the size comparison nor
        // the digest check is reached.
        EXPECT_EQ(ErrorOf([&] { Ferry::ReadChecksummedZip(path.c_str(), "data.ini"); }),
                  "Minizip error -103 (not a valid zip archive) while opening entry \"data.ini\" of zip file \"" +
                      path + "\"")
            << file;
    }
}

}  // namespace
