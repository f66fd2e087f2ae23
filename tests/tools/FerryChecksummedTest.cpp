/*
 * Runs the ferry tool as a child process and checks what its checksummed pack, unpack and hash
 * actions print, write and return. Tests build their input in a temporary directory of their own,
 * so they share no state and can run in any order. RunFerry hands back status, standard output and
 * standard error apart. Packed archives are also read back through the library, so an error that
 * pack and unpack had in common would still show.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <utility>

#include "UsageText.h"
#include "ferry/base/Hash.h"
#include "ferry/manifest/ChecksummedZip.h"
#include "support/TestSupport.h"

using namespace Ferry;
using testing_support::CapturingLogger;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::ScopedTempDir;
using testing_support::ShellQuote;
using testing_support::WriteFile;

namespace {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// The arguments go to a shell as they stand, so callers must quote paths with ShellQuote. Standard
// error goes through stderr.txt in the test's directory, which a later run overwrites and which
// therefore appears in a listing of that directory.
Outcome RunFerry(const std::string& args, const ScopedTempDir& dir) {
    Outcome outcome;
    std::string errPath = dir / "stderr.txt";
    outcome.out = RunCommand(std::string(FERRY_TOOL_PATH) + " " + args + " 2>" + ShellQuote(errPath), &outcome.status);
    outcome.err = ReadFile(errPath);
    return outcome;
}

// Hashes the plain content in this process, which gives the tests an expected value that does not
// come from the tool.
std::string HexOf(const std::string& bytes) {
    Hasher hasher;
    hasher.Update(bytes.data(), bytes.size());
    return hasher.Finalize().Hex();
}

}  // namespace

TEST(FerryChecksummed, PackHashUnpackRoundTrip) {
    ScopedTempDir dir;
    // CR LF and a missing final line end must survive byte for byte.
    std::string text = "# comment\r\n[File a.pk4||b]\r\ncontentsHash=1\r\n\r\n[s]\nk=v";
    WriteFile(dir / "m.ini", text);
    std::string z = dir / "m.iniz";

    Outcome pack = RunFerry("checksummed pack " + ShellQuote(dir / "m.ini") + " " + ShellQuote(z), dir);
    EXPECT_EQ(pack.status, 0) << pack.err;
    // Joining the two streams lets one check prove that a successful pack prints nothing at all.
    EXPECT_EQ(pack.out + pack.err, "");
    CapturingLogger capture;
    // Without --entry, pack stores the text under the entry name data.ini.
    std::vector<uint8_t> payload = ReadChecksummedZip(z.c_str(), "data.ini");
    EXPECT_EQ(std::string(payload.begin(), payload.end()), text);

    Outcome hash = RunFerry("checksummed hash " + ShellQuote(z), dir);
    EXPECT_EQ(hash.status, 0);
    // The printed hash is that of the packed text, not of the archive's own bytes.
    EXPECT_EQ(hash.out, HexOf(text) + "\n");

    Outcome unpack = RunFerry("checksummed unpack " + ShellQuote(z) + " " + ShellQuote(dir / "out.ini"), dir);
    EXPECT_EQ(unpack.status, 0) << unpack.err;
    EXPECT_EQ(ReadFile(dir / "out.ini"), text);

    // An output name of "-" sends the text to standard output instead of a file.
    Outcome toStdout = RunFerry("checksummed unpack " + ShellQuote(z) + " -", dir);
    EXPECT_EQ(toStdout.status, 0);
    EXPECT_EQ(toStdout.out, text);
}

// A write that fails (here past a file size limit) reports the cause and leaves the old text.
TEST(FerryChecksummed, UnpackThatFailsKeepsTheOldFile) {
    ScopedTempDir dir;
    // The text is 6 + 8192 + 1 = 8199 bytes. The limit of 4 blocks set below is 2048 or 4096
    // bytes, depending on the shell's block size, so the write must run past it either way.
    WriteFile(dir / "m.ini", "[s]\nk=" + std::string(8192, 'v') + "\n");
    Outcome pack = RunFerry("checksummed pack " + ShellQuote(dir / "m.ini") + " " + ShellQuote(dir / "m.iniz"), dir);
    ASSERT_EQ(pack.status, 0) << pack.err;
    const std::string out = dir / "out.ini";
    WriteFile(out, "old text");
    int status = 0;
    // Ignoring XFSZ makes the write return an error; by default the signal would kill the tool
    // before it could report anything. The limit is set in an inner shell, so it does not bind the
    // test process, and exec makes the status that of the tool.
    const std::string err =
        RunCommand("sh -c " +
                       ShellQuote("trap '' XFSZ; ulimit -f 4; exec " + std::string(FERRY_TOOL_PATH) +
                                  " checksummed unpack " + ShellQuote(dir / "m.iniz") + " " + ShellQuote(out)) +
                       " 2>&1",
                   &status);
    EXPECT_NE(status, 0);
    EXPECT_EQ(err, "ERROR: Failed to write file \"" + out + "\" (error 27: File too large)\n");
    EXPECT_EQ(ReadFile(out), "old text");
    // The temporary file beside the target must be gone as well, not just the target unharmed.
    EXPECT_FALSE(std::ifstream(out + ".__temp__").good());
}

TEST(FerryChecksummed, ErrorsAndUsage) {
    ScopedTempDir dir;
    WriteFile(dir / "bad.ini", "[s]\nno equals sign\n");
    // Valid INI text that is no archive, so hash and unpack have to refuse it for its format.
    WriteFile(dir / "plain.iniz", "[s]\nk=v\n");
    std::string missing = dir / "missing.ini";
    // The usage text is taken from a run without an action, and the check of its first words keeps
    // an empty or wrong text from serving as the expected value below.
    const std::string usage = UsageOf(RunFerry("checksummed", dir).err);
    ASSERT_EQ(usage.rfind("Usage: ferry checksummed pack INI_FILE OUT_Z", 0), 0u) << usage;

    struct Case {
        std::string args;
        int status;
        std::string err;
    };
    // Status 1 stands for work that failed and 2 for a wrong command line, where the usage follows
    // the message after a blank line.
    const Case cases[] = {
        {"checksummed pack " + ShellQuote(dir / "bad.ini") + " " + ShellQuote(dir / "bad.iniz"), 1,
         "ERROR: Cannot parse ini line: no equals sign\n"},
        {"checksummed pack " + ShellQuote(missing) + " " + ShellQuote(dir / "x.iniz"), 1,
         "ERROR: Failed to open file \"" + missing + "\" (error 2: No such file or directory)\n"},
        {"checksummed hash " + ShellQuote(dir / "plain.iniz"), 1,
         "ERROR: Failed to open zip file \"" + dir / "plain.iniz" + "\" (not a zip archive)\n"},
        {"checksummed unpack " + ShellQuote(dir / "plain.iniz") + " " + ShellQuote(dir / "o.ini"), 1,
         "ERROR: Failed to open zip file \"" + dir / "plain.iniz" + "\" (not a zip archive)\n"},
        {"checksummed frobnicate x y", 2, "ferry checksummed: unknown action frobnicate\n\n" + usage},
        {"checksummed pack only-one", 2, "ferry checksummed: wrong number of arguments for pack\n\n" + usage},
        {"checksummed hash a b", 2, "ferry checksummed: wrong number of arguments for hash\n\n" + usage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Outcome outcome = RunFerry(c.args, dir);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(outcome.out, "");
    }
    // Nothing was left behind by the failures.
    EXPECT_EQ(RunCommand("ls -A " + ShellQuote(dir.path())), "bad.ini\nplain.iniz\nstderr.txt\n");
}

// An installer build is published under its own file name and is not INI text.
TEST(FerryChecksummed, PackUnderEntryNameStoresAnyBytes) {
    ScopedTempDir dir;
    // The literal is split after \x7f because E is a hex digit and would be read as part of the
    // escape.
    const char bytes[] =
        "\x7f"
        "ELF\0\x01\x02 not = an [ini\n";
    // The explicit length keeps the NUL inside the data and drops just the terminator. Built from
    // the pointer alone, the string would end after 4 bytes.
    const std::string binary(bytes, sizeof bytes - 1);
    WriteFile(dir / "glr_installer", binary);
    std::string z = dir / "glr_installer.zip";

    Outcome pack = RunFerry(
        "checksummed pack --entry glr_installer " + ShellQuote(dir / "glr_installer") + " " + ShellQuote(z), dir);
    ASSERT_EQ(pack.status, 0) << pack.err;
    CapturingLogger capture;
    std::vector<uint8_t> payload = ReadChecksummedZip(z.c_str(), "glr_installer");
    EXPECT_EQ(std::string(payload.begin(), payload.end()), binary);
    EXPECT_EQ(GetHashOfChecksummedZip(z.c_str()).Hex(), HexOf(binary));

    const std::string usage = UsageOf(RunFerry("checksummed", dir).err);
    // The names a and b are never created: the expected message is about the command line, not
    // about a file that cannot be opened.
    const std::pair<const char*, const char*> refusals[] = {
        {"checksummed pack --entry '' a b", "--entry wants a name"},
        {"checksummed pack --entry x a", "wrong number of arguments for pack"},
        {"checksummed pack --name x a b", "unknown option --name"},
        {"checksummed unpack --entry x a b", "--entry is for pack only"},
    };
    for (const auto& [args, message] : refusals) {
        SCOPED_TRACE(args);
        Outcome outcome = RunFerry(args, dir);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.err, "ferry checksummed: " + std::string(message) + "\n\n" + usage);
    }
}
