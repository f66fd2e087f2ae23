/*
 * Checks how DoAnalyze and DoAnalyzeInstalled turn zip archives into a Manifest of per-file
 * records and hashes. Helpers build archives with reproducible contents, damage chosen bytes in
 * them, and flatten a manifest into text lines, so that two analyses compare as whole lists. Most
 * tests take a one-thread run or hand-made expectations as the reference and repeat the call with
 * several thread counts, where 0 means the default count. A recording progress callback and a
 * capturing logger show what was reported along the way. Archives live in a scoped temporary
 * directory, and a test that damages or repairs one rebuilds or restores it before the next case.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "ferry/base/Hash.h"
#include "ferry/base/ParallelFor.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/manifest/Analyze.h"
#include "ferry/manifest/WantedContents.h"
#include "ferry/zip/MinizipArchiveFixture.h"
#include "support/TestSupport.h"

using namespace Ferry;
using testing_support::ArchiveEntry;
using testing_support::CapturingLogger;
using testing_support::ErrorOf;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::ScopedTempDir;
using testing_support::ShellQuote;
using testing_support::WriteFile;
using testing_support::WriteMinizipArchive;

namespace {

// The seed fixes the whole sequence, so the same size and seed give the same bytes in each run and
// an archive can be rebuilt with identical contents. Only the low eight bits of each generated
// number are kept.
std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = char(random());
    return bytes;
}

// Hashes the unpacked bytes directly, which gives the tests an expected contentsHash that does not
// pass through any archive code.
std::string HexOf(const std::string& bytes) {
    Hasher hasher;
    hasher.Update(bytes.data(), bytes.size());
    return hasher.Finalize().Hex();
}

struct Report {
    double fraction;
    std::string text;
};

// Collects progress reports and notices when two of them overlap. The callback holds a pointer to
// this object, so the object must stay in place and outlive the DoAnalyze call that uses it.
class RecordingProgress {
public:
    ProgressCallback Callback() {
        return [this](double fraction, const char* message) {
            // Reports must come one at a time even from several workers.
            if (_inside.exchange(true))
                overlapped = true;
            // The vector has no lock of its own; it relies on the caller making one report at a
            // time, which is the very rule that overlapped checks.
            reports.push_back({fraction, message});
            // Staying inside for a while widens the window in which a second worker could enter,
            // so that missing serialization shows up as an overlap instead of passing by luck.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            // Cleared only after the sleep, since the flag has to cover the whole time the
            // callback is busy.
            _inside = false;
            return 1;  // a scan cannot be stopped from here; the answer must be ignored
        };
    }
    // In order of arrival, which is what the tests for rising fractions depend on.
    std::vector<Report> reports;
    bool overlapped = false;

private:
    // True while a call is in progress. It is atomic because exchange must read the old value and
    // set the new one in a single step for two threads entering together to be told apart.
    std::atomic<bool> _inside{false};
};

// One line per record, in manifest order, with everything the INI form carries.
std::vector<std::string> Describe(const Manifest& manifest) {
    std::vector<std::string> lines;
    for (int i = 0; i < manifest.size(); i++) {
        const FileMetainfo& f = manifest[i];
        // Both hashes, the byte range and the method are part of the line, so comparing two
        // descriptions catches a record that has the right name but was read from the wrong place.
        lines.push_back(f.zipPath->abs + " | " + f.zipPath->rel + " | " + f.filename + " | " + f.contentsHash.Hex() +
                        " | " + f.compressedHash.Hex() + " | " + std::to_string(f.byterange[0]) + "-" +
                        std::to_string(f.byterange[1]) + " | " + std::to_string(f.compressionMethod) + " | " +
                        std::to_string(int(f.location)) + " | " + f.package.get());
    }
    return lines;
}

// A few archives of different sizes with stored and deflated, text-like and random files.
std::vector<std::string> MakeArchives(const ScopedTempDir& root, int count) {
    // Kept in creation order, not sorted by name: z0.pk4, sub/a1.zip, sub/deeper/m2.pk4, z3.pk4
    // and so on. A manifest that follows the given list can thus be told from one sorted by path.
    std::vector<std::string> paths;
    RunCommand("mkdir -p " + ShellQuote(root / "sub/deeper"));
    for (int a = 0; a < count; a++) {
        std::vector<ArchiveEntry> entries;
        // The file count cycles through 2, 3, 4, 5 with the archive number, so nine archives hold
        // 32 files. Odd files are random and even ones repeat a letter: archive 0 starts with 5000
        // times 'a'.
        for (int f = 0; f < 2 + a % 4; f++) {
            std::string contents = f % 2 ? RandomBytes(size_t(1000 * (a + 1) * (f + 1)), unsigned(a * 10 + f))
                                         : std::string(size_t(5000 * (f + 1)), char('a' + a));
            // Method 8 is deflate and 0 is stored. Files 0 and 3 are stored, the others deflated,
            // so both methods meet both kinds of contents once an archive has four files.
            entries.push_back(
                {"dir" + std::to_string(f) + "/file" + std::to_string(a) + ".bin", contents, f % 3 ? 8 : 0});
        }
        std::string path = root / (a % 3 == 0   ? "z" + std::to_string(a) + ".pk4"
                                   : a % 3 == 1 ? "sub/a" + std::to_string(a) + ".zip"
                                                : "sub/deeper/m" + std::to_string(a) + ".pk4");
        WriteMinizipArchive(path, entries);
        paths.push_back(path);
    }
    return paths;
}

// One archive big enough to be split into several runs of entries: `count` files, stored and
// deflated, random and text-like.
std::string MakeBigArchive(const ScopedTempDir& root, const std::string& name, int count) {
    std::vector<ArchiveEntry> entries;
    for (int i = 0; i < count; i++) {
        // Each third file repeats one letter and the rest are random. Sizes grow with i, so
        // neighbouring entries differ in length and a mix-up between them changes the described
        // records.
        std::string contents =
            i % 3 ? RandomBytes(size_t(6000 + 37 * i), unsigned(i)) : std::string(size_t(9000 + i), char('a' + i % 26));
        // Entries whose number divides by 4 are deflated, the others stored. The folder is the
        // number modulo 7, so entry 40 is d5/f40.bin; BigArchiveEntry must build the same name.
        entries.push_back({"d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin", contents, i % 4 ? 0 : 8});
    }
    std::string path = root / name;
    WriteMinizipArchive(path, entries);
    return path;
}

// Repeats the naming rule of MakeBigArchive, so that tests can address an entry by its index. The
// two must change together.
std::string BigArchiveEntry(int i) {
    return "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin";
}

// Builds the full message expected when the entry's data fails its checksum, with the archive path
// as it was passed to the analysis.
std::string CrcError(const std::string& archive, int entry) {
    return "Minizip error -105 (CRC-32 of the contents does not match) while reading entry \"" +
           BigArchiveEntry(entry) + "\" of zip file \"" + archive + "\"";
}

// Offsets of an entry's local and central headers, found by its name (which occurs once in each).
std::pair<size_t, size_t> HeadersOf(const std::string& archive, const std::string& name) {
    // Local headers stand before the central directory, so the first match belongs to the local
    // header and the next one to the central header.
    size_t local = archive.find(name);
    size_t central = archive.find(name, local + 1);
    if (local == std::string::npos || central == std::string::npos)
        throw std::runtime_error("no entry " + name);
    // The name follows the fixed part of each header, which is 30 bytes long in a local header and
    // 46 in a central one. Stepping back by that much gives the start of the header.
    return {local - 30, central - 46};
}

// Flips the first data byte of a stored entry, so that its CRC no longer matches.
void BreakCrc(const std::string& path, const std::string& name) {
    std::string archive = ReadFile(path);
    // Skips the local header and the name to reach the data. This holds only for an entry without
    // an extra field, which would otherwise lie between the two. The file keeps its length, so
    // sizes measured earlier stay right.
    archive[HeadersOf(archive, name).first + 30 + name.size()] ^= 0x55;
    WriteFile(path, archive);
}

// Sets the central header's version-made-by, as foreign zip tools write it.
void SetMadeBy(const std::string& path, const std::string& name, uint16_t version) {
    std::string archive = ReadFile(path);
    // Only the central header has this field, at offset 4 and with the low byte first. The value
    // 798 is 3 * 256 + 30, so it is written as the bytes 0x1E and 0x03.
    size_t central = HeadersOf(archive, name).second;
    archive[central + 4] = char(version & 0xFF);
    archive[central + 5] = char(version >> 8);
    WriteFile(path, archive);
}

}  // namespace

TEST(DoAnalyze, EmptyListReportsOnlyDone) {
    CapturingLogger capture;
    ScopedTempDir root;
    RecordingProgress progress;
    Manifest manifest = DoAnalyze(root.path(), {}, true, testing_support::TestExecutor(1), progress.Callback());
    EXPECT_EQ(manifest.size(), 0);
    ASSERT_EQ(progress.reports.size(), 1u);
    // With no bytes to analyse, the closing fraction must still be exactly 1, not the outcome of
    // dividing zero by zero.
    EXPECT_EQ(progress.reports[0].fraction, 1.0);
    EXPECT_EQ(progress.reports[0].text, "Analysing done");
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].severity, sevInfo);
    EXPECT_EQ(capture.lines[0].text,
              "Going to analyze 0 zips in " + root.path() + " of total size 0.000 MB in 1 threads");
}

TEST(DoAnalyze, ReportsProgressByBytesInOrder) {
    CapturingLogger capture;
    ScopedTempDir root;
    std::string a = root / "a.pk4", b = root / "b.pk4";
    // Both files are stored, not deflated, so the archive sizes stay close to 1 and 3 million
    // bytes and the first archive ends at about a quarter of the total.
    WriteMinizipArchive(a, {{"one.bin", RandomBytes(1000000, 1), 0}});
    WriteMinizipArchive(b, {{"two.bin", RandomBytes(3000000, 2), 0}});
    RecordingProgress progress;
    Manifest manifest = DoAnalyze(root.path(), {a, b}, false, testing_support::TestExecutor(1), progress.Callback());
    EXPECT_EQ(manifest.size(), 2);

    const std::vector<std::pair<double, std::string>> expected = {
        {0.0, "Analysing \"a.pk4\"..."}, {0.25, "Analysed  \"a.pk4\""}, {0.25, "Analysing \"b.pk4\"..."},
        {1.0, "Analysed  \"b.pk4\""},    {1.0, "Analysing done"},
    };
    ASSERT_EQ(progress.reports.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        // The tolerance covers the zip headers, which also count as bytes and move the fraction
        // slightly away from 0.25.
        EXPECT_NEAR(progress.reports[i].fraction, expected[i].first, 0.001) << i;
        EXPECT_EQ(progress.reports[i].text, expected[i].second) << i;
    }
    EXPECT_EQ(progress.reports[0].fraction, 0.0);
    EXPECT_LT(progress.reports[3].fraction, 1.0);  // the byte count starts at 1
    EXPECT_EQ(progress.reports[4].fraction, 1.0);
}

TEST(DoAnalyze, SameManifestForAnyThreadCount) {
    CapturingLogger capture;
    ScopedTempDir root;
    std::vector<std::string> zips = MakeArchives(root, 9);
    Manifest sequential = DoAnalyze(root.path(), zips, false, testing_support::TestExecutor(1), {});

    // Archive 0's files first, then archive 1's, each in directory order.
    std::vector<std::string> lines = Describe(sequential);
    // Files per archive, in the order of the list; the sum is 32. Index 2 is therefore the first
    // file of the second archive, as checked below.
    ASSERT_EQ(sequential.size(), 2 + 3 + 4 + 5 + 2 + 3 + 4 + 5 + 2);
    EXPECT_EQ(sequential[0].zipPath->rel, "z0.pk4");
    EXPECT_EQ(sequential[0].filename, "dir0/file0.bin");
    EXPECT_EQ(sequential[0].contentsHash.Hex(), HexOf(std::string(5000, 'a')));
    EXPECT_EQ(sequential[2].zipPath->rel, "sub/a1.zip");
    EXPECT_EQ(sequential[0].location, FileLocation::Local);
    EXPECT_EQ(sequential[0].package, "");

    // 32 is more threads than there are archives, and 0 asks for the default count.
    for (int threads : {2, 4, 0, 32}) {
        RecordingProgress progress;
        Manifest parallel =
            DoAnalyze(root.path(), zips, false, testing_support::TestExecutor(threads), progress.Callback());
        EXPECT_EQ(Describe(parallel), lines) << threads;
        EXPECT_FALSE(progress.overlapped) << threads;
        // Two reports for each archive, at its start and its end, and one closing report: 19 for
        // nine archives. These archives are small enough to cause no reports in between.
        ASSERT_EQ(progress.reports.size(), 2 * zips.size() + 1);
        EXPECT_EQ(progress.reports.back().text, "Analysing done");
        for (size_t i = 1; i < progress.reports.size(); i++)
            EXPECT_GE(progress.reports[i].fraction, progress.reports[i - 1].fraction);
    }
    // The logger has gathered the lines of all runs by now, so the checks below look at the
    // sequential run and the four parallel ones together.
    EXPECT_TRUE(capture.Contains("Going to analyze 9 zips in " + root.path() + " of total size "));
    // The default thread count is logged as the number of workers it means.
    EXPECT_FALSE(capture.Contains(" in 0 threads"));
    EXPECT_TRUE(capture.Contains(" in " + std::to_string(ResolveThreadsCount(0)) + " threads"));
}

// The entries of one big archive are shared out among the workers; what comes back is what one
// thread finds, and every report reaches the indicator on the caller's thread, by bytes.
TEST(DoAnalyze, SplitsOneArchiveAcrossWorkersWithTheSameManifest) {
    CapturingLogger capture;
    ScopedTempDir root;
    std::string small = MakeArchives(root, 1)[0];
    std::string big = MakeBigArchive(root, "big.pk4", 700);
    std::vector<std::string> zips = {big, small};
    std::vector<std::string> sequential =
        Describe(DoAnalyze(root.path(), zips, false, testing_support::TestExecutor(1), {}));
    // 700 entries from the big archive and 2 from the small one.
    ASSERT_EQ(sequential.size(), 702u);

    for (int threads : {2, 5, 0}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        RecordingProgress progress;
        std::thread::id caller = std::this_thread::get_id();
        bool elsewhere = false;
        ProgressCallback record = progress.Callback();
        ProgressCallback callback = [&](double fraction, const char* message) {
            // Remembers a call from any other thread for the rest of the run. The check sits in a
            // wrapper, so the recorder still sees each report unchanged.
            elsewhere = elsewhere || std::this_thread::get_id() != caller;
            return record(fraction, message);
        };
        EXPECT_EQ(Describe(DoAnalyze(root.path(), zips, false, testing_support::TestExecutor(threads), callback)),
                  sequential);
        EXPECT_FALSE(elsewhere);

        // Progress inside the big archive, then each archive done once, all in order.
        int analysing = 0, analysed = 0;
        for (size_t i = 0; i < progress.reports.size(); i++) {
            analysing += progress.reports[i].text == "Analysing \"big.pk4\"...";
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test.
            analysed += progress.reports[i].text.rfind("Analysed  \"", 0) == 0;
            if (i > 0) {
                EXPECT_GE(progress.reports[i].fraction, progress.reports[i - 1].fraction) << i;
            }
        }
        // A start report alone would give 1. More than 2 shows that progress also arrives while
        // the entries of the big archive are being worked on.
        EXPECT_GT(analysing, 2);
        EXPECT_EQ(analysed, 2);
        EXPECT_EQ(progress.reports.back().text, "Analysing done");
        EXPECT_EQ(progress.reports.back().fraction, 1.0);
    }
}

// The error that comes back is the first in directory order, reported once, whichever worker
// met which error first.
TEST(DoAnalyze, SplitArchiveFailsWithTheFirstErrorInDirectoryOrder) {
    ScopedTempDir root;
    struct Case {
        const char* name;
        int crcBroken;  // entry whose data no longer matches its CRC; -1 none
        int foreign;    // entry with a foreign made-by version; -1 none
        std::string expected;
    };
    // The mixed cases put either kind of error first. A made-by version can be read from the
    // central directory alone, while a wrong CRC shows only once the contents are read, so the
    // order of discovery need not be the directory order.
    const Case cases[] = {
        {"CRC error only, late", 650, -1, CrcError(root / "big.pk4", 650)},
        {"made-by error first", 620, 40,
         "File d5/f40.bin has made-by version 798 (not supported) in zip file \"" + root / "big.pk4" + "\""},
        {"CRC error first", 41, 680, CrcError(root / "big.pk4", 41)},
    };
    for (const Case& c : cases) {
        // Built anew for each case, since the damage of the case before is still in the file.
        std::string path = MakeBigArchive(root, "big.pk4", 700);
        if (c.crcBroken >= 0)
            BreakCrc(path, BigArchiveEntry(c.crcBroken));
        if (c.foreign >= 0)
            SetMadeBy(path, BigArchiveEntry(c.foreign), 798);
        // A healthy archive follows the broken one, so there is further work in the list that must
        // not hide the error or let the run finish.
        std::string after = MakeArchives(root, 1)[0];
        for (int threads : {1, 3, 0}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            // A fresh logger for each thread count lets the error count below start from zero.
            CapturingLogger capture;
            RecordingProgress progress;
            EXPECT_EQ(ErrorOf([&] {
                          DoAnalyze(root.path(), {path, after}, false, testing_support::TestExecutor(threads),
                                    progress.Callback());
                      }),
                      c.expected);
            int errors = 0;
            for (const auto& line : capture.lines) errors += line.severity == sevError;
            EXPECT_EQ(errors, 1);
            EXPECT_NE(progress.reports.back().text, "Analysing done");
        }
    }
}

TEST(DoAnalyze, RepairsByNormalizationOnlyWhenAsked) {
    ScopedTempDir root;
    RunCommand("mkdir -p " + ShellQuote(root / "src/a") + " && printf 'text of x\\n' > " +
               ShellQuote(root / "src/a/x.txt") + " && printf 'bee' > " + ShellQuote(root / "src/b.txt"));
    std::string good = root / "good.pk4";
    WriteMinizipArchive(good, {{"g.txt", "good", 8}});
    std::string foreign = root / "foreign.zip";
    int status = -1;
    // The zip tool marks its entries with its own made-by version, and b.txt is named before the
    // folder a. The first entry to be rejected is therefore b.txt.
    RunCommand("cd " + ShellQuote(root / "src") + " && zip -q -r " + ShellQuote(foreign) + " b.txt a", &status);
    ASSERT_EQ(status, 0);
    std::string original = ReadFile(foreign);

    {
        CapturingLogger capture;
        for (int threads : {1, 3}) {
            EXPECT_EQ(ErrorOf([&] {
                          DoAnalyze(root.path(), {good, foreign}, false, testing_support::TestExecutor(threads), {});
                      }),
                      "File b.txt has made-by version 798 (not supported) in zip file \"" + foreign + "\"")
                << threads;
        }
        // Without permission to normalize, a failed analysis must leave the archive byte for byte
        // as it was.
        EXPECT_EQ(ReadFile(foreign), original);
    }

    for (int threads : {1, 3}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        // The repair rewrites the file in place, so the rejected form has to be put back before
        // the next thread count.
        WriteFile(foreign, original);
        CapturingLogger capture;
        RecordingProgress progress;
        Manifest manifest =
            DoAnalyze(root.path(), {good, foreign}, true, testing_support::TestExecutor(threads), progress.Callback());
        std::vector<std::string> names;
        for (int i = 0; i < manifest.size(); i++)
            names.push_back(manifest[i].zipPath->rel + "||" + manifest[i].filename);
        // After the repair a/x.txt comes before b.txt, although the zip tool was given them the
        // other way round. The folder itself gets no record.
        EXPECT_EQ(names, (std::vector<std::string>{"good.pk4||g.txt", "foreign.zip||a/x.txt", "foreign.zip||b.txt"}));
        EXPECT_EQ(manifest[1].contentsHash.Hex(), HexOf("text of x\n"));
        EXPECT_EQ(manifest[2].contentsHash.Hex(), HexOf("bee"));
        EXPECT_NE(ReadFile(foreign), original);
        RunCommand("unzip -tqq " + ShellQuote(foreign), &status);
        EXPECT_EQ(status, 0);
        // Two reports for each of the two archives and the closing one. The failed first attempt
        // and its repetition add none.
        EXPECT_EQ(progress.reports.size(), 5u);

        // The repaired archive now passes as it is.
        EXPECT_TRUE(capture.Contains(
            "Normalizing \"foreign.zip\" after failed analysis: File b.txt has made-by version 798 (not supported) in "
            "zip file \"" +
            foreign + "\""));
        std::vector<std::string> repaired = Describe(manifest);
        // Drops the record of good.pk4, because the comparison run analyses only the repaired
        // archive.
        repaired.erase(repaired.begin());
        EXPECT_EQ(Describe(DoAnalyze(root.path(), {foreign}, false, testing_support::TestExecutor(1), {})), repaired);
    }
}

TEST(DoAnalyze, FailuresLeaveWithTheFirstError) {
    CapturingLogger capture;
    ScopedTempDir root;
    std::vector<std::string> zips = MakeArchives(root, 4);

    std::string empty = root / "empty.pk4";
    WriteMinizipArchive(empty, {});
    std::string text = root / "text.pk4";
    WriteFile(text, "not an archive");
    // Lies beside the temporary directory but begins with the same characters, so comparing the
    // paths as plain text prefixes would wrongly take it to be inside.
    std::string outside = root.path() + "-outside.pk4";
    struct Case {
        const char* name;
        std::string extra;
        bool normalize;
        std::string expected;
    };
    // Each bad archive gives the same message with and without normalization: when the repair
    // fails too, the caller still gets the error of the analysis. The last expected text is only a
    // marker for the branch that tests the exception type.
    const Case cases[] = {
        {"archive without entries", empty, false, "Zip file \"" + empty + "\" holds no files"},
        {"archive without entries, repair fails too", empty, true, "Zip file \"" + empty + "\" holds no files"},
        {"not an archive", text, false,
         "Zip file \"" + text + "\" is not a zip archive: it has no end of central directory record"},
        {"not an archive, repair fails too", text, true,
         "Zip file \"" + text + "\" is not a zip archive: it has no end of central directory record"},
        {"missing archive", root / "missing.pk4", false, "<filesystem error>"},
    };
    for (const Case& c : cases) {
        for (int threads : {1, 4}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            std::vector<std::string> paths = zips;
            // Puts the bad archive third of five, so healthy ones stand on both sides of it.
            paths.insert(paths.begin() + 2, c.extra);
            RecordingProgress progress;
            if (c.expected == "<filesystem error>") {
                // Sizes are taken before anything is analysed.
                EXPECT_THROW(DoAnalyze(root.path(), paths, c.normalize, testing_support::TestExecutor(threads),
                                       progress.Callback()),
                             stdext::filesystem_error);
                EXPECT_TRUE(progress.reports.empty());
            } else {
                EXPECT_EQ(ErrorOf([&] {
                              DoAnalyze(root.path(), paths, c.normalize, testing_support::TestExecutor(threads),
                                        progress.Callback());
                          }),
                          c.expected);
                // How many reports come before the failure depends on the threads, so only the
                // closing one is ruled out.
                EXPECT_TRUE(progress.reports.empty() || progress.reports.back().text != "Analysing done");
            }
        }
    }
    WriteMinizipArchive(outside, {{"x", "y", 0}});
    EXPECT_EQ(ErrorOf([&] { DoAnalyze(root.path(), {outside}, false, testing_support::TestExecutor(1), {}); }),
              "Abs path " + outside + " is not within root dir " + root.path());
    // This file is outside the scoped directory, which will not remove it.
    remove(outside.c_str());
}

// An indicator that fails in the middle stops the workers; its error arrives once they are done.
TEST(DoAnalyze, FailingIndicatorStopsTheWorkers) {
    CapturingLogger capture;
    ScopedTempDir root;
    std::vector<std::string> zips = {MakeBigArchive(root, "big.pk4", 700)};
    // A plain int is enough, because reports come one at a time on the calling thread.
    int calls = 0;
    ProgressCallback failing = [&](double, const char*) {
        // The second report comes while the analysis is under way. The count staying at 2
        // afterwards shows that the indicator is not called again once it has failed.
        if (++calls == 2)
            g_logger->errorf(lcFailure, "Indicator is gone");
        return 0;
    };
    EXPECT_EQ(ErrorOf([&] { DoAnalyze(root.path(), zips, false, testing_support::TestExecutor(4), failing); }),
              "Indicator is gone");
    EXPECT_EQ(calls, 2);
}

// An update's analysis hashes only the entries whose size and CRC some wanted file has; the rest
// are walked and checked but never read, so a broken one among them costs nothing and offers no
// data. Wanted entries are analysed exactly as without the filter, broken ones failing the same.
TEST(DoAnalyze, WithWantedContentsHashesOnlyWhatMayBeWanted) {
    CapturingLogger capture;
    ScopedTempDir root;
    std::string big = MakeBigArchive(root, "big.pk4", 700);
    std::string small = MakeArchives(root, 1)[0];
    const std::vector<std::string> zips = {big, small};
    const Manifest full = DoAnalyze(root.path(), zips, false, testing_support::TestExecutor(1), {});
    Manifest target;
    // Takes each fifth record as wanted. The big archive comes first in the list, so indices 0 to
    // 699 are also its entry numbers, and 700 is the first file of the small one.
    for (int i = 0; i < full.size(); i += 5) target.AppendFile(full[i]);
    const WantedContents wanted(target);

    Manifest expected;
    uint64_t skippedData = 0;
    for (int i = 0; i < full.size(); i++) {
        FileMetainfo record = full[i];
        if (i % 5) {
            skippedData += record.compressedSize;
            // An unwanted entry keeps its place as an emptied record instead of being dropped, so
            // the indices still match those of the full manifest.
            record.Nullify();
        }
        expected.AppendFile(record);
    }
    uint64_t archiveBytes = stdext::file_size(big) + stdext::file_size(small);
    std::vector<uint64_t> sizes = {BytesToAnalyze(big, wanted), BytesToAnalyze(small, wanted)};
    // Only the packed data of unwanted entries is left out of the work. Headers and the central
    // directory still count, since they are walked in any case.
    EXPECT_EQ(sizes[0] + sizes[1], archiveBytes - skippedData);

    struct Case {
        const char* name;
        int broken;  // entry of big.pk4 whose data no longer matches its CRC
        bool wantedBroken;
    };
    // Entry 41 is not a multiple of 5 and so is unwanted, while 650 is wanted.
    const Case cases[] = {
        {"unwanted entries broken", 41, false},
        {"a wanted entry broken", 650, true},
    };
    for (const Case& c : cases) {
        MakeBigArchive(root, "big.pk4", 700);
        // Entries 3 and 699 are unwanted in both cases, so their damage must cause neither an
        // error nor a changed record.
        for (int i : {c.broken, 3, 699}) BreakCrc(big, BigArchiveEntry(i));
        // A damaged wanted entry describes nothing, as an unwanted one: the update fetches its
        // file like a missing one.
        Manifest expectedHere = expected;
        if (c.wantedBroken)
            expectedHere[c.broken].Nullify();
        for (int threads : {1, 3, 0}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            RecordingProgress progress;
            Manifest analysed;
            capture.lines.clear();
            EXPECT_EQ(ErrorOf([&] {
                          // The sizes were measured before the damage and still fit, because
                          // flipping a byte changes no length. Normalization is off, so the
                          // damaged archive is not rewritten.
                          analysed = DoAnalyze(root.path(), zips, sizes, false, testing_support::TestExecutor(threads),
                                               progress.Callback(), wanted);
                      }),
                      "<no error>");
            // The warning is expected just for the wanted entry. For an unwanted one it must be
            // absent, which shows that its data was not checked against the CRC.
            EXPECT_EQ(capture.Count("big.pk4: " + BigArchiveEntry(c.broken) + " is damaged (" +
                                        CrcError(big, c.broken) + "): its contents are fetched again if needed",
                                    sevWarning),
                      c.wantedBroken ? 1 : 0);
            EXPECT_EQ(Describe(analysed), Describe(expectedHere));
            for (size_t i = 1; i < progress.reports.size(); i++)
                EXPECT_GE(progress.reports[i].fraction, progress.reports[i - 1].fraction) << i;
            EXPECT_EQ(progress.reports.back().fraction, 1.0);
        }
    }
    WriteFile(root / "text.pk4", "not an archive");
    // A file that cannot be read as an archive counts with its full length, here the 14 characters
    // of the text, and raises no error at this stage.
    EXPECT_EQ(BytesToAnalyze(root / "text.pk4", wanted), 14u);
}

// A deflated entry whose packed bytes are a wanted file's unpacks to that file's contents: its
// contents hash is the wanted record's. Other packed bytes of the same contents are unpacked.
TEST(DoAnalyze, PackedBytesOfAWantedFileAreNotUnpacked) {
    CapturingLogger capture;
    ScopedTempDir root;
    const std::string text = "a text that deflates " + std::string(20000, 't');
    std::string zip = root / "packed.pk4";
    WriteMinizipArchive(zip, {{"a.txt", text, 8}});
    // The record is copied out of a temporary manifest, so it stays usable after that manifest is
    // gone.
    const FileMetainfo analysed = DoAnalyze(root.path(), {zip}, false, testing_support::TestExecutor(1), {})[0];
    ASSERT_EQ(analysed.contentsHash.Hex(), HexOf(text));
    // A well-formed hash that the text does not have. Finding it in a result proves that it was
    // copied from the wanted record and not computed.
    HashDigest marker;
    marker.Parse(std::string(64, 'e').c_str());

    struct Case {
        const char* name;
        bool sameBytes;
        std::string contentsHash;
    };
    const Case cases[] = {
        {"the same packed bytes", true, marker.Hex()},
        {"the same contents packed otherwise", false, HexOf(text)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Manifest target;
        FileMetainfo wantedFile = analysed;
        wantedFile.contentsHash = marker;  // what only the wanted record can tell
        // Now the packed bytes no longer match the wanted record, although size and CRC still do.
        // The entry has to be unpacked, and its real hash must come out instead of the marker.
        if (!c.sameBytes)
            wantedFile.compressedHash = marker;
        target.AppendFile(wantedFile);
        const WantedContents wanted(target);
        Manifest manifest = DoAnalyze(root.path(), {zip}, {BytesToAnalyze(zip, wanted)}, false,
                                      testing_support::TestExecutor(1), {}, wanted);
        ASSERT_EQ(manifest.size(), 1);
        EXPECT_EQ(manifest[0].contentsHash.Hex(), c.contentsHash);
        // The hash of the packed bytes comes from the archive itself in both cases, even where the
        // wanted record holds another one.
        EXPECT_EQ(manifest[0].compressedHash, analysed.compressedHash);
        EXPECT_EQ(manifest[0].location, FileLocation::Local);
    }
}

// An install directory's archives: a damaged entry leaves the manifest, the others stay as a
// whole analysis gives them, and each archive's damaged entries are named once, on any number of
// threads.
TEST(DoAnalyze, InstalledArchivesLeaveDamagedEntriesOut) {
    CapturingLogger capture;
    ScopedTempDir root;
    std::string big = MakeBigArchive(root, "big.pk4", 700);
    std::string small = MakeArchives(root, 1)[0];
    // Taken while the archive is still intact, so the expected records carry the hashes of
    // undamaged data.
    const Manifest whole = DoAnalyze(root.path(), {big, small}, false, testing_support::TestExecutor(1), {});
    for (int i : {3, 650}) BreakCrc(big, BigArchiveEntry(i));
    // Filtering by name alone is enough, because the small archive's files lie in folders named
    // dir0 and dir1 and cannot clash with these two.
    Manifest expected = whole.Filter([](const FileMetainfo& file) {
        return file.filename != BigArchiveEntry(3) && file.filename != BigArchiveEntry(650);
    });
    for (int threads : {1, 3, 0}) {
        SCOPED_TRACE(threads);
        capture.lines.clear();
        const Manifest analysed =
            DoAnalyzeInstalled(root.path(), {big, small}, false, testing_support::TestExecutor(threads), {});
        EXPECT_EQ(Describe(analysed), Describe(expected));
        EXPECT_EQ(capture.Count("big.pk4: 2 damaged files, to be downloaded again: " + BigArchiveEntry(3) + ", " +
                                    BigArchiveEntry(650),
                                sevWarning),
                  1);
        // Counts the general wording as well, to show that the intact small archive gets no such
        // line of its own.
        EXPECT_EQ(capture.Count("damaged files", sevWarning), 1);
    }
    // Elsewhere a damaged entry is the error it always was.
    EXPECT_EQ(ErrorOf([&] { DoAnalyze(root.path(), {big}, false, testing_support::TestExecutor(1), {}); }),
              CrcError(big, 3));
}
