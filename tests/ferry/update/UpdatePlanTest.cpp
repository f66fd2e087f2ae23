/*
 * Checks how the update planner picks a source for every target file, using manifests built in
 * memory from short rows instead of real archives. FileSpec rows become manifests through MakeFile
 * and MakeManifest. A test hands those to Init, adds kept downloads or managed zips where it needs
 * them, runs DevelopPlan, and then reads each match back as an index into the provided manifest.
 * Hash seeds stand for file data, so two rows with the same seed count as the same bytes. The
 * later tests cover what surrounds the choice: re-rooting, managed zips, resuming from kept
 * downloads and planning around a rejected mirror.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ferry/update/FetchedFileCheck.h"
#include "ferry/update/UpdatePlan.h"
#include "ferry/update/UpdateProcess.h"
#include "support/TestSupport.h"

using namespace Ferry;
using testing_support::ErrorOf;

namespace {

// Several expectations below spell this path out as a literal, among them the error messages and
// the managed zip sets, so a change here has to be repeated there.
const std::string ROOT = "/inst";
// Has no trailing slash; the replanning test adds one where it names the mirror to reject.
const std::string MIRROR = "http://127.0.0.1:1/v2";

// Only the low eight bits of the seed count, so seeds 1 and 257 would give equal digests; rows
// must keep theirs between 0 and 255. Clear comes before the two writes, so that digests differ in
// nothing but the seed byte.
HashDigest Digest(int seed) {
    HashDigest digest;
    digest.Clear();
    digest.data[0] = uint8_t(seed);
    digest.data[31] = 0xA5;
    return digest;
}

// Rows fill this by position, so the order of fields matters, and a row may leave out the last
// two. {"a.pk4", "x", R, 1, 12, 60, 55, 8} is a remote file with contents 1 and compressed bytes
// 12, 55 bytes long from offset 60, deflated (method 8). A row that stops after the offset is 100
// bytes long and stored (method 0).
struct FileSpec {
    const char* zip;  // relative to the file's root
    const char* name;
    FileLocation location;
    int contents;    // seed of the contents hash
    int compressed;  // seed of the compressed hash
    uint32_t begin;
    uint32_t length = 100;  // of the byte range
    uint16_t method = 0;
};

// Only Remote files are placed below MIRROR; Local and Nowhere ones both get a path below ROOT.
FileMetainfo MakeFile(const FileSpec& spec) {
    FileMetainfo file;
    bool remote = spec.location == FileLocation::Remote;
    file.zipPath = PathAR::FromRel(spec.zip, remote ? MIRROR : ROOT);
    file.filename = spec.name;
    file.location = spec.location;
    file.byterange[0] = spec.begin;
    // The end is exclusive: offset 60 with length 55 gives the range 60 to 115.
    file.byterange[1] = spec.begin + spec.length;
    file.compressionMethod = spec.method;
    file.contentsHash = Digest(spec.contents);
    file.compressedHash = Digest(spec.compressed);
    return file;
}

// Files keep the order of the rows, which is what lets a test name a source by its row number,
// counted from 0.
Manifest MakeManifest(const std::vector<FileSpec>& specs) {
    Manifest manifest;
    for (const FileSpec& spec : specs) manifest.AppendFile(MakeFile(spec));
    return manifest;
}

// Position of the chosen source in the provided manifest, -1 for none.
int ChosenIndex(const UpdateProcess& process, int match) {
    const UpdateProcess::Match& m = process.GetMatch(match);
    return m.provided ? m.provided.index() : -1;
}

// One target against a list of candidates. The name becomes the suffix of the generated test's
// name, so it must be unique and made of letters, digits or underscores. In the table an
// expectedSource of -1 goes with expectedComplete false, since a single unserved target leaves the
// plan incomplete.
struct ChoiceCase {
    const char* name;
    FileSpec target;
    std::vector<FileSpec> provided;
    UpdateType type;
    int expectedSource;
    bool expectedComplete;
};

// Test listings show the row's name, not its bytes.
[[maybe_unused]] static void PrintTo(const ChoiceCase& row, std::ostream* out) {
    *out << row.name;
}

class PlanChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(PlanChoiceTest, PicksCheapestSource) {
    const ChoiceCase& c = GetParam();
    UpdateProcess process;
    process.Init(MakeManifest({c.target}), MakeManifest(c.provided), ROOT);
    EXPECT_EQ(process.DevelopPlan(c.type), c.expectedComplete);
    // Stops the test here if the count is wrong, because the checks below read match 0.
    ASSERT_EQ(process.MatchCount(), 1);
    EXPECT_EQ(ChosenIndex(process, 0), c.expectedSource);
    EXPECT_EQ(process.GetMatch(0).target->filename, c.target.name);
}

const auto L = FileLocation::Local;
const auto R = FileLocation::Remote;
const auto N = FileLocation::Nowhere;
const auto SAME = UpdateType::SameContents;
// With this type equal contents are not enough: the compressed hash has to agree too. The
// exception the rows show is a stored target, which may also be served by a deflated copy with
// another compressed hash.
const auto EXACT = UpdateType::BitwiseExact;

// Together the rows fix a ranking. Any local copy beats a remote one, even 100 local bytes against
// 10 remote. Among remote copies fewer bytes win, so 55 deflated bytes beat 100 stored ones. With
// equal bytes the copy at the target's own zip and name wins, and among local copies the one at
// the target's offset: for a target at 40, a copy at 40 beats one at 300. A full tie keeps the
// earlier row.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanChoiceTest,
    ::testing::Values(
        ChoiceCase{"InPlaceBeatsRemote",
                   {"a.pk4", "x", L, 1, 11, 0},
                   {{"a.pk4", "x", R, 1, 11, 0}, {"a.pk4", "x", L, 1, 11, 0}},
                   SAME,
                   1,
                   true},
        ChoiceCase{"InPlaceAtOtherOffsetBeatsRemoteAtSameOffset",
                   {"a.pk4", "x", L, 1, 11, 0},
                   {{"a.pk4", "x", R, 1, 11, 0}, {"a.pk4", "x", L, 1, 11, 500}},
                   SAME,
                   1,
                   true},
        ChoiceCase{"LocalInOtherZipBeatsRemote",
                   {"a.pk4", "x", L, 1, 11, 0},
                   {{"a.pk4", "x", R, 1, 11, 0}, {"b/c.pk4", "y", L, 1, 12, 700}},
                   SAME,
                   1,
                   true},
        ChoiceCase{"EqualScoresKeepTheEarlier",
                   {"a.pk4", "x", L, 1, 11, 0},
                   {{"b.pk4", "y", L, 1, 11, 300}, {"c.pk4", "z", L, 1, 11, 300}},
                   SAME,
                   0,
                   true},
        ChoiceCase{"SameOffsetIsPreferredWithinLocal",
                   {"a.pk4", "x", L, 1, 11, 40},
                   {{"b.pk4", "y", L, 1, 11, 300}, {"c.pk4", "z", L, 1, 11, 40}},
                   SAME,
                   1,
                   true},
        ChoiceCase{"SameZipAndNameIsPreferredWithinRemote",
                   {"a.pk4", "x", L, 1, 11, 40},
                   {{"b.pk4", "x", R, 1, 11, 300}, {"a.pk4", "x", R, 1, 11, 300}},
                   SAME,
                   1,
                   true},
        ChoiceCase{"BitwiseSkipsOtherCompressedBytes",
                   {"a.pk4", "x", L, 1, 11, 0},
                   {{"b.pk4", "x", L, 1, 99, 0}, {"a.pk4", "x", R, 1, 11, 0}},
                   EXACT,
                   1,
                   true},
        ChoiceCase{"SameContentsAcceptsOtherCompressedBytes",
                   {"a.pk4", "x", L, 1, 11, 0},
                   {{"b.pk4", "x", L, 1, 99, 0}, {"a.pk4", "x", R, 1, 11, 0}},
                   SAME,
                   0,
                   true},
        ChoiceCase{"BitwiseWithoutExactCopyIsIncomplete",
                   {"a.pk4", "x", L, 1, 11, 0},
                   {{"a.pk4", "x", L, 1, 99, 0}},
                   EXACT,
                   -1,
                   false},
        // Transfer copies: deflated copies of stored files, at other offsets and fewer bytes.
        ChoiceCase{"FewestBytesOnTheWireAmongRemote",
                   {"a.pk4", "x", L, 1, 11, 0},
                   {{"a.pk4", "x", R, 1, 11, 0}, {"a.pk4", "x", R, 1, 12, 60, 55, 8}},
                   SAME,
                   1,
                   true},
        ChoiceCase{"LocalBeatsFewerRemoteBytes",
                   {"a.pk4", "x", L, 1, 11, 0},
                   {{"a.pk4", "x", R, 1, 12, 60, 10, 8}, {"b.pk4", "y", L, 1, 11, 900}},
                   SAME,
                   1,
                   true},
        ChoiceCase{"EqualBytesPreferTheTargetsPlace",
                   {"a.pk4", "x", L, 1, 11, 40},
                   {{"c.pk4", "z", R, 1, 12, 500, 100, 8}, {"a.pk4", "x", R, 1, 11, 40}},
                   SAME,
                   1,
                   true},
        ChoiceCase{"BitwiseTakesADeflatedCopyOfAStoredFile",
                   {"a.pk4", "x", L, 1, 11, 0},
                   {{"a.pk4", "x", R, 1, 11, 0}, {"a.pk4", "x", R, 1, 12, 60, 55, 8}},
                   EXACT,
                   1,
                   true},
        ChoiceCase{"BitwiseTakesADeflatedFileOnlyWithItsBytes",
                   {"a.pk4", "x", L, 1, 11, 0, 100, 8},
                   {{"a.pk4", "x", R, 1, 11, 0, 100, 8}, {"a.pk4", "x", R, 1, 12, 60, 55, 8}},
                   EXACT,
                   0,
                   true},
        ChoiceCase{"BitwiseNeverTakesAStoredCopyOfADeflatedFile",
                   {"a.pk4", "x", L, 1, 11, 0, 100, 8},
                   {{"a.pk4", "x", L, 1, 12, 60, 150, 0}},
                   EXACT,
                   -1,
                   false},
        ChoiceCase{
            "NoSameContentsIsIncomplete", {"a.pk4", "x", L, 1, 11, 0}, {{"a.pk4", "x", L, 2, 11, 0}}, SAME, -1, false},
        ChoiceCase{
            "NullifiedRecordIsNoSource", {"a.pk4", "x", L, 1, 11, 0}, {{"a.pk4", "x", N, 1, 11, 0}}, SAME, -1, false}),
    [](const ::testing::TestParamInfo<ChoiceCase>& param) { return std::string(param.param.name); });

// InPlace speaks of the place, not the data: provided[0] has the zip and name of target x but
// holds contents 2, which x does not want. Nothing in the target lives in b.pk4, so the other two
// stay Local, whether a match reads them (1) or not (2).
TEST(UpdatePlan, OccupiedTargetPlaceBecomesInPlaceWhateverItHolds) {
    UpdateProcess process;
    process.Init(MakeManifest({{"a.pk4", "x", L, 1, 11, 0}, {"a.pk4", "y", L, 2, 12, 100}}),
                 MakeManifest({{"a.pk4", "x", L, 2, 12, 0}, {"b.pk4", "x", L, 1, 11, 0}, {"b.pk4", "q", L, 3, 13, 0}}),
                 ROOT);
    EXPECT_TRUE(process.DevelopPlan(SAME));
    const Manifest& provided = process.GetProvidedManifest();
    EXPECT_EQ(provided[0].location, FileLocation::InPlace);
    EXPECT_EQ(provided[1].location, FileLocation::Local);
    EXPECT_EQ(provided[2].location, FileLocation::Local);
    // x is served by the copy in b.pk4, y by the old contents sitting at x's place.
    EXPECT_EQ(ChosenIndex(process, 0), 1);
    EXPECT_EQ(ChosenIndex(process, 1), 0);
}

// Matches are not one to one with sources: a source is not used up when a target takes it, so one
// remote file can serve two zips.
TEST(UpdatePlan, IdenticalTargetsShareOneSource) {
    UpdateProcess process;
    process.Init(MakeManifest({{"a.pk4", "x", L, 1, 11, 0}, {"d/b.pk4", "x", L, 1, 11, 0}}),
                 MakeManifest({{"a.pk4", "x", R, 1, 11, 0}}), ROOT);
    EXPECT_TRUE(process.DevelopPlan(SAME));
    EXPECT_EQ(ChosenIndex(process, 0), 0);
    EXPECT_EQ(ChosenIndex(process, 1), 0);
}

// A file as large in the copy as in the version (one that does not deflate) comes from where
// most of its zip's files come from: one archive, fewer requests.
TEST(UpdatePlan, EqualBytesComeFromTheArchiveMostOfTheZipComesFrom) {
    UpdateProcess process;
    // Target y is the telling one. Indices 1 and 4 both cost 100 bytes, and on a plain tie y's own
    // place, index 1, would win as in EqualBytesPreferTheTargetsPlace. Index 4 wins because x
    // already draws on copy/a.pk4 for its 40 bytes, so sharing an archive outranks the target's
    // own place.
    process.Init(
        MakeManifest({{"a.pk4", "x", L, 1, 11, 0}, {"a.pk4", "y", L, 2, 12, 100}, {"b.pk4", "z", L, 3, 13, 0}}),
        MakeManifest({{"a.pk4", "x", R, 1, 11, 0},
                      {"a.pk4", "y", R, 2, 12, 100},
                      {"b.pk4", "z", R, 3, 13, 0},
                      {"copy/a.pk4", "x", R, 1, 21, 0, 40, 8},
                      {"copy/a.pk4", "y", R, 2, 12, 40},
                      {"copy/b.pk4", "z", R, 3, 13, 0}}),
        ROOT);
    EXPECT_TRUE(process.DevelopPlan(SAME));
    EXPECT_EQ(ChosenIndex(process, 0), 3);  // fewer bytes
    EXPECT_EQ(ChosenIndex(process, 1), 4);  // as many, from the archive x comes from
    EXPECT_EQ(ChosenIndex(process, 2), 2);  // as many, and b.pk4 has no other: its own place

    // The same whichever source is listed first.
    UpdateProcess reversed;
    reversed.Init(MakeManifest({{"a.pk4", "x", L, 1, 11, 0}, {"a.pk4", "y", L, 2, 12, 100}}),
                  MakeManifest({{"copy/a.pk4", "x", R, 1, 21, 0, 40, 8},
                                {"copy/a.pk4", "y", R, 2, 12, 40},
                                {"a.pk4", "y", R, 2, 12, 100},
                                {"a.pk4", "x", R, 1, 11, 0}}),
                  ROOT);
    EXPECT_TRUE(reversed.DevelopPlan(SAME));
    // Indices 0 and 1 are the same two copies that were 3 and 4 above; only their position in the
    // list changed.
    EXPECT_EQ(ChosenIndex(reversed, 0), 0);
    EXPECT_EQ(ChosenIndex(reversed, 1), 1);
}

// Matches are made per target file, so a provided file that no target asks for adds none, and with
// nothing to serve the plan counts as complete.
TEST(UpdatePlan, EmptyTargetIsCompleteAndEmpty) {
    UpdateProcess process;
    process.Init(Manifest(), MakeManifest({{"a.pk4", "x", L, 1, 11, 0}}), ROOT);
    EXPECT_TRUE(process.DevelopPlan(SAME));
    EXPECT_EQ(process.MatchCount(), 0);
}

// A false result does not void the plan: the unserved target keeps its match, with no source, and
// the matches stay in target order.
TEST(UpdatePlan, MissingFileLeavesOthersPlanned) {
    UpdateProcess process;
    process.Init(MakeManifest({{"a.pk4", "x", L, 1, 11, 0}, {"a.pk4", "y", L, 2, 12, 100}}),
                 MakeManifest({{"a.pk4", "y", R, 2, 12, 100}}), ROOT);
    EXPECT_FALSE(process.DevelopPlan(SAME));
    EXPECT_EQ(ChosenIndex(process, 0), -1);
    EXPECT_EQ(ChosenIndex(process, 1), 0);
}

TEST(UpdatePlan, DuplicateTargetPlaceIsRefused) {
    UpdateProcess process;
    // The two entries differ in contents and byte range, yet collide, because a place is the zip
    // path plus the file name. Init accepts them; the error comes from DevelopPlan.
    process.Init(MakeManifest({{"d/a.pk4", "x", L, 1, 11, 0}, {"d/a.pk4", "x", L, 2, 12, 100}}), Manifest(), ROOT);
    EXPECT_EQ(ErrorOf([&] { process.DevelopPlan(SAME); }), "Duplicate target file at place /inst/d/a.pk4||x");
}

TEST(UpdatePlan, ReplanningStartsFromScratch) {
    UpdateProcess process;
    process.Init(MakeManifest({{"a.pk4", "x", L, 1, 11, 0}}),
                 MakeManifest({{"b.pk4", "x", L, 1, 99, 0}, {"a.pk4", "x", R, 1, 11, 0}}), ROOT);
    EXPECT_TRUE(process.DevelopPlan(SAME));
    EXPECT_EQ(ChosenIndex(process, 0), 0);
    // Runs on the same process without another Init. The local copy chosen before has compressed
    // bytes 99 where the target has 11, so an exact plan has to let it go and take the remote
    // file.
    EXPECT_TRUE(process.DevelopPlan(EXACT));
    // Still one match: the second plan replaces the first one's matches and does not append to
    // them.
    ASSERT_EQ(process.MatchCount(), 1);
    EXPECT_EQ(ChosenIndex(process, 0), 1);
}

TEST(UpdateInit, TargetIsReRootedAndItsZipsAreManaged) {
    // The first file starts out below MIRROR, the second is a Nowhere record already below ROOT.
    Manifest target = MakeManifest({{"base/a.pk4", "x", R, 1, 11, 0}, {"c.zip", "y", N, 2, 12, 0}});
    UpdateProcess process;
    process.Init(target, Manifest(), ROOT);
    const Manifest& t = process.GetTargetManifest();
    EXPECT_EQ(t[0].zipPath->abs, "/inst/base/a.pk4");
    EXPECT_EQ(t[0].location, FileLocation::Local);
    // Init turns Remote into Local but leaves a Nowhere record as it is, and the zip of that
    // record is managed all the same.
    EXPECT_EQ(t[1].location, FileLocation::Nowhere);
    EXPECT_EQ(process.GetManagedZips(), (std::set<std::string>{"/inst/base/a.pk4", "/inst/c.zip"}));
}

TEST(UpdateInit, ManagedZipsByRelativeAndAbsolutePath) {
    UpdateProcess process;
    process.Init(Manifest(), Manifest(), ROOT);
    // The flag tells whether the path is relative to the root; both forms end up in the set as
    // absolute paths.
    process.AddManagedZip("old/b.pk4", true);
    process.AddManagedZip("/inst/c.pk4", false);
    EXPECT_EQ(process.GetManagedZips(), (std::set<std::string>{"/inst/c.pk4", "/inst/old/b.pk4"}));
    // An absolute path has to lie within the root, and a relative one must not begin with a dot,
    // which also rules out climbing out with "..".
    EXPECT_EQ(ErrorOf([&] { process.AddManagedZip("/elsewhere/d.pk4", false); }),
              "Abs path /elsewhere/d.pk4 is not within root dir /inst");
    EXPECT_EQ(ErrorOf([&] { process.AddManagedZip("../d.pk4", true); }), "Path must not start with dot: ../d.pk4");
}

}  // namespace

namespace {

// Kept zips lie below the root's .ferry/, which no relative path of a manifest may name.
Manifest KeptManifest(const std::vector<FileSpec>& specs) {
    Manifest manifest = MakeManifest({});
    // Taken by value, since the loop overwrites the zip name of its own copy.
    for (FileSpec spec : specs) {
        std::string zip = spec.zip;
        spec.zip = "kept";
        FileMetainfo file = MakeFile(spec);
        file.zipPath = PathAR::FromAbs(ROOT + "/.ferry/downloads/" + zip, ROOT);
        manifest.AppendFile(file);
    }
    return manifest;
}

// Kept downloads of an interrupted run: local sources that win over fetching, managed only when
// the plan reads them, and counted once however many targets read them.
TEST(UpdatePlanKept, KeptDownloadsReplaceFetchingAndOnlyUsedOnesBecomeManaged) {
    Manifest target = MakeManifest({{"a.pk4", "x", FileLocation::Local, 1, 1, 0},
                                    {"b.pk4", "x", FileLocation::Local, 1, 1, 0},
                                    {"a.pk4", "y", FileLocation::Local, 2, 2, 100}});
    Manifest provided =
        MakeManifest({{"a.pk4", "x", FileLocation::Remote, 1, 1, 0}, {"a.pk4", "y", FileLocation::Remote, 2, 2, 100}});
    Manifest kept = KeptManifest(
        {{"0_a.pk4.kept", "x", FileLocation::Local, 1, 1, 0}, {"1_c.pk4.kept", "z", FileLocation::Local, 3, 3, 0}});
    // Widens the range from 100 to 140 bytes, so the resumed count below can be told apart from
    // the default length.
    kept[0].byterange[1] = 140;  // header and data: what a fetch would bring

    UpdateProcess process;
    process.Init(target, provided, ROOT);
    EXPECT_EQ(process.ResumedBytes(), 0u);
    // Kept files come after the two provided ones in the numbering, so they are sources 2 and 3.
    process.AddKeptDownloads(kept);
    ASSERT_TRUE(process.DevelopPlan(UpdateType::SameContents));

    EXPECT_EQ(ChosenIndex(process, 0), 2);
    EXPECT_EQ(ChosenIndex(process, 1), 2);
    EXPECT_EQ(ChosenIndex(process, 2), 1);  // not kept: still fetched
    // Both copies of x read source 2, yet its 140 bytes count once, not as 280.
    EXPECT_EQ(process.ResumedBytes(), 140u);
    EXPECT_EQ(process.GetManagedZips().count(ROOT + "/.ferry/downloads/0_a.pk4.kept"), 1u);
    // Contents 3 belong to no target, so this zip is never read and stays unmanaged.
    EXPECT_EQ(process.GetManagedZips().count(ROOT + "/.ferry/downloads/1_c.pk4.kept"), 0u);
}

// Being local, the kept copy would win on contents alone; its compressed seed 9 against the
// target's 1 rules it out, so the remote file is fetched and the kept zip is neither counted nor
// managed.
TEST(UpdatePlanKept, BitwiseExactSkipsAKeptCopyWithOtherCompressedBytes) {
    Manifest target = MakeManifest({{"a.pk4", "x", FileLocation::Local, 1, 1, 0}});
    Manifest provided = MakeManifest({{"a.pk4", "x", FileLocation::Remote, 1, 1, 0}});
    Manifest kept = KeptManifest({{"0_a.pk4.kept", "x", FileLocation::Local, 1, 9, 0}});
    UpdateProcess process;
    process.Init(target, provided, ROOT);
    process.AddKeptDownloads(kept);
    ASSERT_TRUE(process.DevelopPlan(UpdateType::BitwiseExact));
    EXPECT_EQ(ChosenIndex(process, 0), 0);
    EXPECT_EQ(process.ResumedBytes(), 0u);
    EXPECT_EQ(process.GetManagedZips().count(ROOT + "/.ferry/downloads/0_a.pk4.kept"), 0u);
}

// What a fetch kept makes a new plan: the matches it names read the copies, which count as
// resumed and whose zip becomes managed; the other matches keep their sources.
TEST(UpdatePlanKept, CopiesMakeANewPlanForTheMatchesTheyServe) {
    PlanSources sources;
    sources.root = ROOT;
    sources.target =
        MakeManifest({{"a.pk4", "x", FileLocation::Local, 1, 1, 0}, {"a.pk4", "y", FileLocation::Local, 2, 2, 100}});
    sources.provided =
        MakeManifest({{"a.pk4", "x", FileLocation::Remote, 1, 1, 0}, {"a.pk4", "y", FileLocation::Remote, 2, 2, 100}});
    // The sources are moved into the plan, so the local variable must not be read after this.
    UpdatePlan plan = MakePlan(std::move(sources), UpdateType::SameContents);
    ASSERT_TRUE(plan.complete());
    EXPECT_EQ(plan.SourceIndex(0), 0);
    EXPECT_EQ(plan.ResumedBytes(), 0u);

    const std::string keptZip = ROOT + "/.ferry/downloads/0_a.pk4.kept";
    // The index list has one entry per match: 0 points match 0 at the first copy, -1 lets match 1
    // keep its source. The copy is numbered after the two provided files, hence source 2 below.
    // The old plan is moved from and must not be used again.
    const UpdatePlan next = std::move(plan).WithCopies(
        KeptManifest({{"0_a.pk4.kept", "x", FileLocation::Local, 1, 1, 0}}), {0, -1}, {keptZip});
    EXPECT_EQ(next.SourceIndex(0), 2);
    EXPECT_EQ(next.Source(0)->zipPath->abs, keptZip);
    EXPECT_EQ(next.SourceIndex(1), 1);
    EXPECT_EQ(next.ResumedBytes(), 100u);
    EXPECT_EQ(next.sources().managedZips.count(keptZip), 1u);
}

// A rejected mirror's files are planned from the other sources; when none has them, the plan
// stays as it was, still reading the mirror, for the caller to report or to turn elsewhere.
TEST(UpdatePlanReplan, ARejectedMirrorIsPlannedAroundOrThePlanStays) {
    const std::string other = "http://127.0.0.1:2/v2";
    for (const bool otherHasIt : {true, false}) {
        SCOPED_TRACE(otherHasIt ? "another mirror has the file" : "no other source");
        Manifest provided = MakeManifest({{"a.pk4", "x", FileLocation::Remote, 1, 1, 0}});
        if (otherHasIt) {
            // Everything but the path is copied, so the two mirrors offer the same bytes and
            // hashes, and the tie goes to the earlier entry.
            FileMetainfo copy = provided[0];
            copy.zipPath = PathAR::FromRel("a.pk4", other);
            provided.AppendFile(copy);
        }
        UpdateProcess process;
        process.Init(MakeManifest({{"a.pk4", "x", FileLocation::Local, 1, 1, 0}}), provided, ROOT);
        ASSERT_TRUE(process.DevelopPlan(UpdateType::SameContents));
        // Replanning proves something only if the first plan really reads the mirror about to be
        // rejected.
        ASSERT_EQ(ChosenIndex(process, 0), 0);

        // The result tells whether a plan without that mirror was found.
        EXPECT_EQ(process.ReplanWithout({MIRROR + "/", "Mirror failed"}), otherHasIt);
        // The rejection and its message are recorded in both cases, even when the plan stays as it
        // was.
        EXPECT_EQ(process.RejectedSources(), std::vector<std::string>{MIRROR + "/"});
        EXPECT_EQ(process.SourceFailures(), std::vector<std::string>{"Mirror failed"});
        EXPECT_EQ(ChosenIndex(process, 0), otherHasIt ? 1 : 0);
        // Where no other source exists, the match still points at the rejected mirror's entry,
        // which must remain Remote and not be turned into a Nowhere record.
        EXPECT_EQ(process.GetMatch(0).provided->location, FileLocation::Remote);
    }
}

}  // namespace
