/*
 * Drives the ferry command-line tool from outside, as a player would, against two synthetic game
 * versions served by a local mirror. The fixture publishes both versions and holds an empty root
 * directory; a test usually installs one version there, runs the tool and then judges exit status,
 * printed text and the files left on disk. Tests of refusals take a snapshot of the root
 * beforehand and compare it afterwards, so the snapshot has to follow the last change the test
 * itself makes. Later tests put links, FIFOs, damaged archives, failing servers and bad store
 * contents in the tool's way.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ferry/manifest/IniZipped.h"
#include "ferry/update/DownloadStore.h"
#include "ferry/update/UpdateTestHelpers.h"
#include "support/ZipFixtures.h"

using namespace testing_support;
using namespace update_test;

namespace {

// Checks the synthetic games themselves, with unzip and by listing their contents, since the
// update tests below compare against these archives and would mislead if the fixture wrote bad
// ones.
TEST(GameFixture, ArchivesHoldTheirVersion) {
    for (int version : {1, 2}) {
        ScopedTempDir dir;
        GameVersion game = SyntheticGame(version);
        WriteGame(game, dir.path());
        EXPECT_EQ(TestArchivesWithUnzip(dir.path()), "");
        EXPECT_EQ(ListGameContents(dir.path()), ExpectedGameContents(game));
    }
}

// Passed through ManagedArgs to tell the update which archives of a hand-made installation it may
// rewrite or remove. Such a root has no usable record of an earlier update to name them.
const std::vector<std::string> V1_ZIPS = ZipsOf(SyntheticGame(1));

// GoogleTest builds a new fixture object for each test, so no test sees the mirror's request log,
// the damaged files or the root directory of another.
class UpdateEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        mirror.Publish("v1", v1);
        mirror.Publish("v2", v2);
    }
    // The namespace has to be spelled out: inside the class the member's name hides the helper's,
    // and an unqualified call with two arguments would find only this one-parameter member.
    void InstallByHand(const GameVersion& game) { update_test::InstallByHand(game, root.path()); }
    // Runs the tool on the fixture's root with the manifest of the given version as target. The
    // extra text is appended to the shell command as it is, so callers quote what needs quoting.
    // The exit status is returned unchecked, because many tests expect a failure.
    ToolResult Update(const std::string& version, const std::string& extra) {
        return RunFerry("update " + ShellQuote(root.path()) + " --target " + ShellQuote(mirror.ManifestUrl(version)) +
                        " " + extra);
    }
    // The flag says whether the player's own files are expected beside the game: true after
    // InstallByHand, false when the tool filled an empty directory.
    void ExpectInstalled(const GameVersion& game, bool withPlayersFiles) {
        update_test::ExpectInstalled(root.path(), game, withPlayersFiles);
    }

    // Both versions are plain values that SetUp publishes and the expectations compare with. A
    // test that wants altered contents changes a copy, as the forged mirror does, so that these
    // stay the official reference.
    GameVersion v1 = SyntheticGame(1), v2 = SyntheticGame(2);
    Mirror mirror;
    ScopedTempDir root;
};

// With nothing on disk, the whole target has to come from the mirror, so the printed totals can be
// worked out from the published manifest alone.
TEST_F(UpdateEndToEnd, FreshInstallIntoEmptyDirectory) {
    ToolResult result = Update("v2", mirror.Provided("v2"));
    ASSERT_EQ(result.status, 0) << result.output;
    ExpectInstalled(v2, false);
    Ferry::Manifest published = AnalyzeGame(mirror.served / "v2", v2);
    unsigned long long bytes = 0;
    // The expected download is the sum of the compressed sizes, since the files travel as they are
    // stored in the archives.
    for (int i = 0; i < published.size(); i++) bytes += published[i].compressedSize;
    char toDownload[100];
    // The search below is for exact text, so the field widths 7 and 14 must equal the padding of
    // the tool's own table; a count of 5, say, is preceded by six spaces.
    snprintf(toDownload, sizeof(toDownload), "To download:     %7d files %14llu bytes", published.size(), bytes);
    // The zero rows matter as much as the download row: an empty root can neither have files in
    // place nor offer any for local copying.
    EXPECT_NE(result.output.find("In place:              0 files              0 bytes"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("Copied locally:        0 files"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(toDownload), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("Missing:               0 files"), std::string::npos) << result.output;
    // Each long phase ends with its duration, and what it moved where that applies.
    const std::string duration = R"( in [0-9]+\.[0-9] s)";
    // Digits may be followed by dots or commas and one of three units, so the check does not
    // depend on how large the fixture is.
    const std::string amount = R"( [0-9][0-9.,]* (bytes|kB|MB))";
    // The speed is optional as a group, so a phase that prints no rate still matches.
    const std::string speed = R"(( \([0-9.,]+ (bytes|kB|MB)/s\))?)";
    // Each pattern is tied to the start and the end of a line, so text before or after the
    // expected wording makes it fail. The analysis reports 0 bytes because the root was empty.
    for (const std::string& line : {"Analysed 0 bytes" + duration, "Downloaded" + amount + duration + speed,
                                    "Repacked" + amount + duration + speed, "Finalized" + duration})
        EXPECT_TRUE(std::regex_search(result.output, std::regex("(^|\n)" + line + "\n"))) << line << result.output;
}

// The option is meant for servers that cannot answer a request for several ranges at once, so the
// proof lies in the requests the mirror received, not in the resulting files.
TEST_F(UpdateEndToEnd, NoMultipartAsksForOneRangePerRequest) {
    // From v1, pak000.pk4's changed files lie apart: two ranges of one archive.
    InstallByHand(v1);
    ToolResult result = Update("v2", mirror.Provided("v2") + ManagedArgs(V1_ZIPS) + " --no-multipart");
    ASSERT_EQ(result.status, 0) << result.output;
    ExpectInstalled(v2, true);
    std::vector<HttpRequestRecord> requests = mirror.nginx.Requests(5);
    int ranged = 0;
    for (const HttpRequestRecord& request : requests) {
        // In an HTTP Range header a comma separates several ranges, so its absence means that at
        // most one was asked for.
        EXPECT_EQ(request.range.find(','), std::string::npos) << request.path << " " << request.range;
        EXPECT_EQ(request.userAgent, "ferry/1.10");
        // Adds 1 for a request whose path does not contain "manifest", which leaves the requests
        // for archives.
        ranged += request.path.find("manifest") == std::string::npos;
    }
    // The two separate ranges of pak000.pk4 need two requests, and at least one more is expected
    // for the rest of the new version. Without this bound the loop above would also pass on an
    // empty log.
    EXPECT_GE(ranged, 3);
}

// The way back starts from what the way forth wrote, so it also shows that an updated directory is
// a valid starting point for the next update.
TEST_F(UpdateEndToEnd, UpdateToNewVersionAndBack) {
    InstallByHand(v1);
    ToolResult forth = Update("v2", mirror.Provided("v2") + ManagedArgs(V1_ZIPS));
    ASSERT_EQ(forth.status, 0) << forth.output;
    ExpectInstalled(v2, true);
    // legacy.pk4, needed by no target, holds files found nowhere else; the update cleans up at its
    // end, so they are not set aside in a reduced copy first, here or for dupes.pk4.
    EXPECT_FALSE(std::filesystem::exists(root / "base/legacy.pk4"));
    EXPECT_EQ(forth.output.find("__reduced__"), std::string::npos) << forth.output;

    // pak002.pk4 belongs to v2 and not to v1, so the update back has to remove it; it is named
    // here as managed.
    ToolResult back = Update("v1", mirror.Provided("v1") + ManagedArgs({"base/pak002.pk4"}));
    ASSERT_EQ(back.status, 0) << back.output;
    ExpectInstalled(v1, true);
    EXPECT_EQ(back.output.find("__reduced__"), std::string::npos) << back.output;
}

// Installed by the tool, then changed to a version without one of its archives: ROOT/manifest.iniz
// names that archive, so it goes without --managed; the player's own archive stays.
TEST_F(UpdateEndToEnd, ArchivesTheLastUpdateInstalledAreManagedByDefault) {
    // The first run has to be made by the tool, not by hand, because it is what writes the
    // manifest in the root that the second run relies on.
    ToolResult first = Update("v2", mirror.Provided("v2"));
    ASSERT_EQ(first.status, 0) << first.output;
    // The player's files are added after the first update, so the manifest it wrote cannot name
    // them. They are the same ones ExpectInstalled looks for when its flag is true.
    WriteGame(PlayersOwnArchives(), root.path());
    WriteFile(root / PLAYERS_TEXT_FILE, "not a game archive");
    // No --managed is given here: what may be removed has to come from the root's manifest alone.
    ToolResult back = Update("v1", mirror.Provided("v1"));
    ASSERT_EQ(back.status, 0) << back.output;
    ExpectInstalled(v1, true);
    EXPECT_FALSE(std::filesystem::exists(root / "base/pak002.pk4"));
}

// If the record of the last update cannot be read, the tool cannot tell its own archives from the
// player's, so it stops instead of going on without that knowledge.
TEST_F(UpdateEndToEnd, UnreadableManifestOfTheLastUpdateStopsBeforeAnyChange) {
    InstallByHand(v1);
    WriteFile(root / "manifest.iniz", "not a checksummed zip");
    // Taken after the bad manifest is planted, so the comparison at the end also demands that this
    // file is left as it is.
    auto before = Snapshot(root.path());
    ToolResult result = Update("v2", mirror.Provided("v2"));
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("ERROR: Cannot read " + root / "manifest.iniz" +
                                 ", which names the archives the last update installed: "),
              std::string::npos)
        << result.output;
    EXPECT_TRUE(Snapshot(root.path()) == before);
}

// On a terminal each stage has one line rewritten in place; through a pipe no control codes.
TEST_F(UpdateEndToEnd, ProgressLineOnATerminalOnly) {
    // Built by hand instead of through RunFerry because the whole command has to be handed to
    // another program as one argument. Its parts are quoted here for the inner shell, and the
    // complete string is quoted once more for the outer one.
    const std::string command = std::string(FERRY_TOOL_PATH) + " update " + ShellQuote(root.path()) + " --target " +
                                ShellQuote(mirror.ManifestUrl("v2")) + " " + mirror.Provided("v2");
    int status = -1;
    // script runs the command on a pseudo-terminal, so the tool sees a terminal although its
    // output is captured. With -e it returns the command's exit status, with -q it adds no
    // messages of its own, and its log goes to /dev/null.
    std::string terminal = RunCommand("script -qec " + ShellQuote(command) + " /dev/null", &status);
    ASSERT_EQ(status, 0) << terminal;
    // Carriage return and the erase-line sequence come first, which is how one line gets
    // rewritten. The back reference \1 demands that the amount done equals the total at 100%, so
    // "1.2 MB of 1.2 MB" matches and "1.1 MB of 1.2 MB" does not.
    const std::regex downloading(
        R"(\r\x1b\[KDownloading \[100%\] ([0-9.]+ [kMG]?B) of \1, ([0-9.]+ [kMG]?B|--- B)/s, [0-9:-]+ left  )");
    EXPECT_TRUE(std::regex_search(terminal, downloading)) << terminal;
    // Any percentage will do here, as the test cannot know which steps of the repacking get
    // displayed.
    EXPECT_TRUE(std::regex_search(terminal, std::regex(R"(\r\x1b\[KRepacking \[ *[0-9]+%\], [0-9:-]+ left)")))
        << terminal;

    // The first run has already brought the fixture's root up to date, so the piped run gets an
    // empty directory of its own and has the same work to do.
    ScopedTempDir other;
    ToolResult piped = RunFerry("update " + ShellQuote(other.path()) + " --target " +
                                ShellQuote(mirror.ManifestUrl("v2")) + " " + mirror.Provided("v2"));
    ASSERT_EQ(piped.status, 0) << piped.output;
    // Looks for either of the two characters, carriage return or escape, anywhere in the output.
    EXPECT_EQ(piped.output.find_first_of("\r\x1b"), std::string::npos) << piped.output;
    EXPECT_NE(piped.output.find("Update finished: "), std::string::npos) << piped.output;
}

// The same local path serves as target and as provided manifest, and the archives are found in its
// directory, so no server is needed.
TEST_F(UpdateEndToEnd, LocalManifestWithItsArchivesBesideIt) {
    std::string manifest = ShellQuote(mirror.served / "v2/manifest.iniz");
    ToolResult result =
        RunFerry("update " + ShellQuote(root.path()) + " --target " + manifest + " --provided " + manifest);
    ASSERT_EQ(result.status, 0) << result.output;
    ExpectInstalled(v2, false);
    EXPECT_NE(result.output.find("Downloaded 0 bytes"), std::string::npos) << result.output;
    // The mirror runs during the test, so an empty request log shows that the tool read the files
    // from disk and did not fetch them by URL.
    EXPECT_TRUE(mirror.nginx.Requests().empty());
    // The served copy is a source only: read, never rewritten.
    EXPECT_EQ(ListGameContents(mirror.served / "v2"), ExpectedGameContents(v2));
}

// The archives below the root are examined in any case, so naming the root's own manifest as a
// source adds nothing and is refused before a file is touched.
TEST_F(UpdateEndToEnd, ProvidedManifestOfTheRootItselfIsRefused) {
    InstallByHand(v1);
    // This successful run puts the manifest into the root; the refused run below then names it as
    // its source.
    ASSERT_EQ(Update("v1", mirror.Provided("v1")).status, 0);
    auto before = Snapshot(root.path());
    ToolResult result = Update("v1", "--provided " + ShellQuote(root / "manifest.iniz"));
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("ERROR: Provided manifest " + root / "manifest.iniz" + " describes archives below " +
                                 root.path() + ", which are analysed anyway"),
              std::string::npos)
        << result.output;
    EXPECT_TRUE(Snapshot(root.path()) == before);
}

// The strictest form of doing nothing: beyond equal contents, each archive must keep its exact
// bytes, which a needless repack could change.
TEST_F(UpdateEndToEnd, UpToDateDirectoryIsLeftAsItIs) {
    InstallByHand(v1);
    auto before = Snapshot(root.path());
    ToolResult result = Update("v1", mirror.Provided("v1"));
    ASSERT_EQ(result.status, 0) << result.output;
    ExpectInstalled(v1, true);
    EXPECT_NE(result.output.find("Downloaded 0 bytes"), std::string::npos) << result.output;
    // The slash is the start of an absolute path, so this rules out the repacking of an archive
    // without objecting to other lines that begin with the word.
    EXPECT_EQ(result.output.find("Repacking /"), std::string::npos) << result.output;
    for (const std::string& zip : V1_ZIPS) {
        std::string path = root / zip;
        EXPECT_NE(result.output.find("Keeping " + path + " without repacking: it is the target already"),
                  std::string::npos)
            << zip;
        // The snapshot is keyed by path relative to the root. A missing key would yield an empty
        // string, which no real archive equals, so the check cannot pass by accident.
        EXPECT_TRUE(ReadFile(path) == before[zip]) << zip;
    }
    // Only the manifest, named as target and as provided, reached the mirror, and only once.
    EXPECT_EQ(mirror.nginx.Requests(1).size(), 1u);
}

TEST_F(UpdateEndToEnd, BitwiseGivesTheServersBytesSameContentsRecompresses) {
    // Both modes have to start from v1, so the bitwise run gets a directory of its own and leaves
    // the fixture's root for the other run.
    ScopedTempDir exactRoot;
    WriteGame(v1, exactRoot.path());
    ToolResult exact =
        RunFerry("update " + ShellQuote(exactRoot.path()) + " --target " + ShellQuote(mirror.ManifestUrl("v2")) + " " +
                 mirror.Provided("v2") + ManagedArgs(V1_ZIPS) + " --bitwise");
    ASSERT_EQ(exact.status, 0) << exact.output;
    // Whole files are compared, so the order of entries, headers and compressed data all have to
    // agree with the served archive, not just the contents of the files.
    for (const GameZip& zip : v2)
        EXPECT_TRUE(ReadFile(exactRoot / zip.rel) == ReadFile(mirror.served / ("v2/" + zip.rel))) << zip.rel;

    InstallByHand(v1);
    // The same update without --bitwise may compress files again locally, so afterwards the
    // contents are compared, not the bytes of the archives.
    ToolResult same = Update("v2", mirror.Provided("v2") + ManagedArgs(V1_ZIPS));
    ASSERT_EQ(same.status, 0) << same.output;
    ExpectInstalled(v2, true);  // includes: manifest.iniz has the recomputed compressed hashes
    // The mission's files changed only in compression: recompressed here, downloaded there.
    auto downloaded = [](const std::string& output) {
        size_t at = output.find("Downloaded ");
        return at == std::string::npos ? 0ull : std::stoull(output.substr(at + 11));
    };
    EXPECT_LT(downloaded(same.output), downloaded(exact.output));
}

// The mirror's manifest stays official while one archive is altered, so the downloaded data no
// longer has the compressed hash that the manifest names.
TEST_F(UpdateEndToEnd, MirrorServingOtherBytesChangesNothing) {
    // Corrupt one byte of the compressed data of a file that only the mirror has.
    std::string zipPath = mirror.served / "v2/base/pak002.pk4";
    // Analysed before the damage is done, because the expected hash in the message has to be that
    // of the good data. Only the archive's name is needed, so its list of files is left empty.
    Ferry::Manifest published = AnalyzeGame(mirror.served / "v2", {{"base/pak002.pk4", {}}});
    int victim = -1;
    for (int i = 0; i < published.size(); i++)
        if (published[i].filename == "new/n03.def")
            victim = i;
    // An index of -1 means that the fixture no longer has this file; stopping here keeps the code
    // below from indexing with it.
    ASSERT_GE(victim, 0);
    std::string bytes = ReadFile(zipPath);
    // The byte range begins at the entry's local header: 30 fixed bytes, then the name, then the
    // data. For "new/n03.def", 11 characters long, the data starts 41 bytes into the range. This
    // holds as long as the fixture writes no extra field.
    uint32_t dataStart = published[victim].byterange[0] + 30 + uint32_t(published[victim].filename.size());
    bytes[dataStart + 2] ^= 0x01;
    WriteFile(zipPath, bytes);
    // The error has to show the hash of what was really received, so it is computed here from the
    // altered bytes up to the end of the range.
    Ferry::HashDigest served =
        Ferry::Hasher().Update(bytes.data() + dataStart, published[victim].byterange[1] - dataStart).Finalize();

    InstallByHand(v1);
    auto before = Snapshot(root.path());
    ToolResult result = Update("v2", mirror.Provided("v2") + ManagedArgs(V1_ZIPS));
    EXPECT_EQ(result.status, 1);
    std::string message = "ERROR: Hash of \"" + mirror.nginx.Url("v2/base/pak002.pk4") +
                          "||new/n03.def\" after download is " + served.Hex() + " instead of " +
                          published[victim].compressedHash.Hex();
    EXPECT_NE(result.output.find(message), std::string::npos) << result.output;
    // What the store keeps for the next run are the files that were verified, none of the wrong ones.
    auto withoutStore = [](std::map<std::string, std::string> files) {
        for (auto it = files.begin(); it != files.end();)
            it = it->first.rfind(".ferry/downloads/", 0) == 0 ? files.erase(it) : std::next(it);
        return files;
    };
    // Files already verified may stay in the download store, so the store is left out of the
    // comparison and everything else must be as before.
    EXPECT_TRUE(withoutStore(Snapshot(root.path())) == before);
    // Reads the store the way a later run could use it: it is recovered first, and the kept files
    // are then analysed into a manifest.
    Ferry::Manifest kept = Ferry::AnalyzeKeptDownloads(root.path(), Ferry::RecoverDownloadStore(root.path()));
    // Guards the loop that follows, which would prove nothing if the failed run had kept no files.
    EXPECT_GT(kept.size(), 0);
    for (int i = 0; i < kept.size(); i++) EXPECT_NE(kept[i].compressedHash, served) << kept[i].filename;
    // Cleaning up after the failed run must succeed and must not touch the game either.
    ToolResult clean = RunFerry("clean " + ShellQuote(root.path()));
    EXPECT_EQ(clean.status, 0) << clean.output;
    EXPECT_TRUE(withoutStore(Snapshot(root.path())) == before);
}

// A mirror's own manifest claims the official contents for other bytes of the same size and
// CRC-32: the update must not take them, and takes the file from the next mirror when one has it.
TEST_F(UpdateEndToEnd, MirrorSubstitutingContentsIsRefusedAndTheNextMirrorServes) {
    // A copy of the official version in which one file will be replaced; the fixture's own v2
    // remains the reference.
    GameVersion forged = v2;
    std::string official;
    for (GameZip& zip : forged)
        for (GameFile& file : zip.files)
            if (zip.rel == "base/pak002.pk4" && file.name == "new/n03.def") {
                // The official bytes are saved before they are overwritten, since their length and
                // checksum shape the replacement. A CRC-32 check alone could therefore not tell
                // the two apart.
                official = file.contents;
                std::string other(official.size(), 'Z');
                file.contents = WithCrc32(
                    other, uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(official.data()), uInt(official.size()))));
                file.level = file.level == 1 ? 9 : 1;
            }
    ASSERT_FALSE(official.empty());
    // A second, complete mirror with its own server, so that the two sources can be named
    // separately or together.
    Mirror evil;
    evil.Publish("v2", forged);
    Ferry::Manifest trusted = AnalyzeGame(mirror.served / "v2", v2);
    Ferry::Manifest claimed = AnalyzeGame(evil.served / "v2", forged);
    std::string forgedHash;
    for (int i = 0; i < claimed.size(); i++)
        if (claimed[i].filename == "new/n03.def") {
            // The true hash of the forged contents is remembered before the claim replaces it,
            // because the expected message quotes it.
            forgedHash = claimed[i].contentsHash.Hex();
            for (int j = 0; j < trusted.size(); j++)
                if (trusted[j].filename == "new/n03.def")
                    claimed[i].contentsHash = trusted[j].contentsHash;
        }
    ASSERT_FALSE(forgedHash.empty());
    // Replaces the honest manifest that Publish wrote. Only the contents hash is false in it; the
    // compressed hash still fits the served bytes, so the check of the download passes and the
    // mismatch shows only once the contents themselves are hashed.
    Ferry::WriteIniFile((evil.served / "v2/manifest.iniz").c_str(), claimed.WriteToIni());
    std::string trustedHash;
    for (int j = 0; j < trusted.size(); j++)
        if (trusted[j].filename == "new/n03.def")
            trustedHash = trusted[j].contentsHash.Hex();
    // Kept without prefix or ending because it appears in two forms: after "ERROR: " when no other
    // source is left, and followed by a note on other sources when the update goes on.
    const std::string message = "Mirror " + evil.nginx.Url("v2/") +
                                " serves other contents for base/pak002.pk4||new/n03.def: contents hash " + forgedHash +
                                " instead of " + trustedHash + " of the trusted manifest";

    InstallByHand(v1);
    auto before = Snapshot(root.path());
    // The target is still the manifest of the honest mirror, which sets the trusted hashes; the
    // other mirror is named merely as the place to fetch from.
    ToolResult alone = Update("v2", evil.Provided("v2") + ManagedArgs(V1_ZIPS));
    EXPECT_EQ(alone.status, 1);
    EXPECT_NE(alone.output.find("ERROR: " + message + "\n"), std::string::npos) << alone.output;
    // Besides the verified downloads kept for a later run, nothing changed.
    auto game = [](std::map<std::string, std::string> files) {
        for (auto it = files.begin(); it != files.end();)
            it = it->first.compare(0, 7, ".ferry/") == 0 ? files.erase(it) : std::next(it);
        return files;
    };
    EXPECT_TRUE(game(Snapshot(root.path())) == before) << ::testing::PrintToString(ListFilesBelow(root.path()));

    // The forging mirror is named first and the honest one second. The run continues in the
    // directory of the failed one, so it also copes with what that one left behind.
    ToolResult next = Update("v2", evil.Provided("v2") + " " + mirror.Provided("v2") + ManagedArgs(V1_ZIPS));
    ASSERT_EQ(next.status, 0) << next.output;
    EXPECT_NE(next.output.find(message + "; taking its files from other sources"), std::string::npos) << next.output;
    ExpectInstalled(v2, true);
}

// A link the player left under a name the update writes is never written through, and a
// directory linked outside the root is refused: whatever the update does, the file outside
// keeps its bytes and nothing new appears beside it.
TEST_F(UpdateEndToEnd, LinksUnderOwnNamesAreNeverFollowed) {
    // One row plants one link in a newly written v1 and states how the run has to end.
    struct Case {
        const char* own;  // relative to the root
        bool directory;   // a linked directory rather than a linked file
        int status;
        const char* output;  // part of what the update prints
    };
    // The first rows are temporary names of archives: a link there is no reason to stop, so the
    // update has to finish without touching what it points to. The rows with status 1 are links
    // that make the tool refuse.
    const Case cases[] = {
        {"base/__download0__pak002.pk4", false, 0, "Update finished"},
        {"base/__repacked__pak000.pk4", false, 0, "Update finished"},
        {"base/__reduced__pak001.pk4", false, 0, "Update finished"},
        // Taken for the manifest of the last update, which it is not: nothing starts.
        {"manifest.iniz", false, 1, "Cannot read "},
        {"manifest.iniz.__temp__", false, 0, "Update finished"},
        {"fms", true, 1, ", outside "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.own);
        ScopedTempDir dir, outside;
        WriteGame(v1, dir.path());
        WriteFile(outside / "victim", "the player's own file");
        std::filesystem::create_directories(std::filesystem::path(dir / c.own).parent_path());
        if (c.directory) {
            // The real directory may hold archives of v1, and a link cannot be created while the
            // name is taken.
            std::filesystem::remove_all(dir / c.own);
            std::filesystem::create_directory_symlink(outside.path(), dir / c.own);
        } else
            std::filesystem::create_symlink(outside / "victim", dir / c.own);
        ToolResult result =
            RunFerry("update " + ShellQuote(dir.path()) + " --target " + ShellQuote(mirror.ManifestUrl("v2")) + " " +
                     mirror.Provided("v2") + ManagedArgs(V1_ZIPS));
        EXPECT_EQ(result.status, c.status) << result.output;
        EXPECT_NE(result.output.find(c.output), std::string::npos) << result.output;
        EXPECT_EQ(ReadFile(outside / "victim"), "the player's own file");
        std::vector<std::string> outsideEntries;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(outside.path()))
            outsideEntries.push_back(entry.path().filename().string());
        // Together with the check of the victim's bytes this covers both kinds of harm: a changed
        // file and a new one. The walk is recursive, so something written into a new subdirectory
        // would show as well.
        EXPECT_EQ(outsideEntries, std::vector<std::string>{"victim"});
    }
}

// A FIFO under an archive's name is never opened, so the update cannot hang on it: it is skipped
// with a warning; a player's one stays, one under a managed archive's name is replaced like a
// missing file.
TEST_F(UpdateEndToEnd, FifoUnderAnArchiveNameIsNeverWaitedOn) {
    // Three roles: an archive of the player's, a managed one of v1, and one that v1 lacks but v2
    // brings. Only the first may still be a FIFO after the update.
    for (const std::string& rel : {std::string("mods/fifo.pk4"), V1_ZIPS[0], std::string("base/pak002.pk4")}) {
        SCOPED_TRACE(rel);
        ScopedTempDir dir;
        update_test::InstallByHand(v1, dir.path());
        std::filesystem::create_directories(std::filesystem::path(dir / rel).parent_path());
        // mkfifo fails if the name exists, as it does for the v1 archive; removing a name that is
        // not there does no harm.
        std::filesystem::remove(dir / rel);
        ASSERT_EQ(mkfifo((dir / rel).c_str(), 0644), 0);
        // The result is filled in by hand since the command has to run under timeout, which
        // RunFerry does not offer. Opening a FIFO for reading blocks until a writer appears, and
        // here none ever does.
        ToolResult result;
        // Killed (137) if it ever waits on the FIFO.
        result.output = RunCommand("timeout -s KILL 60 " + ShellQuote(FERRY_TOOL_PATH) + " update " +
                                       ShellQuote(dir.path()) + " --target " + ShellQuote(mirror.ManifestUrl("v2")) +
                                       " " + mirror.Provided("v2") + ManagedArgs(V1_ZIPS) + " 2>&1",
                                   &result.status);
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_NE(result.output.find("Warning: Skipping " + dir / rel + ": not a regular file\n"), std::string::npos)
            << result.output;
        const bool players = rel.rfind("mods/", 0) == 0;
        EXPECT_EQ(std::filesystem::is_fifo(dir / rel), players);
        // The player's FIFO has passed its check and is not among the files ExpectInstalled knows,
        // so it has to go first.
        if (players)
            std::filesystem::remove(dir / rel);
        update_test::ExpectInstalled(dir.path(), v2, true);
    }
}

// The target is v2 but the only source named is v1's, so the files new in v2 cannot be found
// anywhere. The count of 37 and the five listed names follow from the synthetic game; a change to
// that fixture changes this text too.
TEST_F(UpdateEndToEnd, IncompletePlanIsRefusedBeforeAnyChange) {
    InstallByHand(v1);
    auto before = Snapshot(root.path());
    ToolResult result = Update("v2", mirror.Provided("v1"));
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("ERROR: Update plan is incomplete: 37 target files are provided nowhere: "
                                 "base/pak000.pk4||textures/t000.dds, base/pak000.pk4||textures/t001.dds, "
                                 "base/pak000.pk4||textures/t002.dds, base/pak000.pk4||textures/t003.dds, "
                                 "base/pak000.pk4||textures/t004.dds, ..."),
              std::string::npos)
        << result.output;
    EXPECT_TRUE(Snapshot(root.path()) == before);
}

// The target alone provides nothing: the refusal says how to name where the archives are, and
// says so only when no source was named at all.
TEST_F(UpdateEndToEnd, IncompletePlanWithoutProvidedHintsAtIt) {
    InstallByHand(v1);
    // Ends with the manifest URL of this very run, so the advice can be used as printed.
    const std::string hint =
        "No --provided was given: name where the target's archives are with --provided "
        "MANIFEST[@BASE_URL]; for archives beside the target manifest, --provided " +
        mirror.ManifestUrl("v2");
    ToolResult alone = Update("v2", "");
    EXPECT_EQ(alone.status, 1);
    EXPECT_NE(alone.output.find("Update plan is incomplete"), std::string::npos) << alone.output;
    EXPECT_NE(alone.output.find(hint), std::string::npos) << alone.output;
    // A source is named here, although one that does not suffice: the plan fails again, but the
    // hint would be false and must not appear.
    ToolResult named = Update("v2", mirror.Provided("v1"));
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.output.find("No --provided was given"), std::string::npos) << named.output;
}

// An archive compressed with bzip2, which the analysis refuses.
void WriteBzip2Zip(const std::string& path) {
    // The path is pasted into a Python string inside a quoted shell argument, so it must not
    // contain quotes or characters special to the shell. The directory has to exist, as Python
    // does not create it.
    int status = -1;
    RunCommand("python3 -c \"import zipfile; zipfile.ZipFile('" + path +
                   "', 'w', zipfile.ZIP_BZIP2).writestr('b.txt', 'bzip2 data ' * 50)\"",
               &status);
    // A failed assertion in a helper leaves only the helper; the calling test is marked as failed
    // but runs on.
    ASSERT_EQ(status, 0);
}

TEST_F(UpdateEndToEnd, ArchiveTheUpdateLeavesAloneNeedNotBeAnalysable) {
    InstallByHand(v1);
    // mods/other.zip is neither in the target nor among the managed archives, so the tool has no
    // need to understand it.
    WriteBzip2Zip(root / "mods/other.zip");
    std::string mod = ReadFile(root / "mods/other.zip");
    ToolResult result = Update("v2", mirror.Provided("v2") + ManagedArgs(V1_ZIPS));
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("Warning: Skipping " + root / "mods/other.zip" + ", which the update leaves alone: "),
              std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("ERROR"), std::string::npos) << result.output;
    EXPECT_TRUE(ReadFile(root / "mods/other.zip") == mod);
    // Its bytes have been checked by now, and it is no part of the expected installation, so it is
    // removed before the comparison.
    std::filesystem::remove(root / "mods/other.zip");
    ExpectInstalled(v2, true);
}

// The counterpart of the test above: the same kind of archive, but under a managed name. The
// update might have to rewrite it, so a warning is not enough and the run has to end before any
// change.
TEST_F(UpdateEndToEnd, ManagedArchiveThatIsNotAnalysableStopsTheUpdate) {
    InstallByHand(v1);
    // Overwrites the archive that the hand-made installation put there.
    WriteBzip2Zip(root / "base/legacy.pk4");
    auto before = Snapshot(root.path());
    ToolResult result = Update("v2", mirror.Provided("v2") + ManagedArgs(V1_ZIPS));
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(
        result.output.find("ERROR: Cannot analyse " + root / "base/legacy.pk4" +
                           ", which the update may rewrite: Entry \"b.txt\" of zip file \"" + root / "base/legacy.pk4" +
                           "\" uses bzip2 compression (method 12), which is not supported"),
        std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("Skipping"), std::string::npos) << result.output;
    EXPECT_TRUE(Snapshot(root.path()) == before);
}

// Lines in directory order are compared as a set.
std::vector<std::string> SortedLines(const std::string& text) {
    // Equal lines are all kept, so a line printed twice does not compare equal to the same line
    // printed once. The line breaks are dropped, so a missing one at the very end goes unnoticed.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// `ferry clean` knows its own temporaries from what the last update installed (manifest.iniz)
// and from what it is told; a player's files that only begin like temporaries keep their names,
// a complete zip among them included.
TEST_F(UpdateEndToEnd, CleanTouchesOnlyTemporariesOfArchivesItManages) {
    // The first three names look like temporaries but belong to no managed archive, so no row may
    // touch them. The last is a finished repack of pak002.pk4, which v1 does not have; whether it
    // counts as the tool's own depends on the arguments of the row.
    const std::string players = "mods/__repacked__mymod.zip", reduced = "mods/__reduced__theirs.pk4",
                      download = "__download0__notes.pk4", newArchive = "base/__repacked__pak002.pk4";
    // One way of calling clean, with its exit status and complete output; the flag says whether
    // the repacked pak002.pk4 is recognised and given its real name.
    struct Case {
        std::string args;
        int status;
        std::string output;
        bool newArchiveRestored;
    };
    const std::string v2Manifest = mirror.served / "v2/manifest.iniz";
    // These belong to archives of the installed v1, so every successful row deletes them, whatever
    // its arguments.
    const std::string ownCleaned =
        "Deleting base/__repacked__pak000.pk4...\nDeleting base/__download7__pak001.pk4...\n";
    // Without arguments only v1's archives are known and pak002.pk4's copy stays as it is. Naming
    // v2 by path or by URL, or the archive itself, makes it known and gets it restored. The last
    // row names a manifest that does not exist, and then nothing is cleaned at all.
    const Case cases[] = {
        {"", 0, ownCleaned, false},
        {"--target " + ShellQuote(v2Manifest), 0, ownCleaned + "Restoring base/pak002.pk4...\n", true},
        {"--managed base/pak002.pk4", 0, ownCleaned + "Restoring base/pak002.pk4...\n", true},
        {"--target " + ShellQuote(mirror.ManifestUrl("v2")), 0, ownCleaned + "Restoring base/pak002.pk4...\n", true},
        {"--target " + ShellQuote(mirror.served / "v3/manifest.iniz"), 1,
         "ERROR: Failed to open zip file \"" + mirror.served / "v3/manifest.iniz" +
             "\" (error 2: No such file or directory)\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        ScopedTempDir dir;
        // Installed by the tool so that the root's manifest names v1's archives, which is what
        // clean goes by when it gets no arguments.
        ToolResult installed = RunFerry("update " + ShellQuote(dir.path()) + " --target " +
                                        ShellQuote(mirror.ManifestUrl("v1")) + " " + mirror.Provided("v1"));
        ASSERT_EQ(installed.status, 0) << installed.output;
        // A real archive's bytes, so that the planted repacked files are complete zips. The one
        // for pak000.pk4 is deleted all the same, as that archive is installed; the one for
        // pak002.pk4 has a free name to move to.
        const std::string zip = ReadFile(dir / "base/pak001.pk4");
        std::filesystem::create_directories(dir / "mods");
        for (const std::string& rel : {players, newArchive, std::string("base/__repacked__pak000.pk4")})
            WriteFile(dir / rel, zip);
        WriteFile(dir / "base/__download7__pak001.pk4", "partial");
        WriteFile(dir / reduced, "theirs");
        WriteFile(dir / download, "notes");
        auto before = Snapshot(dir.path());

        ToolResult result = RunFerry("clean " + ShellQuote(dir.path()) + " " + c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(SortedLines(result.output), SortedLines(c.output));
        auto expected = before;
        // The expectation starts from the snapshot and is changed row by row, so a failed call has
        // to leave even the leftover temporaries in place.
        if (c.status == 0) {
            expected.erase("base/__repacked__pak000.pk4");
            expected.erase("base/__download7__pak001.pk4");
        }
        if (c.newArchiveRestored) {
            // Restoring is a move: the temporary name disappears and its bytes turn up unchanged
            // under the real name.
            expected.erase(newArchive);
            expected["base/pak002.pk4"] = zip;
        }
        EXPECT_TRUE(Snapshot(dir.path()) == expected) << ::testing::PrintToString(ListFilesBelow(dir.path()));
    }
}

// A mirror whose answers fail at the HTTP level is dropped and the next one serves; alone, it
// ends the update with its failure and the game as it was. The trickle (4 kB/s, above the
// low-speed limit) is given up past a budget of 1 s plus its bytes at 100 kB/s.
TEST_F(UpdateEndToEnd, FailingMirrorIsDroppedForTheNextOne) {
    // A kind of failure and the start of the reason the tool has to give for it; the rest of the
    // text varies and is not compared.
    struct Case {
        const char* mode;
        const char* reason;  // the beginning of the mirror's failure after "Source ROOT failed: "
    };
    const std::vector<Case> cases = {{"status404@archives", "Not found result for URL "},
                                     {"reset@archives", "Unexpected CURL error "},
                                     {"truncate@archives", "Missing "},
                                     {"trickle-4000@archives", "Gave up a request for URL "}};
    // Serves the same files as the mirror, so a row differs from a good download only by the fault
    // that is asked for in the URL.
    FaultServer faults(mirror.served.path());
    // Shell assignments before the command, which set them for this one run. At 4 kB/s, 10,000
    // bytes would take 2.5 s but are allowed only 1 + 0.1 = 1.1 s, so the slow case ends quickly
    // instead of holding up the test.
    const std::string quick = "FERRY_REQUEST_ALLOWANCE=1 FERRY_REQUEST_LEAST_SPEED=100000 ";
    // Stands in for the fixture's Update, which cannot put these settings in front of the command.
    auto update = [&](const std::string& provided) {
        ToolResult result;
        result.output =
            RunCommand(quick + FERRY_TOOL_PATH + " update " + ShellQuote(root.path()) + " --target " +
                           ShellQuote(mirror.ManifestUrl("v2")) + " " + provided + ManagedArgs(V1_ZIPS) + " 2>&1",
                       &result.status);
        return result;
    };
    InstallByHand(v1);
    const auto before = Snapshot(root.path());
    // Drops what lies below .ferry/, where a failed run may leave verified downloads; the rest of
    // the root must be unchanged.
    auto game = [](std::map<std::string, std::string> files) {
        for (auto it = files.begin(); it != files.end();)
            it = it->first.compare(0, 7, ".ferry/") == 0 ? files.erase(it) : std::next(it);
        return files;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string bad = faults.Url(c.mode, "v2/");
        // The manifest comes from the good mirror and only the base URL after the @ leads to the
        // failing server, so the plan is complete and the fault strikes during the download of
        // archives.
        const std::string badProvided = "--provided " + ShellQuote(mirror.ManifestUrl("v2") + "@" + bad);
        const std::string failure = "Source " + bad + " failed: " + c.reason;

        // The same failure is provoked twice: as the only source it is an error that ends the run,
        // and with a second source behind it merely a warning.
        ToolResult alone = update(badProvided);
        EXPECT_EQ(alone.status, 1) << alone.output;
        EXPECT_NE(alone.output.find("ERROR: " + failure), std::string::npos) << alone.output;
        EXPECT_TRUE(game(Snapshot(root.path())) == before);
        // Has to succeed on whatever the failed run left, before the second update starts.
        ASSERT_EQ(RunFerry("clean " + ShellQuote(root.path())).status, 0);

        ToolResult next = update(badProvided + " " + mirror.Provided("v2"));
        ASSERT_EQ(next.status, 0) << next.output;
        EXPECT_NE(next.output.find("Warning: " + failure), std::string::npos) << next.output;
        EXPECT_NE(next.output.find("; taking its files from other sources"), std::string::npos) << next.output;
        EXPECT_EQ(next.output.find("ERROR"), std::string::npos) << next.output;
        ExpectInstalled(v2, true);

        // Back to the old version by hand for the next row.
        std::filesystem::remove_all(root.path());
        // The root itself was removed with its contents, leftovers of this row included, so it is
        // created anew before v1 is installed again.
        std::filesystem::create_directories(root.path());
        InstallByHand(v1);
    }
}

// A command line that cannot be understood exits with 2, which sets it apart from the 1 of an
// update that was started and failed. Missing arguments and a --target without its value are both
// covered.
TEST(UpdateCommand, UsageErrors) {
    EXPECT_EQ(RunFerry("update").status, 2);
    EXPECT_EQ(RunFerry("update /tmp").status, 2);
    EXPECT_EQ(RunFerry("update /tmp --target").status, 2);
    EXPECT_EQ(RunFerry("clean").status, 2);
    EXPECT_EQ(RunFerry("clean /tmp --target").status, 2);
}

}  // namespace

namespace {

// The download store is a cache: whatever stands in it that cannot be sealed or read (or is no
// file at all) is deleted with a warning naming it, and the update goes on to the target; a link
// is removed, never followed.
TEST_F(UpdateEndToEnd, BadStoreContentsAreDeletedWithAWarningAndTheUpdateSucceeds) {
    // The first line of a journal; the rows below add one entry to it, so the journal itself is
    // well formed and the fault lies in the data beside it.
    const std::string journal = "ferry download journal 1\n";
    const std::string anyHash(64, '0');
    // Builds one entry, in which the length is the number of bytes it vouches for, counted from
    // the start of the part file.
    auto line = [&](size_t length) { return "0 " + std::to_string(length) + " 0 0 " + anyHash + "\n"; };
    std::string noise(1000, '\0');
    // Looks random but is the same on every run: the first bytes are 13 and 151. A failure can
    // thus be repeated exactly.
    for (size_t i = 0; i < noise.size(); i++) noise[i] = char((i * 7919 + 13) % 251);
    // A local header whose data would reach 4 GB.
    std::string huge = std::string("PK\x03\x04", 4) + std::string(14, '\0') + std::string("\xf0\xff\xff\xff", 4) +
                       std::string("\xf0\xff\xff\xff", 4) + std::string("\x01\x00\x00\x00", 4) + "x" + noise;
    ScopedTempDir outside;
    // Lies outside the updated directory and is the goal of the link row; its bytes are checked
    // after each row.
    const std::string victim = outside / "victim.kept";
    WriteFile(victim, "the player's own file");
    // The label goes into the trace, the name has to turn up in a warning, and the function puts
    // the bad content into an existing store directory.
    struct Case {
        const char* label;
        const char* name;  // named in the warning
        std::function<void(const std::string& store)> plant;
    };
    const Case cases[] = {
        {"part file shorter than its journal", "0_pak000.pk4.part",
         [&](const std::string& store) {
             // Only 100 bytes are there while the journal vouches for 1000, as after a loss of
             // data already recorded.
             WriteFile(store + "/0_pak000.pk4.part", noise.substr(0, 100));
             WriteFile(store + "/0_pak000.pk4.journal", journal + line(1000));
         }},
        {"random bytes a journal line vouches for", "0_pak000.pk4.part",
         [&](const std::string& store) {
             // Here length and journal agree, so a comparison of sizes finds nothing wrong; the
             // bytes simply are no zip entries.
             WriteFile(store + "/0_pak000.pk4.part", noise);
             WriteFile(store + "/0_pak000.pk4.journal", journal + line(noise.size()));
         }},
        {"a header declaring 4 GB", "0_pak000.pk4.part",
         [&](const std::string& store) {
             // The header's two size fields hold 0xfffffff0, that is 4,294,967,280 bytes, while
             // the file has 30 + 1 + 1000 = 1031. Adding such a size to an offset must not wrap
             // around in 32 bits and seem to fit.
             WriteFile(store + "/0_pak000.pk4.part", huge);
             WriteFile(store + "/0_pak000.pk4.journal", journal + line(huge.size()));
         }},
        {"garbage kept zip", "0_pak000.pk4.kept",
         [&](const std::string& store) { WriteFile(store + "/0_pak000.pk4.kept", noise); }},
        {"unreadable kept zip", "0_pak000.pk4.kept",
         [&](const std::string& store) {
             // Garbage on purpose: when the test runs as root the permissions do not keep the file
             // from being read, and its contents then have to bring about the warning.
             WriteFile(store + "/0_pak000.pk4.kept", noise);
             chmod((store + "/0_pak000.pk4.kept").c_str(), 0);  // root reads it all the same
         }},
        {"directory at a store name", "0_pak000.pk4.part",
         [&](const std::string& store) {
             // Not empty, so removing it as if it were a file or an empty directory would fail;
             // the whole tree has to go.
             std::filesystem::create_directories(store + "/0_pak000.pk4.part/inner");
             WriteFile(store + "/0_pak000.pk4.part/inner/file", "x");
         }},
        {"link at a store name", "0_pak000.pk4.kept",
         [&](const std::string& store) { std::filesystem::create_symlink(victim, store + "/0_pak000.pk4.kept"); }},
        {"FIFO at a store name", "0_pak000.pk4.kept",
         [&](const std::string& store) { ASSERT_EQ(mkfifo((store + "/0_pak000.pk4.kept").c_str(), 0644), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedTempDir dir;
        update_test::InstallByHand(v1, dir.path());
        const std::string store = dir / Ferry::DOWNLOAD_STORE_DIR;
        // The tool has not run here yet, so the store has to be created before the row can put
        // something into it.
        std::filesystem::create_directories(store);
        c.plant(store);
        ToolResult result =
            RunFerry("update " + ShellQuote(dir.path()) + " --target " + ShellQuote(mirror.ManifestUrl("v2")) + " " +
                     mirror.Provided("v2") + ManagedArgs(ZipsOf(v1)));
        ASSERT_EQ(result.status, 0) << result.output;
        update_test::ExpectInstalled(dir.path(), v2, true);
        // The pattern stays within one line, so the name has to stand in the warning itself and
        // not just somewhere later in the output.
        EXPECT_TRUE(std::regex_search(result.output, std::regex("Warning: [^\n]*" + std::string(c.name))))
            << result.output;
        EXPECT_EQ(result.output.find("ERROR"), std::string::npos) << result.output;
        // After a successful update the store is no longer needed, and the tool's whole working
        // directory has to be gone, planted content included.
        EXPECT_FALSE(std::filesystem::exists(dir / ".ferry"));
        // Matters most for the link: deleting it must remove the link and not the file it leads
        // to.
        EXPECT_EQ(ReadFile(victim), "the player's own file");
    }
}

}  // namespace
