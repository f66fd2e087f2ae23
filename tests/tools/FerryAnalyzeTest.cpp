/*
 * Runs the built ferry tool as a separate process on a small install directory and checks its exit
 * status, standard output and standard error. Most manifests are compared with one made in this
 * process by DoAnalyze, so the tests cover what the command line adds: finding archives, options,
 * output files, progress and error messages. Each test gets fresh root and output directories from
 * the fixture, and the captured stderr stays outside the analysed root.
 */
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "ferry/base/Ini.h"
#include "ferry/manifest/Analyze.h"
#include "ferry/manifest/IniZipped.h"
#include "ferry/zip/MinizipArchiveFixture.h"
#include "support/TestSupport.h"

using namespace Ferry;
using testing_support::CapturingLogger;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::ScopedTempDir;
using testing_support::ShellQuote;
using testing_support::WriteFile;
using testing_support::WriteMinizipArchive;

namespace {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Standard error goes through a file because RunCommand returns only standard output. The caller
// quotes paths inside args, which reach the shell as they are; errPath is quoted here and
// overwritten by each run.
Outcome RunFerry(const std::string& args, const std::string& errPath) {
    Outcome outcome;
    outcome.out = RunCommand(std::string(FERRY_TOOL_PATH) + " " + args + " 2>" + ShellQuote(errPath), &outcome.status);
    outcome.err = ReadFile(errPath);
    return outcome;
}

// The C++ standard fixes the sequence of mt19937, so a seed gives the same bytes on every run.
// Each char keeps the low 8 bits of one draw.
std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = char(random());
    return bytes;
}

// An install directory with three archives, one of them nested, and files that are no archives.
class FerryAnalyze : public testing::Test {
protected:
    void SetUp() override {
        RunCommand("mkdir -p " + ShellQuote(root / "base") + " " + ShellQuote(out.path()));
        WriteMinizipArchive(root / "base/pak000.pk4", {{"def/a.def", std::string(3000, 'd'), 8}});
        WriteMinizipArchive(root / "Extra.PK4", {{"x.bin", RandomBytes(20000, 1), 0}, {"y.txt", "yy", 8}});
        WriteMinizipArchive(root / "shared.zip", {{"s/readme.txt", "read me", 8}});
        WriteFile(root / "notes.txt", "not an archive");
        WriteFile(root / "base/game.cfg", "seta x 1");
        // The order in which the tool is expected to list archives it finds itself: by byte value,
        // where the capital E comes before b and s.
        zips = {root / "Extra.PK4", root / "base/pak000.pk4", root / "shared.zip"};
    }

    // Builds the expected manifest in this process with a single worker, in the order of paths.
    // The capturing logger keeps messages of the analysis off the test's console. The package is
    // set on every record afterwards, as --package is expected to do.
    std::string ExpectedText(const std::vector<std::string>& paths, const std::string& package = "") {
        CapturingLogger capture;
        Manifest manifest = DoAnalyze(root.path(), paths, false, testing_support::TestExecutor(1), {});
        for (int i = 0; i < manifest.size(); i++) manifest[i].package = package;
        return FormatIniText(manifest.WriteToIni());
    }

    Outcome Analyze(const std::string& args) { return RunFerry("analyze " + args, out / "stderr.txt"); }

    ScopedTempDir root;
    ScopedTempDir out;
    std::vector<std::string> zips;
};

}  // namespace

TEST_F(FerryAnalyze, WritesTheManifestOfEveryArchiveBelowRoot) {
    Outcome result = Analyze(ShellQuote(root.path()));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, ExpectedText(zips));
    IniData ini = ParseIniText(result.out.data(), result.out.size());
    // Two entries in Extra.PK4 and one in each other archive make four sections. Literal section
    // names are checked as well, since ExpectedText uses the library's own formatting and would
    // share a mistake in it.
    ASSERT_EQ(ini.size(), 4u);
    EXPECT_EQ(ini[0].first, "File Extra.PK4||x.bin");
    EXPECT_EQ(ini[2].first, "File base/pak000.pk4||def/a.def");
    EXPECT_EQ(ini[3].first, "File shared.zip||s/readme.txt");
    // The summary must be the last thing on stderr and start on a new line. Sizes, times and
    // thread counts vary by machine, so only their form is matched.
    EXPECT_TRUE(std::regex_search(
        result.err, std::regex("\nAnalysed 3 archives, 4 files, [0-9]+ bytes in [0-9.]+ seconds \\([0-9.]+ MB/s, "
                               "[0-9]+ threads\\)\n$")))
        << result.err;
    // Not a terminal: no progress line.
    EXPECT_EQ(result.err.find('\r'), std::string::npos);
}

TEST_F(FerryAnalyze, OutputFileKindFollowsItsName) {
    // The two runs differ in the suffix of the output name, and also in whether -o stands before
    // or after the root.
    std::string zipped = out / "manifest.iniz", plain = out / "manifest.ini";
    ASSERT_EQ(Analyze(ShellQuote(root.path()) + " -o " + ShellQuote(zipped)).status, 0);
    Outcome toPlain = Analyze("-o " + ShellQuote(plain) + " " + ShellQuote(root.path()));
    ASSERT_EQ(toPlain.status, 0);
    EXPECT_EQ(toPlain.out, "");
    EXPECT_EQ(ReadFile(plain), ExpectedText(zips));
    CapturingLogger capture;
    // The files differ as bytes, so they are compared after parsing; both must hold the same
    // sections.
    EXPECT_EQ(ReadIniFile(zipped.c_str()), ReadIniFile(plain.c_str()));
    EXPECT_EQ(ReadFile(zipped).substr(38, 5), "frMH:");
}

TEST_F(FerryAnalyze, ThreadCountsPackageAndExplicitArchives) {
    std::string single = Analyze(ShellQuote(root.path()) + " --threads 1").out;
    EXPECT_EQ(single, ExpectedText(zips));
    // The output must not depend on how the work is spread over threads, so every count must match
    // the single-threaded text byte for byte.
    for (const char* threads : {"2", "16", "0"})
        EXPECT_EQ(Analyze(ShellQuote(root.path()) + " --threads " + threads).out, single) << threads;

    Outcome packaged = Analyze(ShellQuote(root.path()) + " --package core");
    EXPECT_EQ(packaged.out, ExpectedText(zips, "core"));
    // Looks for the literal line too, because the comparison above would still hold if the
    // formatting dropped the key on both sides.
    EXPECT_NE(packaged.out.find("\npackage=core\n"), std::string::npos);

    // Explicit archives, relative to the current directory, in the order given.
    int status = -1;
    // The order given is the reverse of the sorted one, so a tool that sorted its arguments would
    // fail here. Extra.PK4 is not named and must be absent from the result.
    std::string some = RunCommand("cd " + ShellQuote(root.path()) + " && " + FERRY_TOOL_PATH +
                                      " analyze . shared.zip base/pak000.pk4 2>/dev/null",
                                  &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(some, ExpectedText({root / "shared.zip", root / "base/pak000.pk4"}));
}

TEST_F(FerryAnalyze, NormalizesForeignArchivesOnlyWhenAsked) {
    RunCommand("mkdir -p " + ShellQuote(out / "src/d") + " && printf one > " + ShellQuote(out / "src/d/one.txt"));
    int status = -1;
    // Zipping from inside src makes the names start at d/. With -r, zip also stores an entry for
    // the directory itself, and that is the entry the refusal below names.
    RunCommand("cd " + ShellQuote(out / "src") + " && zip -q -r " + ShellQuote(root / "foreign.zip") + " d", &status);
    ASSERT_EQ(status, 0);
    std::string original = ReadFile(root / "foreign.zip");

    // One unsuitable archive fails the whole run: nothing is printed on stdout, even though the
    // three other archives are fine.
    Outcome refused = Analyze(ShellQuote(root.path()));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("ERROR: File d/ has made-by version 798 (not supported) in zip file \"" +
                               (root / "foreign.zip") + "\"\n"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("ferry analyze: " + (root / "foreign.zip") +
                               ": not in the normalized shape; run `ferry normalize` on it, or analyze with "
                               "--normalize\n"),
              std::string::npos)
        << refused.err;
    // Without --normalize the tool must leave the archive's bytes untouched, even after refusing
    // it.
    EXPECT_EQ(ReadFile(root / "foreign.zip"), original);

    Outcome repaired = Analyze(ShellQuote(root.path()) + " --normalize");
    EXPECT_EQ(repaired.status, 0) << repaired.err;
    EXPECT_NE(repaired.out.find("[File foreign.zip||d/one.txt]\n"), std::string::npos);
    // A plain run now succeeds with the same manifest, which shows that --normalize rewrote the
    // archive on disk and described the rewritten file.
    EXPECT_EQ(Analyze(ShellQuote(root.path())).out, repaired.out);
}

// A refusal that normalizing cannot mend (here a stored entry whose data was cut short) gets
// no hint to normalize.
TEST_F(FerryAnalyze, NoNormalizeHintWhereNormalizingWouldNotHelp) {
    std::string broken = ReadFile(root / "Extra.PK4");
    // A zip keeps its central directory at the end, so cutting the file in half removes it along
    // with part of the 20000 stored bytes.
    broken.resize(broken.size() / 2);
    WriteFile(root / "Extra.PK4", broken);
    Outcome refused = Analyze(ShellQuote(root.path()));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("ERROR: "), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("normalized shape"), std::string::npos) << refused.err;
}

TEST_F(FerryAnalyze, ShowsProgressOnlyOnATerminal) {
    // script(1) gives the tool a terminal; the manifest goes to a file.
    std::string command = std::string(FERRY_TOOL_PATH) + " analyze " + ShellQuote(root.path()) + " --threads 1 -o " +
                          ShellQuote(out / "m.ini");
    // -c runs the command, -q drops script's own messages and -e passes on the exit code. The
    // typescript goes to /dev/null, while the screen contents, stderr included, arrive on script's
    // standard output.
    std::string screen = RunCommand("script -qec " + ShellQuote(command) + " /dev/null");
    // The byte total is the archives' size; the line ends (a terminal's "\r\n") before the summary.
    EXPECT_NE(screen.find("\r\033[KAnalysing [  0%] 0 B of 20.5 kB, --- B/s, --:-- left  Analysing \"Extra.PK4\"..."),
              std::string::npos)
        << screen;
    // The carriage return and ESC [K rewrite the line in place. Nearly all of the 20.5 kB is the
    // 20000 random bytes of x.bin, stored without compression.
    EXPECT_NE(screen.find("\r\033[KAnalysing [100%] 20.5 kB of 20.5 kB, "), std::string::npos) << screen;
    EXPECT_NE(screen.find("Analysing done\r\nAnalysed 3 archives"), std::string::npos) << screen;
}

TEST_F(FerryAnalyze, ErrorsAndUsage) {
    // A valid archive that lies outside root, so the refusal can only come from its place.
    std::string outside = out / "outside.zip";
    WriteMinizipArchive(outside, {{"o", "o", 0}});
    std::string missing = root / "missing";
    struct Case {
        std::string args;
        int status;
        std::string errorLine;  // a line that stderr must contain
    };
    // Status 2 stands for a command line that cannot be understood, 1 for a root or archive that
    // cannot be used. Each row checks one line, so the empty command line appears twice, for the
    // message and the usage. In the expected texts / binds tighter than +, so root / "notes.txt"
    // is joined to a path first.
    const Case cases[] = {
        {"", 2, "ferry analyze: missing arguments"},
        {"", 2, "Usage: ferry analyze ROOT [ZIP...] [-o FILE] [--threads N] [--normalize] [--package NAME]"},
        {ShellQuote(root.path()) + " --threads many", 2,
         "ferry analyze: --threads wants a number from 0 to 4096, not 'many'"},
        {ShellQuote(root.path()) + " --threads -3", 2,
         "ferry analyze: --threads wants a number from 0 to 4096, not '-3'"},
        {ShellQuote(root.path()) + " --frobnicate", 2, "ferry analyze: unknown option --frobnicate"},
        {ShellQuote(root.path()) + " -o", 2, "ferry analyze: option -o needs a value"},
        {ShellQuote(root.path()) + " " + ShellQuote(outside), 1,
         "ERROR: Abs path " + outside + " is not within root dir " + root.path()},
        {ShellQuote(root / "notes.txt"), 1, "ERROR: Root " + root / "notes.txt" + " is not a directory"},
        {ShellQuote(missing), 1, "ERROR: Root " + missing + " is not a directory"},
        {ShellQuote(root.path()) + " " + ShellQuote(missing), 1, "ERROR: Archive " + missing + " is not a file"},
        {ShellQuote(root.path()) + " " + ShellQuote(root / "base"), 1,
         "ERROR: Archive " + root / "base" + " is not a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Outcome outcome = Analyze(c.args);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.out, "");
        // The added newline lets the first line of stderr match like the later ones. The expected
        // text must begin a line, but more may follow it.
        EXPECT_NE(("\n" + outcome.err).find("\n" + c.errorLine), std::string::npos) << outcome.err;
    }
    Outcome help = Analyze("--help");
    EXPECT_EQ(help.status, 0);
    // Searching backwards from position 0 can match only at the start, so help must open with the
    // usage line, on stdout rather than stderr.
    EXPECT_EQ(help.out.rfind("Usage: ferry analyze ROOT", 0), 0u);
}
