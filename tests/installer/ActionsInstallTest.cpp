// Installation of an evaluated plan: download, repack and finalization, and the unpacking of
// archives whose contents lie loose in the install directory.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>

#include "actions/Actions.h"
#include "ferry/base/Ini.h"
#include "ferry/manifest/IniZipped.h"
#include "ferry/update/UpdateProcess.h"
#include "ferry/zip/ZipUtils.h"
#include "installer/PhaseLines.h"
#include "platform/LogUtils.h"
#include "state/State.h"
#include "support/GameFixtures.h"
#include "support/HttpServers.h"
#include "support/InstallDirFixture.h"
#include "support/TestSupport.h"
#include "support/ZipFixtures.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. stat
// follows links, so the mode is that of the target. A path that cannot be examined gives -1, which
// no masked mode equals.
int ModeOf(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

// The fractions are compared exactly, without a tolerance, so expected values have to be written
// with the same arithmetic that produces the reported ones.
struct Report {
    double fraction;
    std::string text;
    bool operator==(const Report& other) const { return fraction == other.fraction && text == other.text; }
};

// With this operator googletest prints a differing report as its number and text instead of raw
// bytes.
std::ostream& operator<<(std::ostream& out, const Report& report) {
    return out << report.fraction << " \"" << report.text << "\"";
}

class RecordingProgress : public Ferry::ProgressIndicator {
public:
    // Keeps the overall ratio and text and drops the last two arguments, so the recorded list can
    // be compared whole.
    int Update(double globalRatio, std::string globalComment, double, std::string) override {
        reports.push_back({globalRatio, globalComment});
        return 0;
    }
    std::vector<Report> reports;
};

// A fresh install directory as the working directory, and a clean installer state.
class InstallActionsTest : public testing::Test {
protected:
    // `temp` comes first because `root` and the install directory are built on it, and it is
    // therefore destroyed after them.
    ScopedTempDir temp;
    const std::string root = temp / "game";
    ScopedInstallDir _installDir{root};
    CapturingLogger capture;
};

// ---- UnpackZip ----

class UnpackZipTest : public InstallActionsTest {
protected:
    // The holder is local, so it is destroyed when UnpackZip throws as well, before the test goes
    // on to inspect the directory.
    std::vector<std::string> Unpack(const std::string& zipPath) {
        Ferry::UnzFileHolder zip(zipPath);
        return Actions::UnpackZip(zip);
    }
};

TEST_F(UnpackZipTest, WritesEveryEntryInArchiveOrder) {
    // Unpacking makes no directories, so the one for sub/c.bin has to exist.
    fs::create_directories("sub");
    // Being longer than the new contents, the old file would leave a visible tail if it were
    // overwritten in place without being cut.
    WriteFile("b.txt", "an older, longer b that must be replaced");
    const std::string big(200000, 'z');  // more than one read chunk
    MakeMinizipZip(temp / "shared.zip", {{"b.txt", "bee"},
                                         {"sub/c.bin", big, 0},
                                         {"a.txt", "", 8},
                                         {"..dots..", "names that only contain dots are fine"}});

    // The names come back in archive order, not sorted: b.txt stands before a.txt. Finalization
    // records such names as the unpacked files it owns.
    EXPECT_EQ(Unpack(temp / "shared.zip"), (std::vector<std::string>{"b.txt", "sub/c.bin", "a.txt", "..dots.."}));
    EXPECT_EQ(ReadFile("b.txt"), "bee");
    EXPECT_EQ(ReadFile("sub/c.bin"), big);
    EXPECT_EQ(ReadFile("a.txt"), "");
    EXPECT_EQ(ReadFile("..dots.."), "names that only contain dots are fine");
}

// The game's executables are created executable, so that the flush before their rename makes the
// mode durable with the data, before any state says that the installation finished; a name that
// only ends like one is not, and an older copy that lost its mode is replaced by one that has it.
TEST_F(UnpackZipTest, ExecutablesAreWrittenWithTheirModeAndOtherFilesWithout) {
    WriteFile("gloamreach.x64", "old build");
    fs::permissions("gloamreach.x64", fs::perms(0644));
    fs::create_directories("tools");
    MakeMinizipZip(temp / "shared.zip", {{"gloamreach.x64", "elf"},
                                         {"gloamreach.x86", "elf32"},
                                         {"tools/gloamreach.x64", "copy"},
                                         {"readme.txt", "text"}});
    Unpack(temp / "shared.zip");
    // 0111 covers the execute bits of owner, group and others, and all three must be set. The
    // other bits are left out of the comparison.
    EXPECT_EQ(ModeOf("gloamreach.x64") & 0111, 0111);
    EXPECT_EQ(ModeOf("gloamreach.x86") & 0111, 0111);
    // The whole relative path decides, not the file name: a file called gloamreach.x64 in a
    // subdirectory gets no execute bits.
    EXPECT_EQ(ModeOf("tools/gloamreach.x64") & 0111, 0);
    EXPECT_EQ(ModeOf("readme.txt") & 0111, 0);
    EXPECT_EQ(ReadFile("gloamreach.x64"), "elf");
}

// A link the player left at an entry's name (GLR_icon.ico, say) is replaced by the entry, and a
// directory linked outside is refused: the file outside keeps its bytes either way.
TEST_F(UnpackZipTest, LinksAtEntryNamesAreReplacedNotWrittenThrough) {
    // A second temporary directory, so the targets of the links really lie outside the install
    // root.
    ScopedTempDir outside;
    WriteFile(outside / "victim", "the player's own file");
    fs::create_symlink(outside / "victim", "GLR_icon.ico");
    MakeMinizipZip(temp / "icon.zip", {{"GLR_icon.ico", "icon bytes"}});
    Unpack(temp / "icon.zip");
    EXPECT_FALSE(fs::is_symlink("GLR_icon.ico"));
    EXPECT_EQ(ReadFile("GLR_icon.ico"), "icon bytes");
    EXPECT_EQ(ReadFile(outside / "victim"), "the player's own file");

    fs::create_directory_symlink(outside.path(), "docs");
    MakeMinizipZip(temp / "docs.zip", {{"docs/readme.txt", "escaped"}});
    // The message names both directories with their links resolved, so the expected text goes
    // through canonical too; the temporary directory may itself be reached through a link.
    EXPECT_EQ(ErrorOf([&] { Unpack(temp / "docs.zip"); }),
              "Refusing to write docs/readme.txt: its directory resolves to " + fs::canonical(outside.path()).string() +
                  ", outside " + fs::canonical(fs::current_path()).string());
    EXPECT_EQ(ListFilesBelow(outside.path()), std::vector<std::string>{"victim"});
}

TEST_F(UnpackZipTest, RefusesNamesThatLeaveTheDirectory) {
    struct Case {
        std::string name;
        std::string error;
    };
    // The install directory is temp/game, so "../outside.txt" points at exactly this file, and its
    // absence afterwards shows that nothing got out.
    const std::string outside = temp / "outside.txt";
    const Case cases[] = {
        {"../outside.txt", "Refusing to unpack \"../outside.txt\": it leaves the install directory"},
        {"sub/../../outside.txt", "Refusing to unpack \"sub/../../outside.txt\": it leaves the install directory"},
        {"sub/..", "Refusing to unpack \"sub/..\": it leaves the install directory"},
        {"..", "Refusing to unpack \"..\": it leaves the install directory"},
        {outside, "Refusing to unpack \"" + outside + "\": absolute path"},
    };
    // With `sub` in place the paths through it would resolve, so it is the name check that stops
    // them and not a missing directory. "sub/.." comes back to the install directory itself and is
    // refused in the same words.
    fs::create_directories("sub");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A harmless entry first: nothing at all may be written from a hostile archive.
        MakeMinizipZip(temp / "bad.zip", {{"first.txt", "harmless"}, {c.name, "escaped"}});
        EXPECT_EQ(ErrorOf([&] { Unpack(temp / "bad.zip"); }), c.error);
        EXPECT_FALSE(fs::exists(outside));
        // first.txt is missing as well, which means that all names are checked before the first
        // entry is written. The empty `sub` does not appear, as only files are listed.
        EXPECT_EQ(ListFilesBelow(root), std::vector<std::string>());
    }
}

TEST_F(UnpackZipTest, FailuresNameTheCause) {
    // No directories are made: an entry must lie in one that exists.
    MakeMinizipZip(temp / "nodir.zip", {{"missing/x.txt", "x"}});
    // The message shows the temporary name: an entry is written beside its final name with
    // .__unpacking__ appended, and takes that name only later.
    EXPECT_EQ(ErrorOf([&] { Unpack(temp / "nodir.zip"); }),
              "Failed to open file \"missing/x.txt.__unpacking__\" (error 2: No such file or directory)");

    // Damaged data is caught by the CRC when the entry is closed, and the file is not left behind.
    MakeMinizipZip(temp / "crc.zip", {{"good.txt", "fine"}, {"bad.txt", "stored contents", 0}});
    // Element 1 is the second entry. Its data begins after the 30 fixed bytes of the local header
    // and the 7 of the name "bad.txt"; 3 further on is the fourth content byte, the "r" of
    // "stored". The entry is stored uncompressed, so the flip changes its text and leaves the
    // structure readable.
    FlipByte(temp / "crc.zip", ReadZipWithPython(temp / "crc.zip")[1].headerOffset + 30 + 7 + 3);
    EXPECT_EQ(
        ErrorOf([&] { Unpack(temp / "crc.zip"); }),
        "Minizip error -105 (CRC-32 of the contents does not match) while reading entry \"bad.txt\" of zip file \"" +
            (temp / "crc.zip") + "\"");
    // Entries finished before the failure stay in place; a failed unpacking is not rolled back.
    EXPECT_EQ(ReadFile("good.txt"), "fine");
    EXPECT_FALSE(fs::exists("bad.txt"));
}

// ---- File lists ----

TEST_F(InstallActionsTest, FixedListsHoldTheGameFiles) {
    EXPECT_EQ(Actions::WrapStringList(Actions::GLR_DELETE_ON_INSTALL),
              (std::vector<std::string>{"Gloamreach.exe", "Gloamreachx64.exe", "Sidelibs.dll", "Sidelibsx64.dll",
                                        "gloamreach.x86", "gloamreach.x64", "logicx86.dll", "logicx86.so",
                                        "glr_update.exe", "glr_update.linux", "glr_update.linux64"}));
    EXPECT_EQ(Actions::WrapStringList(Actions::GLR_MARK_EXECUTABLE),
              (std::vector<std::string>{"gloamreach.x86", "gloamreach.x64"}));
    // This has to be an ASSERT, because the next line reads element 0.
    ASSERT_EQ(Actions::ZIPS_TO_UNPACK_NUM, 1);
    EXPECT_STREQ(Actions::ZIPS_TO_UNPACK[0], "glr_shared_stuff.zip");
}

TEST_F(InstallActionsTest, CollectedFilesMatchRelativePathsExactly) {
    fs::create_directories("sub/deeper");
    // Near misses on purpose: another case, a subdirectory, an added suffix, and brackets that a
    // pattern match would interpret.
    for (const char* file : {"gloamreach.x64", "Gloamreach.x64", "sub/gloamreach.x64", "sub/deeper/a.txt", "a.txt",
                             "logicx86.so.bak", "x[1].txt"})
        WriteFile(file, "x");
    fs::create_directories("gloamreach.x86");  // a directory, not a file

    // Sorted before comparing, so the tests do not depend on the order in which the directory is
    // walked.
    auto collect = [&](const std::vector<std::string>& names) {
        std::vector<std::string> found = Actions::CollectFilesInList(root, names);
        std::sort(found.begin(), found.end());
        return found;
    };
    // A name without a slash matches at the root and not sub/gloamreach.x64, logicx86.so does not
    // match logicx86.so.bak, and a name with no file behind it is passed over without an error.
    EXPECT_EQ(collect({"gloamreach.x64", "gloamreach.x86", "sub/deeper/a.txt", "logicx86.so", "missing"}),
              (std::vector<std::string>{root + "/gloamreach.x64", root + "/sub/deeper/a.txt"}));

    // The arguments are the version, the archives it owns and the loose files it unpacked.
    g_state->lastInstall = InstallState("v1", {}, {"a.txt", "sub/deeper/a.txt"});
    std::vector<std::string> toDelete = Actions::CollectGlrUnpackedFilesToDelete(root);
    std::sort(toDelete.begin(), toDelete.end());
    // The result joins two sources: gloamreach.x64 comes from the fixed list
    // GLR_DELETE_ON_INSTALL, the other two from the files that the last installation recorded as
    // unpacked.
    EXPECT_EQ(toDelete,
              (std::vector<std::string>{root + "/a.txt", root + "/gloamreach.x64", root + "/sub/deeper/a.txt"}));
    EXPECT_EQ(Actions::CollectGlrUnpackedFilesMarkExecutable(root), std::vector<std::string>{root + "/gloamreach.x64"});
}

// The state is fresh, so there is no updater. Each step must refuse on its own, since nothing but
// the order of the calls makes sure that a plan was developed before.
TEST_F(InstallActionsTest, EveryStepNeedsAPlan) {
    RecordingProgress progress;
    const std::vector<std::function<void()>> steps = {
        [] { Actions::PerformInstallDownload(nullptr, nullptr, false); },
        [&] { Actions::PerformInstallRepack(&progress); },
        [] { Actions::PerformInstallFinalize(nullptr); },
    };
    for (const auto& step : steps) {
        std::string error = ErrorOf(step);
        EXPECT_EQ(error.rfind("Assertion updater failed in ", 0), 0u) << error;
    }
    // The refusal comes before anything is written.
    EXPECT_EQ(ListFilesBelow(root), std::vector<std::string>());
}

// ---- Installing a plan ----

bool IsArchive(const std::string& rel) {
    // Without the size check, rel.size() - n would wrap for a name shorter than the suffix, and
    // compare would throw. The comparison is case-sensitive.
    auto endsWith = [&](const char* suffix) {
        size_t n = strlen(suffix);
        return rel.size() >= n && rel.compare(rel.size() - n, n, suffix) == 0;
    };
    return endsWith(".pk4") || endsWith(".zip");
}

std::vector<std::string> ArchivesBelow(const std::string& dir) {
    std::vector<std::string> archives;
    for (const std::string& rel : ListFilesBelow(dir))
        if (IsArchive(rel))
            archives.push_back(rel);
    return archives;
}

// Describes the archives as they are on disk, under paths relative to `dir` and with an empty
// package name. It serves both as input for a plan and as the yardstick for the manifest that
// finalization writes.
Ferry::Manifest AnalyzeArchives(const std::string& dir) {
    Ferry::Manifest manifest;
    for (const std::string& rel : ArchivesBelow(dir)) manifest.AppendLocalZip(dir + "/" + rel, dir, "");
    return manifest;
}

// The record of .ferry/lastscan.ini for `rels`, from the file system itself.
std::string ExpectedLastScan(const std::string& dir, std::vector<std::string> rels) {
    // The record lists its sections in name order. `rels` is a copy, so the caller's list keeps
    // its own order.
    std::sort(rels.begin(), rels.end());
    std::string text;
    for (const std::string& rel : rels) {
        struct stat info;
        EXPECT_EQ(stat((dir + "/" + rel).c_str(), &info), 0) << rel;
        // Times are whole seconds. The files are examined at the time of the call, so it has to
        // come after finalization has finished writing them.
        text += "[Zip " + rel + "]\nmodTime=" + std::to_string(info.st_mtime) +
                "\nsize=" + std::to_string(info.st_size) + "\n\n";
    }
    return text;
}

// The seconds since the epoch that a name made by "Gloam_%y%m%d_%H%M%S.cfg" stands for, read as UTC.
time_t SetAsideTime(const std::string& name) {
    // For Gloam_240131_235959.cfg the groups give 24, 01, 31, 23, 59, 59. tm_year counts from
    // 1900, so 24 becomes 124, and tm_mon counts from 0, so January is 0. Any other form of name
    // gives -1.
    std::smatch m;
    if (!std::regex_match(name, m, std::regex("Gloam_(\\d\\d)(\\d\\d)(\\d\\d)_(\\d\\d)(\\d\\d)(\\d\\d)\\.cfg")))
        return -1;
    struct tm calendar = {};
    calendar.tm_year = 100 + std::stoi(m[1]);
    calendar.tm_mon = std::stoi(m[2]) - 1;
    calendar.tm_mday = std::stoi(m[3]);
    calendar.tm_hour = std::stoi(m[4]);
    calendar.tm_min = std::stoi(m[5]);
    calendar.tm_sec = std::stoi(m[6]);
    // timegm reads the fields as UTC whatever TZ says; mktime would apply the zone that the
    // install test sets and hide the very error it looks for.
    return timegm(&calendar);
}

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        // The value is copied before setenv, which may invalidate the pointer that getenv
        // returned.
        const char* old = getenv("TZ");
        _had = old != nullptr;
        if (old)
            _old = old;
        setenv("TZ", zone, 1);
        // The C library keeps its own idea of the zone; tzset makes it read TZ again, here and
        // after the restore.
        tzset();
    }
    ~ScopedTimeZone() {
        if (_had)
            setenv("TZ", _old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Tells a TZ that was not set from one set to an empty string, since the two are restored
    // differently.
    bool _had = false;
    std::string _old;
};

class InstallTest : public InstallActionsTest {
protected:
    // Plans the installation of the archives below `targetDir` into the install directory, from
    // the local archives and, when `targetUrl` is given, from the same archives published there.
    void Plan(const std::string& targetDir, const std::string& targetUrl) {
        // `provided` is where data may come from and `target` what the result must be. The
        // archives already in the root are listed first, with the published ones appended.
        Ferry::Manifest provided = AnalyzeArchives(root);
        Ferry::Manifest target = AnalyzeArchives(targetDir);
        if (!targetUrl.empty()) {
            // Re-rooting a copy moves only the places to fetch from to the URL; `target` still
            // describes the archives themselves.
            Ferry::Manifest remote = target;
            remote.ReRoot(targetUrl);
            provided.AppendManifest(remote);
        }
        auto updater = std::make_unique<Ferry::UpdateProcess>();
        updater->Init(target, provided, root);
        // Every archive now in the root is put under the updater's management, including those
        // that the new version does not have.
        for (const std::string& rel : ArchivesBelow(root)) updater->AddManagedZip(root + "/" + rel, false);
        // A failed ASSERT returns from this helper and not from the calling test, so a plan that
        // could not be developed is not stored in g_state.
        ASSERT_TRUE(updater->DevelopPlan(Ferry::UpdateType::SameContents));
        g_state->updater = std::move(updater);
    }
    void ClearRoot() {
        // Empties the directory but keeps it, because it is the working directory of the process.
        for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
    }

    GameZip shared = {"glr_shared_stuff.zip",
                      {GameFile{"GLR_icon.ico", "icon"}, GameFile{"a.txt", "new a"},
                       GameFile{"gloamreach.x64", "#!/bin/sh\necho new\n"}}};
};

TEST_F(InstallTest, DownloadRepackAndFinalizeLeaveTheVersionRecorded) {
    // The sign in TZ is reversed by POSIX: this zone is 5:45 ahead of UTC. A name made from local
    // time would then read as a moment 5:45 in the future and fail the check against the present
    // time below.
    ScopedTimeZone farEast("XYZ-05:45");  // a name made from local time would be off by hours
    ScopedTempDir served;
    NginxServer nginx(served.path());
    GameVersion v1 = SyntheticGame(1), v2 = SyntheticGame(2);
    v2.push_back(shared);
    WriteGame(v2, served / "v2");

    WriteGame(v1, root);
    fs::create_directories("sub");
    WriteFile("gloamreach.x86", "old 32-bit build");
    // Has the name of a game executable but lies in a subdirectory, so it must come through with
    // its contents and mode unchanged.
    WriteFile("sub/gloamreach.x64", "not the game's");
    fs::permissions("sub/gloamreach.x64", fs::perms(0644));
    WriteFile("a.txt", "old a");
    WriteFile("old_unpacked.txt", "from the last installation");
    WriteFile("Gloam.cfg", "seta player \"me\"\n");
    // Says which loose files the last installation put there. That makes old_unpacked.txt
    // deletable; gloamreach.x86 is not recorded and goes because it is in the fixed deletion list.
    g_state->lastInstall = InstallState("v1", ArchivesBelow(root), {"a.txt", "old_unpacked.txt"});
    // This is the version that finalization writes into the install record.
    g_state->refreshedVersion = "v2";
    Plan(served / "v2", nginx.Url("v2"));

    RecordingProgress download, verify, repack, finalize;
    // The three steps work on the one updater in g_state and build on each other: repacking needs
    // the downloaded data, and finalization describes and unpacks the repacked archives.
    Actions::PerformInstallDownload(&download, &verify, false);
    Actions::PerformInstallRepack(&repack);
    Actions::PerformInstallFinalize(&finalize);

    // The archives hold exactly the new version, by an independent reading.
    EXPECT_EQ(TestArchivesWithUnzip(root), "");
    EXPECT_EQ(ListGameContents(root), ExpectedGameContents(v2));
    EXPECT_FALSE(download.reports.empty());
    std::vector<HttpRequestRecord> requests = nginx.Requests(1);
    ASSERT_FALSE(requests.empty());
    for (const HttpRequestRecord& request : requests) EXPECT_EQ(request.userAgent, "glr_installer/1.10");
    EXPECT_FALSE(repack.reports.empty());
    EXPECT_TRUE(capture.Contains("Starting installation: download"));
    EXPECT_TRUE(capture.Contains("Repacking finished"));
    EXPECT_TRUE(HasPhaseLine(capture, "Downloaded", true));
    EXPECT_TRUE(HasPhaseLine(capture, "Repacked", true));
    EXPECT_TRUE(HasPhaseLine(capture, "Finalized installation", false));

    // manifest.iniz describes what is on disk.
    Ferry::Manifest written, analysed = AnalyzeArchives(root);
    written.ReadFromIni(Ferry::ReadIniFile("manifest.iniz"), root);
    // Package names are blanked on both sides, because the analysis of the archives on disk has
    // none to offer; everything else in the two manifests must agree.
    for (Ferry::Manifest* m : {&written, &analysed})
        for (int i = 0; i < m->size(); i++) (*m)[i].package = "";
    EXPECT_TRUE(Ferry::FormatIniText(written.WriteToIni()) == Ferry::FormatIniText(analysed.WriteToIni()));

    // Loose files: the old ones gone, the unpacked ones new, the game executable marked.
    EXPECT_EQ(ReadFile("a.txt"), "new a");
    EXPECT_EQ(ReadFile("gloamreach.x64"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(ModeOf("gloamreach.x64") & 0111, 0111);
    EXPECT_EQ(ReadFile("sub/gloamreach.x64"), "not the game's");
    // Compared in full, not just the execute bits: finalization must not touch this file's mode at
    // all.
    EXPECT_EQ(ModeOf("sub/gloamreach.x64"), 0644);

    // The config is set aside under the UTC time of this run.
    const std::string savedName = g_state->oldConfigFilename;
    time_t savedAt = SetAsideTime(savedName);
    EXPECT_NE(savedAt, -1) << savedName;
    EXPECT_LE(savedAt, time(nullptr)) << savedName;
    // The lower bound is loose because the name carries the time of the run, which may be well
    // before this line; it still catches a wrong day, month or year.
    EXPECT_GE(savedAt, time(nullptr) - 24 * 3600) << savedName;
    EXPECT_EQ(ReadFile(savedName), "seta player \"me\"\n");
    EXPECT_TRUE(capture.Contains("Renaming Gloam.cfg to " + savedName + "..."));

    std::vector<std::string> expectedFiles = ArchivesBelow(served / "v2");
    // Copied before the loose files are added, since the records below list archives alone.
    const std::vector<std::string> archives = expectedFiles;
    for (const char* file : {"manifest.iniz", ".ferry/lastscan.ini", ".ferry/lastinstall.ini", "GLR_icon.ico", "a.txt",
                             "gloamreach.x64", "sub/gloamreach.x64"})
        expectedFiles.push_back(file);
    expectedFiles.push_back(savedName);
    std::sort(expectedFiles.begin(), expectedFiles.end());
    // The complete list also proves what is gone: gloamreach.x86, old_unpacked.txt, Gloam.cfg and
    // the temporaries of the download and the repacking. The archive glr_shared_stuff.zip stays
    // after being unpacked.
    EXPECT_EQ(ListFilesBelow(root), expectedFiles);

    // The records: every archive of the new version is watched, whatever its name.
    EXPECT_EQ(g_state->lastInstall.GetVersion(), "v2");
    EXPECT_EQ(g_state->lastInstall.GetOwnedZips(), archives);
    EXPECT_EQ(g_state->lastInstall.GetOwnedUnpackedFiles(),
              (std::vector<std::string>{"GLR_icon.ico", "a.txt", "gloamreach.x64"}));
    // The record is compared as text, which fixes its order too: the version, then the archives,
    // then the unpacked files.
    std::string installText = "[Version]\nversion=v2\n\n";
    for (const std::string& zip : archives) installText += "[Zip " + zip + "]\n\n";
    installText += "[UnpackedFile GLR_icon.ico]\n\n[UnpackedFile a.txt]\n\n[UnpackedFile gloamreach.x64]\n\n";
    EXPECT_EQ(ReadFile(".ferry/lastinstall.ini"), installText);
    std::vector<std::string> watched = archives;
    // The manifest is watched like an archive, so a later change to it can be noticed by time and
    // size.
    watched.push_back("manifest.iniz");
    EXPECT_EQ(ReadFile(".ferry/lastscan.ini"), ExpectedLastScan(root, watched));

    // Reports come in pairs, start and end of a step, and the end value of one is the start value
    // of the next. The exception is 0.7 + 0.1, which in doubles is slightly less than 0.8; written
    // as 0.8 it would not compare equal.
    const std::vector<Report> expectedReports = {
        {0.0, "Saving resulting manifest..."},
        {0.5, "Manifest saved"},
        {0.5, "Cleaning temporary zips..."},
        {0.6, "Cleaning finished"},
        {0.6, "Deleting old files..."},
        {0.7, "Deleting finished"},
        {0.7, "Unpacking glr_shared_stuff.zip..."},
        {0.7 + 0.1, "Unpacking finished"},
        {0.8, "Saving .ferry/lastscan.ini..."},
        {0.85, "Saved properly"},
        {0.85, "Saving .ferry/lastinstall.ini..."},
        {0.9, "Saved properly"},
        {0.9, "Mark as executable..."},
        {0.95, "Executables marked"},
        {0.95, "Renaming config file..."},
        {1.0, "Renamed config file"},
        {1.0, "Finalization complete"},
    };
    EXPECT_EQ(finalize.reports, expectedReports);
}

TEST_F(InstallTest, FinalizeEdgeCases) {
    struct Case {
        const char* description;
        bool withSharedArchive;
        bool configPresent;
        bool setAsideNameTaken;
    };
    const Case cases[] = {
        {"a version without the shared archive", false, true, false},
        {"no game config", true, false, false},
        {"the set-aside name is taken", true, true, true},
    };
    // Can be worked out ahead because the name stands for the time of the run and not of the call:
    // finalization arrives at the same name in each case below.
    const std::string setAsideName = FormatFilenameWithDatetime("Gloam_%y%m%d_%H%M%S.cfg", "GLR config");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        ClearRoot();
        // The directory, the log and the fields of g_state outlive a case, so each one is set up
        // again here.
        capture.lines.clear();
        GameVersion game = SyntheticGame(1);
        if (c.withSharedArchive)
            game.push_back(shared);
        WriteGame(game, root);
        // Both loose files belong to the last installation and are deleted. With the shared
        // archive a.txt comes back by unpacking; gone.txt has no source and stays away.
        WriteFile("a.txt", "unpacked last time");
        WriteFile("gone.txt", "unpacked last time, not in this version");
        if (c.configPresent)
            WriteFile("Gloam.cfg", "current");
        if (c.setAsideNameTaken)
            WriteFile(setAsideName, "set aside before");
        g_state->lastInstall = InstallState("v0", {}, {"a.txt", "gone.txt"});
        // A marker that no real run produces: it shows afterwards whether finalization has
        // replaced the recorded name.
        g_state->oldConfigFilename = "Gloam_000101_000000.cfg";
        g_state->refreshedVersion = "v1";
        // Everything is in place already: the plan only records and tidies.
        ScopedTempDir sameVersion;
        WriteGame(game, sameVersion.path());
        // The target is an identical copy and no URL is given, so everything comes from the
        // archives in the root and the download step can be left out.
        Plan(sameVersion.path(), "");
        RecordingProgress repack;
        Actions::PerformInstallRepack(&repack);
        // Runs without a progress indicator, so a null one must be accepted at every step.
        Actions::PerformInstallFinalize(nullptr);

        EXPECT_FALSE(fs::exists("gone.txt"));
        EXPECT_EQ(fs::exists("a.txt"), c.withSharedArchive);
        EXPECT_EQ(g_state->lastInstall.GetOwnedUnpackedFiles(),
                  c.withSharedArchive ? (std::vector<std::string>{"GLR_icon.ico", "a.txt", "gloamreach.x64"})
                                      : std::vector<std::string>());
        if (!c.configPresent) {
            // Without a config to set aside, the name of an earlier one stays on record, so it can
            // still be restored.
            EXPECT_EQ(g_state->oldConfigFilename, "Gloam_000101_000000.cfg");
            EXPECT_FALSE(capture.Contains("Renaming Gloam.cfg to " + setAsideName + "..."));
        } else {
            EXPECT_EQ(g_state->oldConfigFilename, setAsideName);
            // A taken name is logged and does not stop the installation: the older file keeps its
            // bytes, Gloam.cfg stays in use, and the state names the existing file.
            EXPECT_EQ(fs::exists("Gloam.cfg"), c.setAsideNameTaken);
            EXPECT_EQ(ReadFile(setAsideName), c.setAsideNameTaken ? "set aside before" : "current");
            EXPECT_EQ(capture.Contains("Failed to rename: destination file already exists."), c.setAsideNameTaken);
        }
    }
}

// ---- AbandonInstall ----

TEST_F(InstallActionsTest, AbandonInstallRemovesTheTemporariesAndNothingElse) {
    // A complete archive, as repacking leaves it before the final rename. There is no glr_a.pk4,
    // so it is renamed and not thrown away.
    MakeMinizipZip("__repacked__glr_a.pk4", {{"a.txt", "new a"}});
    MakeMinizipZip("glr_b.pk4", {{"b.txt", "b"}});
    WriteFile("__reduced__glr_b.pk4", "partial");
    // No glr_c.pk4 exists, so this partial download is recognised by its name alone.
    WriteFile("__download0__glr_c.pk4", "partial");
    WriteFile("notes.txt", "the player's");
    // The player's, though they begin like temporaries: no archive of the game is named after them.
    fs::create_directories("mods");
    fs::create_directories("saves");
    MakeMinizipZip("mods/__repacked__mymod.zip", {{"m.txt", "mine"}});
    WriteFile("mods/__download0__theirs.pk4", "theirs");
    WriteFile("saves/__downloads_todo.txt", "todo");
    WriteFile("__reduced__readme.txt", "readme");

    // Runs with no plan in g_state, so what to clean up has to be worked out from the names on
    // disk.
    Actions::AbandonInstall();

    // A finished repacked archive whose final name is free takes that name.
    EXPECT_EQ(
        ListFilesBelow("."),
        (std::vector<std::string>{"__reduced__readme.txt", "glr_a.pk4", "glr_b.pk4", "mods/__download0__theirs.pk4",
                                  "mods/__repacked__mymod.zip", "notes.txt", "saves/__downloads_todo.txt"}));
}

}  // namespace
