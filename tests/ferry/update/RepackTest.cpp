/*
 * Writes small games as real zip archives into temporary directories, plans an update from the
 * installed set to the target set, runs RepackZips, and checks the outcome. The checks cover which
 * files remain on disk, whether they list like the target, what the provided manifest records
 * afterwards and which error stops a repack. Both sets of archives must exist before the plan,
 * because its manifests come from analyzing them. The rig does these steps in order, while tests
 * that need a false, partial or remote record call Init and DevelopPlan themselves. Some tests
 * alter archive bytes between plan and repack, and others repeat one plan with several thread
 * counts.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ferry/base/Ini.h"
#include "ferry/base/Path.h"
#include "ferry/base/StdString.h"
#include "ferry/update/Clean.h"
#include "ferry/update/UpdateProcess.h"
#include "ferry/zip/Normalize.h"
#include "support/GameFixtures.h"
#include "support/TestSupport.h"
#include "support/ZipFixtures.h"

using namespace Ferry;
using namespace testing_support;

namespace {

// The contents depend on name and variant alone, so F("s", 0, 0) and F("s", 8, 9) are the same
// file in two compressions, while another variant is another file of that name. F("x") holds the
// 15 characters "contents of x 0" and 307 times q, 322 bytes in all. The timestamp varies with the
// length of the name, so x and y share theirs.
GameFile F(const std::string& name, int method = 8, int level = 9, int variant = 0) {
    GameFile file;
    file.name = name;
    file.contents = "contents of " + name + " " + std::to_string(variant) + std::string(300 + name.size() * 7, 'q');
    file.method = method;
    file.level = level;
    file.dosDate = 0x5A210000u + uint32_t(name.size());
    return file;
}

// An install directory and, beside it, a directory with the target version's archives.
class RepackRig {
public:
    // Must run before Plan, which reads the archives back from the install directory.
    void Install(const GameVersion& zips) { WriteGame(zips, root.path()); }
    // Remembers the target as well as writing it, since Plan and Expected both work from
    // targetGame.
    void Target(const GameVersion& zips) {
        targetGame = zips;
        WriteGame(zips, targetDir.path());
    }
    // Reads just the path of each zip and takes the entries from the archive on disk, so callers
    // may pass empty file lists, as in {{"a.pk4", {}}}. Records follow the order of the zips given
    // and of the entries in them, which lets tests address them by index.
    Manifest Analyze(const std::string& dir, const GameVersion& zips) const {
        Manifest manifest;
        for (const GameZip& zip : zips) manifest.AppendLocalZip(dir + "/" + zip.rel, dir, "pkg");
        return manifest;
    }
    // Plans the target from the installed archives; `managed` lists extra zips that may go.
    void Plan(const GameVersion& installed, const std::vector<std::string>& managed = {},
              UpdateType type = UpdateType::SameContents) {
        // The manifests are made here, so a change to an archive after Plan leaves the process
        // with records of the earlier bytes. Several tests rely on that.
        process.Init(Analyze(targetDir.path(), targetGame), Analyze(root.path(), installed), root.path());
        for (const std::string& rel : managed) process.AddManagedZip(rel, true);
        // ASSERT_TRUE needs a function that returns void, and on failure it leaves Plan alone: the
        // calling test goes on.
        ASSERT_TRUE(process.DevelopPlan(type));
    }
    std::string Contents() const { return ListGameContents(root.path()); }
    std::string Expected() const { return ExpectedGameContents(targetGame); }
    // Counts in the provided manifest, which after a repack describes the new archives and what
    // was kept of the old ones.
    int CountLocation(FileLocation location) const {
        int n = 0;
        const Manifest& m = process.GetProvidedManifest();
        for (int i = 0; i < m.size(); i++) n += m[i].location == location;
        return n;
    }

    // Declared before the process, so the directories are destroyed after it.
    ScopedTempDir root, targetDir;
    GameVersion targetGame;
    UpdateProcess process;
};

// Covers a zip in a subdirectory and entries deflated at two levels or stored. An archive that is
// the target already must stay as it is, with no temporary or reduced zip beside it.
TEST(Repack, UpToDateZipsAreKeptNotRewritten) {
    RepackRig rig;
    GameVersion game = {{"base/a.pk4", {F("x"), F("y", 0, 0)}}, {"b.zip", {F("z", 8, 1)}}};
    rig.Install(game);
    rig.Target(game);
    rig.Plan(game);
    CapturingLogger log;
    rig.process.RepackZips(nullptr);
    std::vector<std::string> infos;
    for (const auto& line : log.lines) infos.push_back(line.text);
    std::string r = rig.root.path();
    // The order is checked too: b.zip is reported first although the game lists it second.
    EXPECT_EQ(infos,
              (std::vector<std::string>{"Keeping " + r + "/b.zip without repacking: it is the target already",
                                        "Keeping " + r + "/base/a.pk4 without repacking: it is the target already"}));
    EXPECT_EQ(ListFilesBelow(r), (std::vector<std::string>{"b.zip", "base/a.pk4"}));
    EXPECT_EQ(rig.Contents(), rig.Expected());
    EXPECT_EQ(rig.CountLocation(FileLocation::InPlace), 3);
    EXPECT_EQ(rig.process.GetProvidedManifest().size(), 3);
    // The matches of the plan are gone once it is carried out, while the provided manifest above
    // still lists the three files.
    EXPECT_EQ(rig.process.MatchCount(), 0);
}

// A zip with the target's data is renamed only when it is the target byte for byte: entries in
// another order, or with another header, make it repacked.
TEST(Repack, ZipsThatDifferFromTheTargetInLayoutAreRepacked) {
    GameFile later = F("y", 0, 0);
    // The upper 16 bits of a DOS timestamp are the date, with the day in the lowest of them, so
    // this moves the entry one day on. Its data stays the same.
    later.dosDate += 0x10000;
    GameFile text = F("y", 0, 0);
    // The zip format keeps this field in the central directory and not in the local header, so
    // comparing local headers and data alone would not show this difference.
    text.internalAttribs = 1;
    struct Case {
        const char* name;
        std::vector<GameFile> installed;
    };
    const Case cases[] = {
        {"other order", {F("y", 0, 0), F("x")}},
        {"other date", {F("x"), later}},
        {"other attributes", {F("x"), text}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RepackRig rig;
        GameVersion installed = {{"a.pk4", c.installed}};
        rig.Install(installed);
        rig.Target({{"a.pk4", {F("x"), F("y", 0, 0)}}});
        rig.Plan(installed);
        CapturingLogger log;
        rig.process.RepackZips(nullptr);
        EXPECT_FALSE(log.Contains("without repacking"));
        // The division binds tighter than the plus, so the path is joined first and the text is
        // put before it. This check also shows that the log was captured, since the one above
        // would pass on an empty log.
        EXPECT_TRUE(log.Contains("Repacking " + rig.root / "__repacked__a.pk4"));
        EXPECT_EQ(rig.Contents(), rig.Expected());
    }
}

// The worked example: x stays, y is only in the old zip, z arrives in a download zip.
TEST(Repack, OldZipIsReducedToItsUniqueFiles) {
    RepackRig rig;
    GameVersion installed = {{"a.pk4", {F("x"), F("y")}}, {"__download0__a.pk4", {F("z")}}};
    rig.Install(installed);
    rig.Target({{"a.pk4", {F("x"), F("z")}}});
    // The download zip is not part of the target, so it has to be named as managed before it may
    // go. The installed a.pk4 needs no such entry because a target zip takes its name.
    rig.Plan(installed, {"__download0__a.pk4"});
    rig.process.RepackZips(nullptr);
    std::string r = rig.root.path();
    // The download zip is gone without a reduced one, as its single file z now lies in the new
    // a.pk4. The old a.pk4 leaves y behind, but not x, which the new zip holds.
    EXPECT_EQ(ListFilesBelow(r), (std::vector<std::string>{"__reduced__a.pk4", "a.pk4"}));
    EXPECT_EQ(TestArchivesWithUnzip(r), "");
    EXPECT_EQ(ListGameContents(r), ExpectedGameContents({{"__reduced__a.pk4", {F("y")}}, {"a.pk4", {F("x"), F("z")}}}));
    const Manifest& m = rig.process.GetProvidedManifest();
    // The records of the target come first, in the order of the target, and those of the kept
    // files follow.
    ASSERT_EQ(m.size(), 3);
    EXPECT_EQ(m[0].filename, "x");
    EXPECT_EQ(m[0].location, FileLocation::InPlace);
    EXPECT_EQ(m[0].zipPath->abs, r + "/a.pk4");
    EXPECT_EQ(m[1].filename, "z");
    EXPECT_EQ(m[1].location, FileLocation::InPlace);
    EXPECT_EQ(m[2].filename, "y");
    EXPECT_EQ(m[2].location, FileLocation::Reduced);
    EXPECT_EQ(m[2].zipPath->rel, "__reduced__a.pk4");
    // The kept record still carries the package of the installed record it was made from.
    EXPECT_EQ(m[2].package, "pkg");
}

// Zips that take files from each other each wait for the other to be in place before their old
// copy goes; the last of them go in place all the same, and every file arrives.
TEST(Repack, ZipsThatSwapFilesAreBothReplaced) {
    RepackRig rig;
    GameVersion installed = {{"a.pk4", {F("x"), F("y")}}, {"b.pk4", {F("z"), F("w")}}};
    rig.Install(installed);
    // The new a.pk4 needs w from the old b.pk4, and the new b.pk4 needs y from the old a.pk4, so
    // neither old zip may go before both new ones are written. All four installed files are
    // wanted, so dropping the old zips loses nothing.
    GameVersion target = {{"a.pk4", {F("x"), F("w")}}, {"b.pk4", {F("z"), F("y")}}};
    rig.Target(target);
    rig.Plan(installed);
    rig.process.RepackZips(nullptr, OldFiles::Drop);
    std::string r = rig.root.path();
    EXPECT_EQ(ListFilesBelow(r), (std::vector<std::string>{"a.pk4", "b.pk4"}));
    EXPECT_EQ(ListGameContents(r), ExpectedGameContents(target));
    EXPECT_EQ(rig.CountLocation(FileLocation::InPlace), 4);
}

// A caller that cleans up right after the repack has the old zip deleted with what only it held.
TEST(Repack, OldZipIsDeletedWithItsUniqueFilesWhenAsked) {
    RepackRig rig;
    GameVersion installed = {{"a.pk4", {F("x"), F("y")}}, {"__download0__a.pk4", {F("z")}}};
    rig.Install(installed);
    rig.Target({{"a.pk4", {F("x"), F("z")}}});
    rig.Plan(installed, {"__download0__a.pk4"});
    // The setup is that of OldZipIsReducedToItsUniqueFiles. The one difference is this argument,
    // with which y is deleted instead of moving to a reduced zip.
    rig.process.RepackZips(nullptr, OldFiles::Drop);
    std::string r = rig.root.path();
    EXPECT_EQ(ListFilesBelow(r), (std::vector<std::string>{"a.pk4"}));
    EXPECT_EQ(ListGameContents(r), ExpectedGameContents({{"a.pk4", {F("x"), F("z")}}}));
    const Manifest& m = rig.process.GetProvidedManifest();
    // No record of y may remain, or a later plan could count on a file that is gone.
    ASSERT_EQ(m.size(), 2);
    EXPECT_EQ(m[0].filename, "x");
    EXPECT_EQ(m[1].filename, "z");
    EXPECT_EQ(rig.CountLocation(FileLocation::InPlace), 2);
}

// Names of the kept files are read whole, however long: a 5,000-byte name once overran a
// 4,096-byte buffer here.
TEST(Repack, ReducedZipKeepsNamesOfAnyLength) {
    // The lengths straddle the old limit: a name of 4095 bytes and its terminating null just fill
    // 4096 bytes, one of 4096 leaves no room for the null, and one of 5000 is longer than the
    // buffer itself.
    for (size_t length : {size_t(4095), size_t(4096), size_t(5000)}) {
        SCOPED_TRACE(length);
        RepackRig rig;
        // The suffix takes 4 of the bytes, so a length of 4096 gives 4092 times n and then ".txt".
        GameFile unique = F(std::string(length - 4, 'n') + ".txt");
        GameVersion installed = {{"a.pk4", {F("x"), unique}}, {"__download0__a.pk4", {F("z")}}};
        rig.Install(installed);
        rig.Target({{"a.pk4", {F("x"), F("z")}}});
        rig.Plan(installed, {"__download0__a.pk4"});
        rig.process.RepackZips(nullptr);
        std::string r = rig.root.path();
        EXPECT_EQ(ListGameContents(r),
                  ExpectedGameContents({{"__reduced__a.pk4", {unique}}, {"a.pk4", {F("x"), F("z")}}}));
        const Manifest& m = rig.process.GetProvidedManifest();
        ASSERT_EQ(m.size(), 3);
        EXPECT_EQ(m[2].filename, unique.name);
        EXPECT_EQ(m[2].location, FileLocation::Reduced);
    }
}

// Java sets the UTF-8 name flag; a normalized jar keeps it on its non-ASCII name, and the repack
// carries it into the target's headers.
TEST(Repack, NonAsciiNamesKeepTheirUtf8FlagThroughTheRepack) {
    RepackRig rig;
    const std::string jar = std::string(TESTS_SOURCE_DIR) + "/data/zip/python_jar_utf8_flag.jar";
    const std::string r = rig.root.path(), t = rig.targetDir.path();
    WriteFile(r + "/old.pk4", ReadFile(jar));
    // Comes before the zip is analyzed and copied, so both manifests describe the normalized
    // headers and not those of the jar.
    minizipNormalize((r + "/old.pk4").c_str(), nullptr);
    Manifest installed;
    installed.AppendLocalZip(r + "/old.pk4", r, "pkg");
    // The target holds two of the three files, so old.pk4 cannot simply be renamed.
    WriteFile(t + "/full.pk4", ReadFile(r + "/old.pk4"));
    Manifest full;
    full.AppendLocalZip(t + "/full.pk4", t, "pkg");
    Manifest target = full.Filter([](const FileMetainfo& f) { return f.filename != "plain.txt"; });
    // The records were read from full.pk4 but are to ask for a zip called new.pk4. No such file
    // exists in the target directory; the records alone describe it, and the repack creates it
    // below the install directory.
    for (int i = 0; i < target.size(); i++) target[i].zipPath = PathAR::FromRel("new.pk4", t);
    rig.process.Init(target, installed, r);
    rig.process.AddManagedZip("old.pk4", true);
    // Unlike the other plans here, this one asks for the same compressed bytes, so the hashes at
    // the end can be compared with those of the target.
    ASSERT_TRUE(rig.process.DevelopPlan(UpdateType::BitwiseExact));
    rig.process.RepackZips(nullptr);

    Manifest repacked;
    repacked.AppendLocalZip(r + "/new.pk4", r, "pkg");
    ASSERT_EQ(repacked.size(), 2);
    // The escapes are the UTF-8 bytes of the two accented letters. The characters after them, a
    // slash and a v, are no hex digits and so do not run into the escapes.
    EXPECT_EQ(repacked[1].filename, "caf\xc3\xa9/na\xc3\xafve.txt");
    EXPECT_EQ(repacked[1].gpbitFlag, target[1].gpbitFlag);
    // Bit 11 is the UTF-8 flag of the zip format. Equal flags alone would also pass if both
    // records had lost it.
    EXPECT_EQ(repacked[1].gpbitFlag & 0x800, 0x800);
    EXPECT_EQ(repacked[1].compressedHash, target[1].compressedHash);
    EXPECT_EQ(TestArchivesWithUnzip(r), "");
}

// All three files move to the new zip, in an order neither old zip has. Nothing unique is left, so
// even the default mode, which keeps old files, makes no reduced zip.
TEST(Repack, ZipMadeFromTwoOldZipsDeletesBoth) {
    RepackRig rig;
    GameVersion installed = {{"old1.pk4", {F("a"), F("b")}}, {"old2.pk4", {F("c")}}};
    rig.Install(installed);
    rig.Target({{"new.pk4", {F("c"), F("a"), F("b")}}});
    rig.Plan(installed, {"old1.pk4", "old2.pk4"});
    rig.process.RepackZips(nullptr);
    EXPECT_EQ(ListFilesBelow(rig.root.path()), (std::vector<std::string>{"new.pk4"}));
    EXPECT_EQ(rig.Contents(), rig.Expected());
}

TEST(Repack, UnneededZipLeavesOnlyItsUniqueFiles) {
    RepackRig rig;
    // Level and attributes differ from those of the other files, so that a copy which recompressed
    // u or reset its headers would show below.
    GameFile unique = F("u", 8, 2);
    unique.internalAttribs = 1;
    unique.externalAttribs = 0x81A40000u;
    // Two kinds of unneeded zip: dupes.pk4 holds nothing that keep.pk4 lacks and goes without a
    // trace, while legacy.pk4 shares a but is alone in holding u.
    GameVersion installed = {
        {"keep.pk4", {F("a"), F("b")}}, {"dupes.pk4", {F("a"), F("b")}}, {"legacy.pk4", {F("a"), unique}}};
    rig.Install(installed);
    rig.Target({{"keep.pk4", {F("a"), F("b")}}});
    rig.Plan(installed, {"dupes.pk4", "legacy.pk4"});
    rig.process.RepackZips(nullptr);
    std::string r = rig.root.path();
    EXPECT_EQ(ListFilesBelow(r), (std::vector<std::string>{"__reduced__legacy.pk4", "keep.pk4"}));
    EXPECT_EQ(ListGameContents(r),
              ExpectedGameContents({{"__reduced__legacy.pk4", {unique}}, {"keep.pk4", {F("a"), F("b")}}}));
    // Raw-copied with its own metadata.
    RepackRig check;
    // This second rig serves for its Analyze alone; the directory read is that of the first.
    Manifest reduced = check.Analyze(r, {{"__reduced__legacy.pk4", {}}});
    Manifest original;
    {
        // A zip with u alone, written in a directory of its own, gives the compressed hash that an
        // untouched copy must have.
        ScopedTempDir dir;
        WriteGame({{"legacy.pk4", {unique}}}, dir.path());
        original.AppendLocalZip(dir / "legacy.pk4", dir.path(), "");
    }
    ASSERT_EQ(reduced.size(), 1);
    EXPECT_EQ(reduced[0].compressedHash, original[0].compressedHash);
    // Minizip sets 4 for level 2 and 2 for levels 8 and 9, so this value shows that u was not
    // deflated again at the level of the other files.
    EXPECT_EQ(reduced[0].gpbitFlag, 4);
    EXPECT_EQ(reduced[0].internalAttribs, 1);
    EXPECT_EQ(reduced[0].externalAttribs, 0x81A40000u);
    EXPECT_EQ(reduced[0].lastModTime, unique.dosDate);
}

// Both old zips are to be replaced, and each holds the one copy of a file the other target needs:
// w lies in b.pk4 and y in a.pk4. If either were reduced or replaced before the other was written,
// that copy would be lost. Both files end up in the target, so no reduced zip remains.
TEST(Repack, OnlyCopyInReplacedZipIsCopiedBeforeReduction) {
    RepackRig rig;
    GameVersion installed = {{"a.pk4", {F("x"), F("y")}}, {"b.pk4", {F("w")}}};
    rig.Install(installed);
    rig.Target({{"a.pk4", {F("w"), F("x")}}, {"b.pk4", {F("y")}}});
    rig.Plan(installed);
    rig.process.RepackZips(nullptr);
    EXPECT_EQ(ListFilesBelow(rig.root.path()), (std::vector<std::string>{"a.pk4", "b.pk4"}));
    EXPECT_EQ(rig.Contents(), rig.Expected());
}

// One file goes from stored to deflated and the other from level 1 to level 9. Both count as
// provided, since the plan asks for equal contents and not for equal compressed bytes.
TEST(Repack, SameContentsRecompressesOtherMethodAndRehashes) {
    RepackRig rig;
    GameVersion installed = {{"a.pk4", {F("s", 0, 0), F("d", 8, 1)}}};
    rig.Install(installed);
    rig.Target({{"a.pk4", {F("s", 8, 9), F("d", 8, 9)}}});
    rig.Plan(installed);
    rig.process.RepackZips(nullptr);
    // The old compressed bytes exist nowhere else, so they are kept aside until cleanup.
    std::string r = rig.root.path();
    EXPECT_EQ(ListFilesBelow(r), (std::vector<std::string>{"__reduced__a.pk4", "a.pk4"}));
    EXPECT_EQ(TestArchivesWithUnzip(r), "");
    // The predicate names the files to keep. The reduced zip is not among them and goes, after
    // which the directory lists like the target.
    DoClean(r, [](const std::string& rel) { return rel == "a.pk4"; });
    EXPECT_EQ(rig.Contents(), rig.Expected());
    Manifest fresh = rig.Analyze(r, {{"a.pk4", {}}});
    // The manifest in memory still has the records of the reduced zip, so these are filtered out
    // before the rest is compared by index with the new archive.
    Manifest inPlace = rig.process.GetProvidedManifest().Filter(
        [](const FileMetainfo& f) { return f.location == FileLocation::InPlace; });
    ASSERT_EQ(inPlace.size(), 2);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(inPlace[i].compressedHash, fresh[i].compressedHash) << inPlace[i].filename;
        EXPECT_EQ(inPlace[i].compressedSize, fresh[i].compressedSize) << inPlace[i].filename;
        // Method 8 is deflate, and flag 2 is what minizip sets for level 9. The records must show
        // the recompressed data and not the stored or level 1 data it came from.
        EXPECT_EQ(inPlace[i].compressionMethod, 8);
        EXPECT_EQ(inPlace[i].gpbitFlag, 2);
    }
}

// Levels 3 and 7 share the flags, so the old bytes are copied raw; they differ from the target's,
// and only their inflated contents show that they hold what the target wants.
TEST(Repack, RawCopyOfOtherDeflateBytesIsCheckedByItsContents) {
    RepackRig rig;
    auto text = [](const std::string& name, int level) {
        GameFile file = F(name, 8, level);
        // Stepping by 7919 modulo 1009 scatters the numbers, so the rows begin 0, 856, 703 and
        // give deflate matches on which the levels can differ. The largest product, 3999 times
        // 7919, is below 32 million and fits an int.
        for (int i = 0; i < 4000; i++) file.contents += "row " + std::to_string(i * 7919 % 1009) + " " + name + "\n";
        return file;
    };
    GameVersion installed = {{"a.pk4", {text("x", 3), text("y", 3)}}, {"b.pk4", {text("z", 3)}}};
    rig.Install(installed);
    rig.Target({{"a.pk4", {text("z", 7), text("x", 7)}}, {"b.pk4", {text("y", 7)}}});
    rig.Plan(installed);
    // Both manifests are read before the repack, which replaces the installed archives.
    Manifest fresh = rig.Analyze(rig.targetDir.path(), rig.targetGame);
    Manifest old = rig.Analyze(rig.root.path(), installed);
    // Checks the premise on x, which is entry 0 of the old a.pk4 and entry 1 of the new one: other
    // compressed bytes under the same flags. Without it the test could pass and not exercise the
    // raw copy at all.
    ASSERT_NE(old[0].compressedHash, fresh[1].compressedHash);
    ASSERT_EQ(old[0].gpbitFlag, fresh[1].gpbitFlag);
    rig.process.RepackZips(nullptr, OldFiles::Drop);
    std::string r = rig.root.path();
    EXPECT_EQ(ListFilesBelow(r), (std::vector<std::string>{"a.pk4", "b.pk4"}));
    EXPECT_EQ(TestArchivesWithUnzip(r), "");
    EXPECT_EQ(rig.Contents(), rig.Expected());
    Manifest written = rig.Analyze(r, {{"a.pk4", {}}, {"b.pk4", {}}});
    // Old files were dropped, so the manifest in memory should match a new analysis of the
    // archives record by record. That includes the byte ranges, which must be those in the new
    // zips and not those in the source zips.
    const Manifest& provided = rig.process.GetProvidedManifest();
    ASSERT_EQ(provided.size(), written.size());
    for (int i = 0; i < written.size(); i++) {
        SCOPED_TRACE(written[i].filename);
        EXPECT_EQ(provided[i].filename, written[i].filename);
        EXPECT_EQ(provided[i].compressedHash, written[i].compressedHash);
        EXPECT_EQ(provided[i].contentsHash, written[i].contentsHash);
        EXPECT_EQ(provided[i].byterange[0], written[i].byterange[0]);
        EXPECT_EQ(provided[i].byterange[1], written[i].byterange[1]);
        EXPECT_EQ(provided[i].lastModTime, written[i].lastModTime);
    }
}

// Deflated bytes that a stale record vouches for but that no longer hold its contents are caught
// in the read-back, before anything is renamed.
TEST(Repack, DamagedDeflateDataStopsTheRepack) {
    GameFile file = F("x", 8, 3);
    // Makes the compressed data long enough for the second case to change a byte 300 bytes into
    // it.
    for (int i = 0; i < 3000; i++) file.contents += "row " + std::to_string(i) + "\n";
    const size_t dataStart = 30 + 1;  // local header and the name "x"
    struct Case {
        const char* label;
        std::function<void(std::string&)> damage;
        std::string error;  // how the message starts; %s: the install directory
    };
    // In the first case the lowest three bits of the first data byte become ones, which marks a
    // last block of the reserved type 3, so inflating stops at once. In the second the damage lies
    // further in, at offset 331, and the data yields another number of bytes. That number is left
    // out of the expected text, which is compared as a prefix.
    const std::vector<Case> cases = {
        {"an invalid block type", [&](std::string& bytes) { bytes[dataStart] = char(0x07); },
         "Compressed data of x at offset 31 of %s/__repacked__a.pk4 does not inflate"},
        {"other contents of another size", [&](std::string& bytes) { bytes[dataStart + 300] = char(0xFF); },
         "File x has wrong uncompressed size: " + std::to_string(file.contents.size()) + " instead of "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RepackRig rig;
        GameVersion installed = {{"a.pk4", {file}}};
        rig.Install(installed);
        GameFile wanted = file;
        // Level 7 shares its flags with level 3 but gives other bytes, so the zip is not simply
        // kept and its data is copied raw.
        wanted.level = 7;
        rig.Target({{"a.pk4", {wanted}}});
        rig.Plan(installed);
        std::string r = rig.root.path();
        std::string bytes = ReadFile(r + "/a.pk4");
        // The damage comes after the plan, so the record still vouches for the bytes that were
        // there before.
        c.damage(bytes);
        WriteFile(r + "/a.pk4", bytes);
        std::string expected = c.error;
        // The second message has no placeholder, and calling replace with npos as the position
        // would throw.
        if (expected.find("%s") != std::string::npos)
            expected.replace(expected.find("%s"), 2, r);
        std::string error = ErrorOf([&] { rig.process.RepackZips(nullptr); });
        EXPECT_EQ(error.substr(0, expected.size()), expected);
        // The new zip stays under its temporary name, and the final name still holds the old
        // archive.
        EXPECT_EQ(ListFilesBelow(r), (std::vector<std::string>{"__repacked__a.pk4", "a.pk4"}));
    }
}

// Going by the records alone, the installed zip has just what the target wants. The archive holds
// one file more, so keeping it would leave stray in the game.
TEST(Repack, ZipWithFilesItsManifestOmitsIsRewritten) {
    RepackRig rig;
    GameVersion installed = {{"a.pk4", {F("x"), F("stray")}}};
    rig.Install(installed);
    rig.Target({{"a.pk4", {F("x")}}});
    Manifest local = rig.Analyze(rig.root.path(), installed);
    Manifest listed = local.Filter([](const FileMetainfo& f) { return f.filename == "x"; });
    rig.process.Init(rig.Analyze(rig.targetDir.path(), rig.targetGame), listed, rig.root.path());
    ASSERT_TRUE(rig.process.DevelopPlan(UpdateType::SameContents));
    CapturingLogger log;
    rig.process.RepackZips(nullptr);
    EXPECT_FALSE(log.Contains("without repacking"));
    EXPECT_EQ(rig.Contents(), rig.Expected());
}

// A source record that does not describe its zip stops the repack before anything under a final
// name changes, whether its data is recompressed or copied raw: a raw copy's headers describe the
// bytes copied, never the values the target wants, so the validation sees the difference.
TEST(Repack, StaleSourceIsCaughtBeforeAnythingIsRenamed) {
    struct Case {
        const char* label;
        GameFile installed;
        // Gets the installed record to change and the target record to copy values from.
        std::function<void(FileMetainfo&, const FileMetainfo&)> falsify;
        std::function<std::string(const std::string& root, uint32_t localCrc, uint32_t targetCrc)> error;
    };
    // The validation hashes what was written, so a record's claimed contents hash alone never
    // passes, even when the CRC-32 of the other bytes has been made to agree.
    auto wrongContents = [](const std::string& root, uint32_t, uint32_t) {
        return "Wrong contents hash of " + root + "/__repacked__a.pk4||x after repack";
    };
    // With the contents hash of the target, the installed x passes for the wanted file and
    // DevelopPlan accepts it, so the mismatch is left for the repack to find.
    auto claimTargetContents = [](FileMetainfo& local, const FileMetainfo& target) {
        local.contentsHash = target.contentsHash;
    };
    GameFile forged = F("x", 8, 9, 1);
    // The forged file is variant 1 with bytes altered until its CRC-32 is that of variant 2. The
    // temporary strings live to the end of the whole expression, so the pointer from data() is
    // valid while crc32 reads through it.
    forged.contents =
        WithCrc32(forged.contents, uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(F("x", 8, 9, 2).contents.data()),
                                                  uInt(F("x", 8, 9, 2).contents.size()))));
    // The target is variant 2 at level 9. A stored source has to be recompressed for it, while one
    // deflated at level 9 has matching method and flags and is copied raw.
    const std::vector<Case> cases = {
        {"recompressed: claims contents the zip lacks", F("x", 0, 0, 1), claimTargetContents, wrongContents},
        {"copied raw: claims contents the zip lacks", F("x", 8, 9, 1), claimTargetContents, wrongContents},
        {"copied raw: claims contents and CRC the zip lacks", forged,
         [](FileMetainfo& local, const FileMetainfo& target) {
             local.contentsHash = target.contentsHash;
             local.crc32 = target.crc32;
         },
         wrongContents},
        {"copied raw: claims another method", F("x", 0, 0, 1),
         [](FileMetainfo& local, const FileMetainfo& target) {
             // The entry is stored, but its record claims the method and flags of the target, so a
             // raw copy is chosen. The local header in the zip contradicts the record, and the
             // error names the source zip and not the new one.
             local.contentsHash = target.contentsHash;
             local.compressionMethod = 8;
             local.gpbitFlag = 2;
         },
         [](const std::string& root, uint32_t, uint32_t) {
             return "Local header at offset 0 of " + root + "/a.pk4 does not match the record of x";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RepackRig rig;
        GameVersion installed = {{"a.pk4", {c.installed}}};
        rig.Install(installed);
        rig.Target({{"a.pk4", {F("x", 8, 9, 2)}}});
        Manifest local = rig.Analyze(rig.root.path(), installed);
        Manifest target = rig.Analyze(rig.targetDir.path(), rig.targetGame);
        // Must come before Init, so that the plan is made from the falsified record.
        c.falsify(local[0], target[0]);
        rig.process.Init(target, local, rig.root.path());
        ASSERT_TRUE(rig.process.DevelopPlan(UpdateType::SameContents));
        std::string r = rig.root.path();
        EXPECT_EQ(ErrorOf([&] { rig.process.RepackZips(nullptr); }), c.error(r, local[0].crc32, target[0].crc32));
        EXPECT_EQ(ListFilesBelow(r), (std::vector<std::string>{"__repacked__a.pk4", "a.pk4"}));
        DoClean(r, [](const std::string& rel) { return rel == "a.pk4"; });
        // Compared with the installed game and not with the target: after the cleanup the
        // directory is as it was before the attempt.
        EXPECT_EQ(rig.Contents(), ExpectedGameContents(installed));
    }
}

TEST(Repack, LeftoverAtFinalNameStopsRename) {
    RepackRig rig;
    GameVersion installed = {{"a.pk4", {F("x")}}};
    rig.Install(installed);
    // The new zip takes x from a.pk4, which is the target already. Its final name is free when the
    // plan is made and is taken during the repack.
    rig.Target({{"n/new.pk4", {F("x")}}, {"a.pk4", {F("x")}}});
    rig.Plan(installed);
    std::string r = rig.root.path();
    int reports = 0;
    // The count rises only for messages about the new zip, because the comparison before it
    // short-circuits. The file thus appears after the zip is written and before it is renamed.
    auto progress = [&](double, const char* message) {
        // The second report of a zip comes once it is complete.
        if (std::string(message) == "Repacking " + r + "/n/__repacked__new.pk4..." && ++reports == 2)
            WriteFile(r + "/n/new.pk4", "leftover");
        return 0;
    };
    // A file found at the final name is reported and not overwritten, even though the repacked zip
    // is ready.
    EXPECT_EQ(ErrorOf([&] { rig.process.RepackZips(progress); }),
              "Zip " + r + "/n/new.pk4 exists immediately before renaming repacked file");
}

// Every file below `dir` by relative path, with its bytes.
std::map<std::string, std::string> FilesBelow(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const std::string& rel : ListFilesBelow(dir)) files[rel] = ReadFile(dir + "/" + rel);
    return files;
}

// Target zips of about the same size, so that several are written at once: each takes files from
// its old version, from the others and from one shared old zip, raw or recompressed, while one
// zip is only renamed and one is new.
GameVersion SideBySideInstalled() {
    // c1 and c2 are stored here and the rest is deflated at level 9, so the target below can ask
    // for changes of compression both ways.
    return {{"a.pk4", {F("a1"), F("a2"), F("a3"), F("a4")}},
            {"b.pk4", {F("b1"), F("b2"), F("b3"), F("b4")}},
            {"c.pk4", {F("c1", 0, 0), F("c2", 0, 0), F("c3"), F("c4")}},
            {"shared.pk4", {F("s1"), F("s2"), F("s3"), F("s4")}},
            {"same.pk4", {F("u1"), F("u2")}}};
}
GameVersion SideBySideTarget() {
    // Four files change compression: a2 and b4 go to level 1, c1 from stored to deflated and c4
    // from deflated to stored. Their old bytes are found in no target zip, so they are what the
    // default mode keeps in reduced zips. All of shared.pk4 is used, one file by each of the four
    // zips that are written.
    return {{"a.pk4", {F("a1"), F("s1"), F("b2"), F("a2", 8, 1)}},
            {"b.pk4", {F("b1"), F("s2"), F("a3"), F("b4", 8, 1)}},
            {"c.pk4", {F("c1"), F("s3"), F("c2", 0, 0), F("a4")}},
            {"n/new.pk4", {F("s4"), F("b3"), F("c3"), F("c4", 0, 0)}},
            {"same.pk4", {F("u1"), F("u2")}}};
}

struct RepackResult {
    std::map<std::string, std::string> files;
    std::string manifest;  // the provided manifest after the repack
};

TEST(Repack, ZipsWrittenSideBySideEqualThoseWrittenOneAtATime) {
    struct Case {
        const char* label;
        OldFiles oldFiles;
    };
    const Case cases[] = {
        {"old files kept aside", OldFiles::KeepReduced},
        {"old files dropped", OldFiles::Drop},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::map<int, RepackResult> results;
        // The run with one thread comes first and is the reference for the others.
        for (int threads : {1, 2, 4, 0}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            // Each run has its own install directory, so the manifest texts can be equal only if
            // they do not contain its path.
            RepackRig rig;
            rig.Install(SideBySideInstalled());
            rig.Target(SideBySideTarget());
            rig.Plan(SideBySideInstalled(), {"shared.pk4"});
            rig.process.SetExecutor(testing_support::TestExecutor(threads));
            std::vector<double> ratios;
            rig.process.RepackZips(
                [&](double ratio, const char*) {
                    // Appends without a lock, so the reports must arrive one at a time however
                    // many threads write zips.
                    ratios.push_back(ratio);
                    return 0;
                },
                c.oldFiles);
            EXPECT_TRUE(std::is_sorted(ratios.begin(), ratios.end()));
            // Reduced zips remain in one of the two cases, and the expected listing has the target
            // zips alone, so their lines are removed before the comparison.
            std::vector<std::string> lines;
            stdext::split(lines, rig.Contents(), "\n");
            std::string contents;
            for (const std::string& line : lines)
                if (!stdext::starts_with(line, "__reduced__"))
                    contents += line + "\n";
            EXPECT_EQ(contents, rig.Expected());
            results[threads] = {FilesBelow(rig.root.path()),
                                FormatIniText(rig.process.GetProvidedManifest().WriteToIni())};
        }
        for (const auto& [threads, result] : results) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            // The bytes of the archives must agree, not just their listings. Plain EXPECT_TRUE
            // keeps whole archives out of the failure message. Looking up results[1] inserts
            // nothing, since that key exists.
            EXPECT_TRUE(result.files == results[1].files);
            EXPECT_EQ(result.manifest, results[1].manifest);
        }
    }
}

// A source that no longer holds what its record says, found while other zips are written beside
// it: the error names it, every final name keeps what it had, and once the source is whole again
// the cleanup and a new plan finish the update.
TEST(Repack, AFailingZipStopsTheOthersAndLeavesFinalNamesAlone) {
    struct Case {
        const char* label;
        std::function<void(std::string&)> change;  // of a.pk4's bytes, after the plan
        std::string error;                         // how the message starts; %s: the install directory
    };
    // The fixed part of a local header is 30 bytes and the name takes 2, so the data of a1 begins
    // at offset 32.
    const size_t firstData = 30 + 2;  // the local header of "a1" and its name
    // The first change hits the byte at offset 42, and an exclusive or with a nonzero value is
    // sure to alter it. The second loses the end of the file, where a zip keeps its central
    // directory, so the archive cannot be opened at all.
    const std::vector<Case> cases = {
        {"data changed in place", [&](std::string& bytes) { bytes[firstData + 10] ^= 0x55; },
         "Minizip error -3 (the compressed data is corrupt) while reading entry \"a1\" of zip file "
         "\"%s/__repacked__a.pk4\""},
        {"cut short", [](std::string& bytes) { bytes.resize(bytes.size() / 2); },
         "Failed to open zip file \"%s/a.pk4\" (not a zip archive)"},
    };
    for (const Case& c : cases) {
        for (int threads : {1, 4}) {
            SCOPED_TRACE(std::string(c.label) + ", threads " + std::to_string(threads));
            RepackRig rig;
            // a.pk4 is the largest target, written first; no zip is new or renamed whole, so
            // every final name is taken by an old zip until the renames.
            GameVersion installed = SideBySideInstalled(), target = SideBySideTarget();
            installed.pop_back();
            target.pop_back();
            // With same.pk4 popped, index 3 is n/new.pk4. What remains is a.pk4, b.pk4 and c.pk4,
            // each with an old zip of that name.
            target.erase(target.begin() + 3);
            // Stored, a5 adds its full 330 bytes to a.pk4, where the deflated files shrink to
            // little because of their run of one letter. It is the same on both sides and so needs
            // no recompression.
            installed[0].files.push_back(F("a5", 0, 0, 1));
            target[0].files.push_back(F("a5", 0, 0, 1));
            rig.Install(installed);
            rig.Target(target);
            rig.Plan(installed, {"shared.pk4"});
            rig.process.SetExecutor(testing_support::TestExecutor(threads));
            const std::string r = rig.root.path();
            // Taken before the damage, this serves as the expected state, as the source for the
            // repair and as the list of files the cleanup keeps.
            const std::map<std::string, std::string> before = FilesBelow(r);
            std::string bytes = before.at("a.pk4");
            c.change(bytes);
            WriteFile(r + "/a.pk4", bytes);

            std::string expected = c.error;
            expected.replace(expected.find("%s"), 2, r);
            std::string error = ErrorOf([&] { rig.process.RepackZips(nullptr, OldFiles::Drop); });
            EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
            std::map<std::string, std::string> after = FilesBelow(r);
            // How many zips were under way when the error struck may depend on the threads, so
            // unfinished ones are left out. Erasing returns the next iterator, which keeps the
            // loop valid.
            for (auto it = after.begin(); it != after.end();)
                it = it->first.find("__repacked__") != std::string::npos ? after.erase(it) : std::next(it);
            // Even with old files to be dropped, no old zip may be missing or changed by a repack
            // that failed, apart from the change the test made.
            std::map<std::string, std::string> changedBefore = before;
            changedBefore["a.pk4"] = bytes;
            EXPECT_TRUE(after == changedBefore);

            WriteFile(r + "/a.pk4", before.at("a.pk4"));
            // Whatever was there before the repack counts as the game's own, so the cleanup
            // removes just the unfinished zips.
            auto own = [&](const std::string& rel) { return before.count(rel) > 0; };
            DoClean(r, own);
            EXPECT_TRUE(FilesBelow(r) == before);
            UpdateProcess rerun;
            // A new process with newly read manifests, as after a restart. The archives must be
            // repaired and cleaned by now, since Analyze reads them from disk.
            rerun.Init(rig.Analyze(rig.targetDir.path(), target), rig.Analyze(r, installed), r);
            rerun.AddManagedZip("shared.pk4", true);
            ASSERT_TRUE(rerun.DevelopPlan(UpdateType::SameContents));
            rerun.SetExecutor(testing_support::TestExecutor(threads));
            rerun.RepackZips(nullptr, OldFiles::Drop);
            EXPECT_EQ(rig.Contents(), rig.Expected());
        }
    }
}

// Three states in which a repack cannot begin, each with its own message: no plan made, a plan
// that lacks a file, and a plan whose file still has to be downloaded.
TEST(Repack, RefusesPlansItCannotCarryOut) {
    RepackRig rig;
    GameVersion game = {{"a.pk4", {F("x")}}};
    rig.Target(game);
    std::string r = rig.root.path();
    Manifest target = rig.Analyze(rig.targetDir.path(), game);
    {
        UpdateProcess process;
        process.Init(target, Manifest(), r);
        EXPECT_EQ(ErrorOf([&] { process.RepackZips(nullptr); }), "RepackZips: DevelopPlan not called yet");
        // Nothing is provided, so the plan reports failure. RepackZips refuses again, this time
        // naming the file, under the install directory and not under the directory the target was
        // read from.
        EXPECT_FALSE(process.DevelopPlan(UpdateType::SameContents));
        EXPECT_EQ(ErrorOf([&] { process.RepackZips(nullptr); }),
                  "RepackZips: target file " + r + "/a.pk4||x is not provided");
    }
    {
        Manifest remote = target;
        // The records now point at a server, which is enough for a complete plan but not for a
        // repack, as that reads its sources from local zips.
        remote.ReRoot("http://127.0.0.1:1/v1");
        UpdateProcess process;
        process.Init(target, remote, r);
        EXPECT_TRUE(process.DevelopPlan(UpdateType::SameContents));
        EXPECT_EQ(ErrorOf([&] { process.RepackZips(nullptr); }),
                  "RepackZips: target file " + r + "/a.pk4||x is not available locally");
    }
}

TEST(Repack, ProgressRisesToOne) {
    RepackRig rig;
    GameVersion installed = {{"a.pk4", {F("x"), F("y")}}, {"b.pk4", {F("z")}}};
    rig.Install(installed);
    // The order changes in a.pk4 and b.pk4 gains x, so neither zip can be kept and both are
    // written.
    rig.Target({{"a.pk4", {F("y"), F("x")}}, {"b.pk4", {F("z"), F("x")}}});
    rig.Plan(installed);
    std::vector<std::pair<double, std::string>> reports;
    rig.process.RepackZips([&](double fraction, const char* message) {
        // The message is copied into a string, because the pointer need not outlive the call.
        reports.emplace_back(fraction, message);
        return 0;
    });
    // Stops the test before front and back are used on an empty list, and asks for at least one
    // report between the first and the last.
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.front(), std::make_pair(0.0, std::string("Repacking started")));
    EXPECT_EQ(reports.back(), std::make_pair(1.0, std::string("Repacking finished")));
    for (size_t i = 1; i < reports.size(); i++) EXPECT_GE(reports[i].first, reports[i - 1].first) << reports[i].second;
    EXPECT_EQ(rig.Contents(), rig.Expected());
}

}  // namespace
