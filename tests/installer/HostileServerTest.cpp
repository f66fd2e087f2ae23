// The unattended installer updating an installation of 1.0 to the default version 1.1 while one
// member of the update server misbehaves: the mirror it prefers, or the official server itself.
// Every run ends either installed, possibly after turning to the other mirror, or with a clear
// error; the archives on disk are then the old ones or the new ones (read back independently with
// Python's zipfile and hashlib), nothing is left under reserved names, and nothing appears
// outside the install directory.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/GameFixtures.h"
#include "support/HostileUpdateServer.h"
#include "support/OfficialServer.h"
#include "support/TestSupport.h"
#include "support/UnattendedInstaller.h"
#include "support/ZipFixtures.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// What the hostile member publishes besides its misbehaving answers.
enum class Content {
    Sound,
    LeadingParentPath,        // an archive "../glr_pak000.pk4" in the manifest
    ParentArchivePath,        // an archive "glr_maps/../../glr_pak000.pk4" in the manifest
    AbsoluteArchivePath,      // an archive at an absolute path, inside the sentinel directory
    BackslashArchivePath,     // an archive "glr_maps\..\..\glr_pak000.pk4"
    ArchiveNoMirrorHas,       // provider and target list an archive that no server holds
    ArchiveOnlyHostileHas,    // provider and target list an archive that only the hostile member holds
    FileNoProviderHas,        // only the target lists a file
    RangeBeyondArchive,       // a file's byte range runs almost 4 GiB past the end of its archive
    SharedEntryLeavingDir,    // glr_shared_stuff.zip holds "../escape.txt"
    SharedEntryAbsolutePath,  // glr_shared_stuff.zip holds an absolute path into the sentinel
    SubstitutedContents       // one file of ARCHIVE is other bytes of its size under its official
                              // contents hash and CRC-32 (forged), in the hostile member's manifest
};

enum class Outcome {
    Installed,  // exit 0 with 1.1 on disk
    Refused,    // exit 3 with the old archives (or, past the repack, the new ones) on disk
};

struct HostileCase {
    const char* label;
    HostileRole role;
    const char* mode;
    Content content;
    Outcome outcome;
    // Part of the error the run shows, when refused; when installed, part of the log line that
    // names the mirror given up on the way.
    const char* error;
    const char* environment = "";  // put before the installer's command line
};

std::ostream& operator<<(std::ostream& out, const HostileCase& c) {
    return out << c.label;
}

constexpr HostileRole MIRROR = HostileRole::Mirror;
constexpr HostileRole OFFICIAL = HostileRole::Official;
constexpr Outcome INSTALLED = Outcome::Installed;
constexpr Outcome REFUSED = Outcome::Refused;
// A request is given up once it takes longer than a second plus its bytes at 100 kB/s.
const char* const NOT_THE_OFFICIAL_MANIFEST = " is not the one the official server publishes for version 1.1";
const char* const QUICK_GIVE_UP = "FERRY_REQUEST_ALLOWANCE=1 FERRY_REQUEST_LEAST_SPEED=100000";

const HostileCase CASES[] = {
    // The mirror serves sound manifests and misbehaves for the archives only: valid but unusual
    // answers are taken, every other answer ends the download.
    {"MirrorSound", MIRROR, "ok", Content::Sound, INSTALLED, ""},
    {"MirrorReorderedParts", MIRROR, "reorder@archives", Content::Sound, INSTALLED, ""},
    {"MirrorMergedParts", MIRROR, "merge@archives", Content::Sound, INSTALLED, ""},
    // Local headers are written anew from the manifest, so a changed name in one does no harm.
    {"MirrorWrongHeader", MIRROR, "wrongheader@archives", Content::Sound, INSTALLED, ""},
    {"MirrorStallsOnce", MIRROR, "stall-1@glr_pak000.pk4", Content::Sound, INSTALLED, ""},
    // Bytes that fail the trusted records drop the mirror: the version is planned again from "beta".
    {"MirrorWrongBytesTurnsToBetaForArchives", MIRROR, "wrongbytes@archives", Content::Sound, INSTALLED, ""},
    // Answers that fail at the HTTP level drop the mirror too.
    {"MirrorTruncatedPartsTurnsToBeta", MIRROR, "truncate@archives", Content::Sound, INSTALLED, "failed: Missing"},
    {"MirrorShortLastPartTurnsToBeta", MIRROR, "shortlast@archives", Content::Sound, INSTALLED, "failed: Missing"},
    // Content-Range begins that only a wrapping conversion reads as the true ones.
    {"MirrorWrappedRangesTurnsToBeta", MIRROR, "wrappedrange@archives", Content::Sound, INSTALLED,
     "failed: Response without byteranges"},
    // What real servers do with multi-range requests: the server is asked one range at a time.
    {"MirrorCapsParts", MIRROR, "cap3@archives", Content::Sound, INSTALLED, ""},
    {"MirrorMultiRange416", MIRROR, "multi416@archives", Content::Sound, INSTALLED, ""},
    {"MirrorMultiRange200", MIRROR, "multi200@archives", Content::Sound, INSTALLED, ""},
    {"MirrorQuotedBoundary", MIRROR, "quoted@archives", Content::Sound, INSTALLED, ""},
    {"MirrorRedirects", MIRROR, "redirect@archives", Content::Sound, INSTALLED, ""},
    // Range ignored altogether: each archive is read once as a stream.
    {"MirrorIgnoresRange", MIRROR, "norange@archives", Content::Sound, INSTALLED, ""},
    {"MirrorArchives404TurnsToBeta", MIRROR, "status404@archives", Content::Sound, INSTALLED,
     "failed: Not found result for URL"},
    {"MirrorArchives500TurnsToBeta", MIRROR, "status500@archives", Content::Sound, INSTALLED,
     "failed: Unexpected HTTP return code 500"},
    {"MirrorResetsConnectionTurnsToBeta", MIRROR, "reset@archives", Content::Sound, INSTALLED,
     "failed: Unexpected CURL error"},
    {"MirrorArchivesHugeHeaderTurnsToBeta", MIRROR, "hugeheader@archives", Content::Sound, INSTALLED,
     "failed: Unexpected CURL error 27"},
    // The endless body claims the first range asked: its first file is refused as it arrives.
    {"MirrorEndlessBodyTurnsToBeta", MIRROR, "endless@archives", Content::Sound, INSTALLED, ""},
    {"MirrorTricklesTurnsToBeta", MIRROR, "trickle-2000@archives", Content::Sound, INSTALLED, "as too slow",
     QUICK_GIVE_UP},
    {"MirrorStallsTurnsToBeta", MIRROR, "stall@archives", Content::Sound, INSTALLED, "as too slow", QUICK_GIVE_UP},
    // Only the failing mirror has an archive: every source is tried, and the error names each.
    {"OnlyMirrorHasArchive404", MIRROR, "status404@archives", Content::ArchiveOnlyHostileHas, REFUSED,
     "failed: Not found result for URL"},
    {"OnlyMirrorHasArchiveResets", MIRROR, "reset@archives", Content::ArchiveOnlyHostileHas, REFUSED,
     "failed: Unexpected CURL error"},
    {"OnlyMirrorHasArchiveTruncated", MIRROR, "truncate@archives", Content::ArchiveOnlyHostileHas, REFUSED,
     "failed: Missing"},
    {"OnlyMirrorHasArchiveTrickles", MIRROR, "trickle-2000@archives", Content::ArchiveOnlyHostileHas, REFUSED,
     "as too slow", QUICK_GIVE_UP},
    // The whole mirror misbehaves, its manifests included: it is dropped and "beta" serves.
    {"Mirror404TurnsToBeta", MIRROR, "status404", Content::Sound, INSTALLED, ""},
    {"Mirror500TurnsToBeta", MIRROR, "status500", Content::Sound, INSTALLED, ""},
    {"MirrorResetTurnsToBeta", MIRROR, "reset", Content::Sound, INSTALLED, ""},
    {"MirrorHugeHeaderTurnsToBeta", MIRROR, "hugeheader", Content::Sound, INSTALLED, ""},
    {"MirrorEndlessTurnsToBeta", MIRROR, "endless", Content::Sound, INSTALLED, ""},
    {"MirrorIgnoresRangeTurnsToBeta", MIRROR, "norange", Content::Sound, INSTALLED, ""},
    {"MirrorWrongBytesTurnsToBeta", MIRROR, "wrongbytes", Content::Sound, INSTALLED, ""},
    // The mirror's manifest of the version names places outside the install directory: it is not
    // the official server's (the digest in its first bytes tells), so the mirror is dropped before
    // anything of it is read, and the manifest taken from another source.
    {"MirrorManifestLeadingParent", MIRROR, "ok", Content::LeadingParentPath, INSTALLED, NOT_THE_OFFICIAL_MANIFEST},
    {"MirrorManifestParentPath", MIRROR, "ok", Content::ParentArchivePath, INSTALLED, NOT_THE_OFFICIAL_MANIFEST},
    {"MirrorManifestAbsolutePath", MIRROR, "ok", Content::AbsoluteArchivePath, INSTALLED, NOT_THE_OFFICIAL_MANIFEST},
    {"MirrorManifestBackslashPath", MIRROR, "ok", Content::BackslashArchivePath, INSTALLED, NOT_THE_OFFICIAL_MANIFEST},
    // A byte range the trusted record cannot fit drops the mirror before anything is asked of it.
    {"MirrorManifestRangeBeyondArchiveTurnsToBeta", MIRROR, "ok", Content::RangeBeyondArchive, INSTALLED, ""},
    // Other bytes under the official record, in a manifest of the mirror's own: refused as such,
    // and the next mirror serves (other bytes under the official manifest itself are caught once
    // inflated: MirrorWrongBytes...).
    {"MirrorSubstitutingContentsTurnsToBeta", MIRROR, "ok", Content::SubstitutedContents, INSTALLED,
     NOT_THE_OFFICIAL_MANIFEST},
    {"ManifestListsArchiveNoMirrorHas", MIRROR, "ok", Content::ArchiveNoMirrorHas, REFUSED, "Not found result for URL"},
    // The official server misbehaves: the configuration or the target manifest cannot be had.
    {"Official404", OFFICIAL, "status404", Content::Sound, REFUSED, "Not found result for URL"},
    {"Official500", OFFICIAL, "status500", Content::Sound, REFUSED, "Unexpected HTTP return code 500"},
    {"OfficialWrongConfig", OFFICIAL, "wrongbytes@config", Content::Sound, REFUSED, "Cannot parse ini line"},
    {"OfficialTruncatedConfig", OFFICIAL, "truncate@config", Content::Sound, REFUSED, "Missing end chunk"},
    {"OfficialIgnoresRange", OFFICIAL, "norange", Content::Sound, INSTALLED, ""},
    {"OfficialResetsConnection", OFFICIAL, "reset", Content::Sound, REFUSED, "Unexpected CURL error"},
    {"OfficialHugeHeader", OFFICIAL, "hugeheader", Content::Sound, REFUSED, "Unexpected CURL error 27"},
    {"OfficialEndlessBody", OFFICIAL, "endless", Content::Sound, REFUSED,
     "exceeds 16777216 bytes, more than the request can use"},
    {"OfficialStallsOnce", OFFICIAL, "stall-1@config", Content::Sound, INSTALLED, ""},
    {"OfficialManifest404", OFFICIAL, "status404@manifests", Content::Sound, REFUSED, "Cannot handle nonworking URL"},
    {"OfficialWrongManifest", OFFICIAL, "wrongbytes@manifests", Content::Sound, REFUSED,
     "Cannot handle nonworking URL"},
    // The official server's target manifest is hostile.
    {"OfficialManifestLeadingParent", OFFICIAL, "ok", Content::LeadingParentPath, REFUSED, "must not start with dot"},
    {"OfficialManifestParentPath", OFFICIAL, "ok", Content::ParentArchivePath, REFUSED, "Parent directory component"},
    {"OfficialManifestAbsolutePath", OFFICIAL, "ok", Content::AbsoluteArchivePath, REFUSED,
     "Relative path starts with slash"},
    {"OfficialManifestBackslashPath", OFFICIAL, "ok", Content::BackslashArchivePath, REFUSED, "Forbidden symbol"},
    // The plan's completeness is checked by an assertion, whose text names no file.
    {"OfficialManifestFileNoProviderHas", OFFICIAL, "ok", Content::FileNoProviderHas, REFUSED, ""},
    // The archives are the new ones by then; only the unpacking is refused.
    {"SharedStuffEntryLeavingDir", OFFICIAL, "ok", Content::SharedEntryLeavingDir, REFUSED, "Refusing to unpack"},
    {"SharedStuffEntryAbsolutePath", OFFICIAL, "ok", Content::SharedEntryAbsolutePath, REFUSED, "Refusing to unpack"},
};

const char* const TARGET = "1.1";
const char* const ARCHIVE = "glr_pak000.pk4";
const char* const GHOST_ARCHIVE = "glr_ghost.pk4";

// Every section of `archive` renamed to lie in `replacement` instead.
Ferry::IniData MoveArchive(Ferry::IniData manifest, const std::string& archive, const std::string& replacement) {
    const std::string from = "File " + archive + "||";
    bool moved = false;
    for (auto& [name, pairs] : manifest) {
        if (name.compare(0, from.size(), from) == 0) {
            name = "File " + replacement + "||" + name.substr(from.size());
            moved = true;
        }
    }
    if (!moved)
        throw std::invalid_argument("no archive " + archive + " in the manifest");
    return manifest;
}

// The manifest with one more file: a copy of its first file with contents nobody else has,
// placed in `archive`, its compressed data at least `minCompressedSize` bytes.
Ferry::IniData WithUniqueFile(Ferry::IniData manifest, const std::string& archive,
                              unsigned long long minCompressedSize = 0) {
    std::pair<std::string, Ferry::IniSect> extra = manifest.front();
    const std::string name = "unique/only_here.txt";
    extra.first = "File " + archive + "||" + name;
    unsigned long long compressedSize = 0;
    for (auto& [key, value] : extra.second)
        if (key == "compressedSize")
            compressedSize = std::max(minCompressedSize, std::stoull(value));
    for (auto& [key, value] : extra.second) {
        if (key == "compressedSize")
            value = std::to_string(compressedSize);
        if (key == "contentsHash" || key == "compressedHash")
            value = std::string(64, key == "contentsHash" ? 'c' : 'd');
        if (key == "byterange")  // a local header for the new name, then the data
            value = "0-" + std::to_string(30 + name.size() + compressedSize);
    }
    manifest.push_back(extra);
    return manifest;
}

// Bytes that the byte range of WithUniqueFile's file in GHOST_ARCHIVE covers.
size_t GhostArchiveSize(const Ferry::IniData& manifest) {
    for (const auto& [name, pairs] : manifest)
        if (name.rfind(std::string("File ") + GHOST_ARCHIVE + "||", 0) == 0)
            for (const auto& [key, value] : pairs)
                if (key == "byterange")
                    return std::stoull(value.substr(value.find('-') + 1));
    throw std::invalid_argument("no file of " + std::string(GHOST_ARCHIVE) + " in the manifest");
}

// The line of `log` that holds `text`; empty when none does.
std::string LineWith(const std::string& log, const std::string& text) {
    const size_t at = log.find(text);
    if (at == std::string::npos)
        return "";
    const size_t begin = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    return log.substr(begin, log.find('\n', at) - begin);
}

// The manifest with the byte range of the first file of ARCHIVE replaced.
Ferry::IniData WithByterange(Ferry::IniData manifest, const std::string& byterange) {
    const std::string prefix = std::string("File ") + ARCHIVE + "||";
    for (auto& [name, pairs] : manifest) {
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        for (auto& [key, value] : pairs)
            if (key == "byterange")
                value = byterange;
        return manifest;
    }
    throw std::invalid_argument("no file of " + std::string(ARCHIVE) + " in the manifest");
}

// ARCHIVE of `target` with one file the old version does not have (so that it is downloaded)
// replaced by other bytes of its size and CRC-32, compressed at another level; and the manifest
// with that archive's records as the hostile member claims them: the other bytes' places and
// compressed hash, the official contents hash and CRC-32.
std::pair<std::string, Ferry::IniData> SubstitutedArchive(GameVersion target, Ferry::IniData manifest) {
    std::set<std::string> old;
    for (const GameZip& zip : FindPublishedVersion("1.0").game)
        for (const GameFile& file : zip.files) old.insert(file.contents);
    GameZip* archive = nullptr;
    for (GameZip& zip : target)
        if (zip.rel == ARCHIVE)
            archive = &zip;
    if (!archive)
        throw std::invalid_argument(std::string("no archive ") + ARCHIVE);
    for (GameFile& file : archive->files) {
        if (old.count(file.contents) || file.contents.size() < 4 || file.method != 8)
            continue;
        const uint32_t crc =
            uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(file.contents.data()), uInt(file.contents.size())));
        file.contents = WithCrc32(std::string(file.contents.size(), 'Z'), crc);
        file.level = file.level == 1 ? 9 : 1;
        break;
    }
    ScopedTempDir dir;
    WriteGame({*archive}, dir.path());
    Ferry::Manifest forged;
    forged.AppendLocalZip(dir / ARCHIVE, dir.path(), "");
    Ferry::IniData claimed = forged.WriteToIni();
    for (auto& [name, pairs] : manifest) {
        if (name.compare(0, strlen("File ") + strlen(ARCHIVE) + 2, std::string("File ") + ARCHIVE + "||") != 0)
            continue;
        for (const auto& [forgedName, forgedPairs] : claimed) {
            if (forgedName != name)
                continue;
            for (auto& [key, value] : pairs)
                for (const auto& [forgedKey, forgedValue] : forgedPairs)
                    if (forgedKey == key && key != "contentsHash" && key != "crc32" && key != "package")
                        value = forgedValue;
        }
    }
    return {ReadFile(dir / ARCHIVE), manifest};
}

class HostileServerLoopback : public ::testing::TestWithParam<HostileCase> {
protected:
    void SetUp() override {
        fs::create_directories(sentinel);
        // The old installation: the archives of 1.0 as they would lie after installing it.
        WriteGame(FindPublishedVersion("1.0").game, game);
    }

    // Publishes what the case's hostile member serves; returns the game the installer must
    // leave on disk if it gets past the repack.
    GameVersion Publish(const HostileCase& c, HostileUpdateServer& server) {
        GameVersion target = FindPublishedVersion(TARGET).game;
        const std::string manifestPath = std::string("versions/") + TARGET + "/manifest.iniz";
        Ferry::IniData manifest = server.PublishedManifest(TARGET);
        auto hostile = [&](const Ferry::IniData& ini) {
            server.PublishHostile(manifestPath, HostileUpdateServer::ManifestBytes(ini));
        };
        switch (c.content) {
        case Content::Sound:
            break;
        case Content::LeadingParentPath:
            hostile(MoveArchive(manifest, ARCHIVE, std::string("../") + ARCHIVE));
            break;
        case Content::ParentArchivePath:
            hostile(MoveArchive(manifest, ARCHIVE, std::string("glr_maps/../../") + ARCHIVE));
            break;
        case Content::AbsoluteArchivePath:
            hostile(MoveArchive(manifest, ARCHIVE, sentinel + "/" + ARCHIVE));
            break;
        case Content::BackslashArchivePath:
            hostile(MoveArchive(manifest, ARCHIVE, std::string("glr_maps\\..\\..\\") + ARCHIVE));
            break;
        case Content::ArchiveNoMirrorHas:
            server.PublishEverywhere(manifestPath,
                                     HostileUpdateServer::ManifestBytes(WithUniqueFile(manifest, GHOST_ARCHIVE)));
            break;
        case Content::ArchiveOnlyHostileHas: {
            // Big enough that a trickle takes several seconds.
            Ferry::IniData withGhost = WithUniqueFile(manifest, GHOST_ARCHIVE, 20000);
            server.PublishEverywhere(manifestPath, HostileUpdateServer::ManifestBytes(withGhost));
            server.PublishHostile(std::string("versions/") + TARGET + "/" + GHOST_ARCHIVE,
                                  std::string(GhostArchiveSize(withGhost), '\0'));
            break;
        }
        case Content::RangeBeyondArchive:
            hostile(WithByterange(manifest, "0-4000000000"));
            break;
        case Content::FileNoProviderHas:
            hostile(WithUniqueFile(manifest, ARCHIVE));
            break;
        case Content::SubstitutedContents: {
            auto [bytes, claimed] = SubstitutedArchive(target, manifest);
            server.PublishHostile(std::string("versions/") + TARGET + "/" + ARCHIVE, bytes);
            hostile(claimed);
            break;
        }
        case Content::SharedEntryLeavingDir:
        case Content::SharedEntryAbsolutePath:
            for (GameZip& zip : target) {
                if (zip.rel != "glr_shared_stuff.zip")
                    continue;
                std::string name =
                    c.content == Content::SharedEntryLeavingDir ? "../escape.txt" : sentinel + "/escape.txt";
                zip.files.push_back(GameFile{name, "written where it must not be\n"});
            }
            server.PublishVersionEverywhere(TARGET, target);
            break;
        }
        return target;
    }

    std::vector<std::string> Listing(const std::string& dir) const {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    ScopedTempDir temp;
    const std::string game = temp / "game";
    const std::string sentinel = temp / "sentinel";
};

TEST_P(HostileServerLoopback, EndsInstalledOrRefusedWithNothingBrokenOrOutside) {
    const HostileCase& c = GetParam();
    HostileUpdateServer server(c.role, c.mode);
    GameVersion target = Publish(c, server);
    UnattendedInstaller installer(GLR_LOOPBACK_INSTALLER_PATH, game);

    int code = installer.Run("", c.environment);
    std::string log = installer.Log();
    if (getenv("HOSTILE_DUMP_LOG"))
        printf("%s\n", log.c_str());
    std::string shown = ShownError(log);
    SCOPED_TRACE("shown error: " + shown);
    const std::string installed = ListGameContents(game);
    const bool isOld = installed == ExpectedGameContents(FindPublishedVersion("1.0").game);
    const bool isNew = installed == ExpectedGameContents(target);
    if (c.outcome == INSTALLED) {
        EXPECT_EQ(code, 0) << log;
        EXPECT_TRUE(isNew) << "the archives are not those of " << TARGET;
        // A mirror left for other sources is a warning that says so, never an error.
        const std::string next =
            std::string("; evaluating version ") + TARGET + " again without the mirrors that failed";
        if (*c.error && strcmp(c.error, NOT_THE_OFFICIAL_MANIFEST) == 0) {
            // Its manifest refused, the mirror is left at once, with one warning.
            const std::string line = LineWith(log, c.error);
            EXPECT_EQ(line.rfind("Warning: Mirror ", 0), 0u) << log;
            EXPECT_NE(line.find(" is dropped for this run: "), std::string::npos) << log;
        } else if (*c.error && c.content == Content::SubstitutedContents) {
            // Refused by the trusted record rather than failed: named as the mirror it is.
            const std::string line = LineWith(log, c.error);
            EXPECT_EQ(line.rfind("Warning: Mirror http://127.0.0.1:", 0), 0u) << log;
            EXPECT_NE(line.find(next), std::string::npos) << log;
        } else if (*c.error) {
            const std::string line = LineWith(log, c.error);
            EXPECT_EQ(line.rfind("Warning: Source http://127.0.0.1:", 0), 0u) << log;
            EXPECT_NE(line.find(" failed: "), std::string::npos) << log;
            EXPECT_NE(line.find(next), std::string::npos) << log;
        }
        // Whatever was recovered from is a warning: a run that succeeds logs no error at all.
        for (const char* recovered : {"\nERROR: ", "No source is left"})
            EXPECT_EQ(log.find(recovered), std::string::npos) << recovered << " in\n" << log;
    } else {
        EXPECT_EQ(code, 3) << log;
        EXPECT_NE(shown, "") << log;
        EXPECT_NE(shown.find(c.error), std::string::npos) << log;
        EXPECT_TRUE(isOld || isNew) << "the archives are neither the old ones nor the new ones";
        if (c.content == Content::ArchiveOnlyHostileHas) {
            // Tried in the order of their weights: the hostile mirror, "beta", the official server.
            const std::string official = server.RootUrl() + "versions/" + TARGET + "/";
            EXPECT_EQ(shown.rfind("No source is left: (1) Source http://127.0.0.1:", 0), 0u) << shown;
            EXPECT_NE(
                shown.find(" (3) Source " + official + " failed: Not found result for URL " + official + GHOST_ARCHIVE),
                std::string::npos)
                << shown;
        }
    }
    EXPECT_EQ(TestArchivesWithUnzip(game), "");
    EXPECT_EQ(ReservedLeftovers(game), std::vector<std::string>());
    EXPECT_EQ(Listing(temp.path()), (std::vector<std::string>{"game", "sentinel"}));
    EXPECT_EQ(Listing(sentinel), std::vector<std::string>());

    if (c.role == MIRROR) {
        EXPECT_FALSE(server.Faults().Requests().empty()) << "the hostile mirror was never asked";
    }

    // Once the mirror is mended, the next start installs the target.
    if (c.role == MIRROR && c.outcome == REFUSED && c.content == Content::Sound) {
        server.HealMirror();
        installer.RemoveLogs();
        EXPECT_EQ(installer.Run(), 0) << installer.Log();
        EXPECT_EQ(ListGameContents(game), ExpectedGameContents(target));
        EXPECT_EQ(ReservedLeftovers(game), std::vector<std::string>());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileServerLoopback, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<HostileCase>& row) { return row.param.label; });

// An official server whose configuration or manifest never ends: refused at the limit of that
// kind of file, with nothing of it kept and the installer's memory far below the limit.
TEST(WholeFileLoopback, EndlessAnswersAreRefusedAtTheirLimitWithBoundedMemory) {
    struct Case {
        const char* mode;
        std::string rel;  // below the official root
        const char* limit;
    };
    const Case cases[] = {
        {"endless200@config", "ferry/glr_installer.ini", "16777216"},
        {"endless200@manifests", std::string("versions/") + TARGET + "/manifest.iniz", "134217728"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ScopedTempDir temp, report;
        const std::string game = temp / "game";
        WriteGame(FindPublishedVersion("1.0").game, game);
        const std::string before = ListGameContents(game);
        HostileUpdateServer server(OFFICIAL, c.mode);
        UnattendedInstaller installer(GLR_LOOPBACK_INSTALLER_PATH, game);
        EXPECT_EQ(installer.Run("", "", PeakMemoryWrapper(report / "peak")), 3) << installer.Log();
        const std::string shown = ShownError(installer.Log());
        EXPECT_NE(shown.find("Response from URL " + server.RootUrl() + c.rel + " exceeds " + c.limit + " bytes"),
                  std::string::npos)
            << shown;
        const long peakKb = ReadPeakMemoryKb(report / "peak");
        EXPECT_GT(peakKb, 0);
        if (PEAK_MEMORY_MEANINGFUL) {
            EXPECT_LT(peakKb, 200 * 1024) << "peak resident memory in KiB";
        }
        EXPECT_EQ(ListGameContents(game), before);
        EXPECT_EQ(ReservedLeftovers(game), std::vector<std::string>());
    }
}

}  // namespace
