/*
 * Writes checksummed zips to temporary directories and checks both the bytes produced and how the
 * readers treat good, altered and foreign archives. An archive holds a stored hash.txt, with
 * "frMH:" and the payload's hex digest, followed by the deflated payload. Reading the digest looks
 * at hash.txt alone, while reading the payload also hashes it and compares the two, so several
 * tests expect one call to succeed and the other to fail. Expected digests are computed straight
 * from the payload, and Python's zipfile builds the archives that the writer itself would not
 * produce.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <random>
#include <regex>

#include "ferry/base/Hash.h"
#include "ferry/base/Logging.h"
#include "ferry/manifest/ChecksummedZip.h"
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

// Hashes the raw bytes without going through any zip code, so it serves as an independent expected
// value.
std::string HexOf(const std::string& bytes) {
    Hasher hasher;
    hasher.Update(bytes.data(), bytes.size());
    return hasher.Finalize().Hex();
}

// The standard fixes the output of mt19937 for a given seed, so a failure can be repeated with the
// same bytes. Each char keeps the low 8 bits of one number; such data hardly compresses.
std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = char(random());
    return bytes;
}

void Write(const std::string& path, const std::string& payload, const char* entry = "data.ini") {
    WriteChecksummedZip(path.c_str(), payload.data(), uint32_t(payload.size()), entry);
}

// Builds the string from a byte range, so zero bytes in the payload survive the comparison.
std::string Read(const std::string& path, const char* entry = "data.ini") {
    std::vector<uint8_t> bytes = ReadChecksummedZip(path.c_str(), entry);
    return std::string(bytes.begin(), bytes.end());
}

// Builds a zip with Python's zipfile from (name, contents, stored?) triples.
void PythonZip(const std::string& path, const std::vector<std::tuple<std::string, std::string, bool>>& entries,
               const ScopedTempDir& dir) {
    // Contents reach the script through files, not as Python literals, so they may hold arbitrary
    // bytes such as line ends.
    std::string script = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\n";
    for (size_t i = 0; i < entries.size(); i++) {
        // Numbered by position, so the next archive built in the same directory overwrites these
        // files.
        std::string contentPath = dir / ("entry" + std::to_string(i));
        WriteFile(contentPath, std::get<1>(entries[i]));
        script += "z.writestr(zipfile.ZipInfo(" + ShellQuote(std::get<0>(entries[i])) + ",(2000,1,1,0,0,0)),open(" +
                  ShellQuote(contentPath) + ",'rb').read(),zipfile." +
                  (std::get<2>(entries[i]) ? "ZIP_STORED" : "ZIP_DEFLATED") + ")\n";
    }
    script += "z.close()\n";
    WriteFile(dir / "make.py", script);
    // Starts as a failure, so a status that is never set cannot pass the check below.
    int status = -1;
    RunCommand("python3 " + ShellQuote(dir / "make.py") + " " + ShellQuote(path), &status);
    // Leaves only this helper when it fails; the calling test goes on and then reports errors
    // about the absent archive too.
    ASSERT_EQ(status, 0);
}

}  // namespace

TEST(ChecksummedZip, RoundTripsPayloadsAndStoresTheirDigest) {
    struct Case {
        const char* name;
        std::string payload;
    };
    // The explicit length 6 is needed for "zero bytes", because the string would otherwise end at
    // the first zero byte. The large payloads cover both extremes of deflate: output about as long
    // as the input, and output far shorter.
    const Case cases[] = {
        {"empty", ""},
        {"text", "[File a.pk4||x]\ncontentsHash=00\n\n"},
        {"zero bytes", std::string("a\0b\0\0c", 6)},
        {"incompressible", RandomBytes(300000, 1)},
        {"compressible", std::string(2000000, 'q')},
    };
    CapturingLogger capture;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir dir;
        std::string path = dir / "m.iniz";
        Write(path, c.payload);
        EXPECT_EQ(Read(path), c.payload);
        EXPECT_EQ(GetHashOfChecksummedZip(path.c_str()).Hex(), HexOf(c.payload));
    }
}

// Equal payloads must give equal files, so neither the path nor the time of writing may enter the
// archive. The entry's name does enter it, which is why the third archive differs.
TEST(ChecksummedZip, SamePayloadGivesIdenticalBytesWhateverThePath) {
    CapturingLogger capture;
    ScopedTempDir dir;
    mkdir((dir / "sub").c_str(), 0777);
    std::string payload = "[s]\nk=v\n\n";
    Write(dir / "a.iniz", payload);
    Write(dir / "sub/b.iniz", payload);
    EXPECT_EQ(ReadFile(dir / "a.iniz"), ReadFile(dir / "sub/b.iniz"));

    Write(dir / "c.iniz", payload, "other.ini");
    EXPECT_NE(ReadFile(dir / "a.iniz"), ReadFile(dir / "c.iniz"));
}

// The offset is the 30-byte local header plus the 8 characters of "hash.txt". The text is 5 + 64 =
// 69 bytes long and ends at 107, well within the 128 bytes that a remote lookup fetches.
TEST(ChecksummedZip, HashTextSitsAtOffset38OfTheFirst128Bytes) {
    CapturingLogger capture;
    ScopedTempDir dir;
    std::string payload = RandomBytes(5000, 2);
    Write(dir / "m.iniz", payload);
    std::string head = ReadFile(dir / "m.iniz").substr(0, 128);
    EXPECT_EQ(head.substr(30, 8), "hash.txt");
    EXPECT_EQ(head.substr(38, 69), "frMH:" + HexOf(payload));
    // The first match must be the real one, since a reader that searches for the prefix stops
    // there.
    EXPECT_EQ(head.find("frMH:"), 38u);
}

TEST(ChecksummedZip, RealToolsReadTheArchive) {
    CapturingLogger capture;
    ScopedTempDir dir;
    std::string path = dir / "m.iniz";
    // A long run followed by random bytes, 11000 in all, which is the size expected in the
    // listing.
    std::string payload = std::string(10000, 'x') + RandomBytes(1000, 3);
    Write(path, payload);

    int status = -1;
    // Testing makes unzip inflate each entry and check its CRC, independently of the project's
    // reader.
    RunCommand("unzip -tqq " + ShellQuote(path), &status);
    EXPECT_EQ(status, 0);

    // Entry order, methods, level-9 flag bits, the fixed date, and nothing extra anywhere.
    WriteFile(dir / "list.py",
              "import zipfile,sys\n"
              "z=zipfile.ZipFile(sys.argv[1])\n"
              "print(repr(z.comment))\n"
              "for i in z.infolist():\n"
              "  print(i.filename,i.compress_type,i.flag_bits,i.date_time,i.create_version,i.extract_version,"
              "i.internal_attr,i.external_attr,repr(i.extra),repr(i.comment),i.file_size)\n");
    std::string listing = RunCommand("python3 " + ShellQuote(dir / "list.py") + " " + ShellQuote(path), &status);
    EXPECT_EQ(status, 0);
    // Method 0 means stored and 8 deflated. hash.txt has to stay stored, or its digest could not
    // be read as plain text from the first bytes of the file.
    EXPECT_EQ(listing,
              "b''\n"
              "hash.txt 0 0 (2000, 1, 1, 0, 0, 0) 0 20 0 0 b'' b'' 69\n"
              "data.ini 8 2 (2000, 1, 1, 0, 0, 0) 0 20 0 0 b'' b'' 11000\n");
    // Matches to the last character, so hash.txt ends without a line break.
    EXPECT_EQ(RunCommand("unzip -p " + ShellQuote(path) + " hash.txt"), "frMH:" + HexOf(payload));
}

TEST(ChecksummedZip, WritingReplacesAnExistingFileAndLeavesNoTemporary) {
    CapturingLogger capture;
    ScopedTempDir dir;
    std::string path = dir / "m.iniz";
    WriteFile(path, "not a zip at all");
    Write(path, "new");
    EXPECT_EQ(Read(path), "new");
    // The -A option lists dot files as well, so a leftover under a hidden name would also show.
    EXPECT_EQ(RunCommand("ls -A " + ShellQuote(dir.path())), "m.iniz\n");
}

TEST(ChecksummedZip, FailedWriteKeepsWhatWasThereAndCleansUp) {
    CapturingLogger capture;
    ScopedTempDir dir;
    // A directory at the final name cannot be replaced by a file.
    std::string blocked = dir / "blocked.iniz";
    mkdir(blocked.c_str(), 0777);
    WriteFile(blocked + "/keep", "k");
    // The zip is first written whole under the ".__temp__" name and then renamed, so the failure
    // comes only at the last step. By then the temporary exists and has to be removed.
    EXPECT_EQ(ErrorOf([&] { Write(blocked, "payload"); }),
              "Failed to rename file " + blocked + ".__temp__ to " + blocked + " (error 21: Is a directory)");
    EXPECT_EQ(RunCommand("ls -A " + ShellQuote(dir.path())), "blocked.iniz\n");
    EXPECT_EQ(ReadFile(blocked + "/keep"), "k");

    std::string missingDir = dir / "nowhere/m.iniz";
    // Here the temporary itself cannot be created, so the error comes from the start of the write.
    EXPECT_EQ(ErrorOf([&] { Write(missingDir, "payload"); }),
              "Failed to create zip file \"" + missingDir + ".__temp__\": No such file or directory");
}

TEST(ChecksummedZip, ReadingRefusesDamagedOrForeignArchives) {
    CapturingLogger capture;
    ScopedTempDir dir;
    // The digest of the one-byte payload "A", so "B" in the first case is an intact entry that
    // merely does not match.
    const std::string goodHash = "frMH:" + HexOf("A");
    struct Case {
        const char* name;
        std::vector<std::tuple<std::string, std::string, bool>> entries;
        std::string expectedHashError;  // from GetHashOfChecksummedZip; empty when it succeeds
        std::string expectedReadError;  // from ReadChecksummedZip; "@" stands for the archive's path
    };
    const std::string noHash = "Minizip error -100 (no such entry) while locating entry \"hash.txt\" in zip file \"@\"";
    const std::string longHash = "Checksummed zip \"@\" has a hash entry of 70 bytes instead of 69";
    const std::string badPrefix = "Checksummed zip \"@\" has a hash entry that does not begin with \"frMH:\"";
    // Where hash.txt is unusable, both calls report the same error. Where only the payload is
    // wrong or absent, the digest is still returned and just the read fails. The last case swaps
    // the two storage methods, which the local readers accept because they go through the zip
    // directory.
    const Case cases[] = {
        {"payload replaced",
         {{"hash.txt", goodHash, true}, {"data.ini", "B", false}},
         "",
         "Entry data.ini of checksummed zip \"@\" has hash " + HexOf("B") + ", its hash entry says " + HexOf("A")},
        {"no hash entry", {{"data.ini", "A", false}}, noHash, noHash},
        {"hash entry in other case", {{"HASH.TXT", goodHash, true}, {"data.ini", "A", false}}, noHash, noHash},
        {"no payload entry",
         {{"hash.txt", goodHash, true}, {"other.ini", "A", false}},
         "",
         "Minizip error -100 (no such entry) while locating entry \"data.ini\" in zip file \"@\""},
        {"hash text with a line end",
         {{"hash.txt", goodHash + "\n", true}, {"data.ini", "A", false}},
         longHash,
         longHash},
        {"wrong prefix", {{"hash.txt", "frMX:" + HexOf("A"), true}, {"data.ini", "A", false}}, badPrefix, badPrefix},
        {"upper-case hex",
         {{"hash.txt", "frMH:" + std::string(64, 'A'), true}, {"data.ini", "A", false}},
         "Cannot parse hex digest digit A",
         "Cannot parse hex digest digit A"},
        {"deflated hash entry still works", {{"hash.txt", goodHash, false}, {"data.ini", "A", true}}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / (std::string(c.name) + ".iniz");
        PythonZip(path, c.entries, dir);
        // Takes `expected` by value because it puts the archive's path in place of the "@". Only
        // the first one is replaced, so a message may hold no more than one. An empty expectation
        // means that the call must succeed.
        auto check = [&](const std::string& actual, std::string expected) {
            size_t at = expected.find('@');
            if (at != std::string::npos)
                expected.replace(at, 1, path);
            EXPECT_EQ(actual, expected.empty() ? "<no error>" : expected);
        };
        check(ErrorOf([&] { GetHashOfChecksummedZip(path.c_str()); }), c.expectedHashError);
        check(ErrorOf([&] { Read(path); }), c.expectedReadError);
    }
}

TEST(ChecksummedZip, TamperedCompressedBytesAreCaught) {
    CapturingLogger capture;
    ScopedTempDir dir;
    std::string path = dir / "m.iniz";
    std::string payload(1000, 'z');
    Write(path, payload);
    std::string bytes = ReadFile(path);
    // The payload's data follows its 30-byte header and 8-byte name after the 107-byte hash entry.
    ASSERT_EQ(bytes.substr(107 + 30, 8), "data.ini");
    // The hash entry takes 30 + 8 + 69 = 107 bytes and the payload's header and name another 38,
    // so its deflate data starts at 145. This changes the third byte of it, at 147, and leaves the
    // headers intact.
    bytes[107 + 38 + 2] ^= 0x55;
    WriteFile(path, bytes);
    std::string error = ErrorOf([&] { Read(path); });
    // zlib no longer inflates the stream
    EXPECT_EQ(error,
              "Minizip error -3 (the compressed data is corrupt) while reading entry \"data.ini\" of zip file \"" +
                  path + "\"");
    // The digest comes from hash.txt alone, so it is still that of the original payload.
    EXPECT_EQ(GetHashOfChecksummedZip(path.c_str()).Hex(), HexOf(payload));
}

// A file that cannot be opened is reported with the system's error, and one that opens but has no
// zip structure with a reason of its own.
TEST(ChecksummedZip, MissingOrNonZipFilesFailToOpen) {
    CapturingLogger capture;
    ScopedTempDir dir;
    std::string missing = dir / "missing.iniz";
    EXPECT_EQ(ErrorOf([&] { GetHashOfChecksummedZip(missing.c_str()); }),
              "Failed to open zip file \"" + missing + "\" (error 2: No such file or directory)");
    std::string text = dir / "text.iniz";
    WriteFile(text, "[s]\nk=v\n");
    EXPECT_EQ(ErrorOf([&] { Read(text); }), "Failed to open zip file \"" + text + "\" (not a zip archive)");
}
