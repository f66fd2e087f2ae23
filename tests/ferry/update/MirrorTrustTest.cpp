// A mirror is only as good as the bytes it serves: the download of a file is accepted when its
// bytes prove the trusted record's contents, and a mirror that fails is dropped for another one
// that has the file.

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "ferry/base/Hash.h"
#include "ferry/manifest/Manifest.h"
#include "ferry/update/UpdateProcess.h"
#include "ferry/zip/ZipUtils.h"
#include "support/GameFixtures.h"
#include "support/HttpServers.h"
#include "support/TestSupport.h"
#include "support/ZipFixtures.h"

using namespace Ferry;
using namespace testing_support;

namespace {

GameFile F(const std::string& name, const std::string& contents, int level) {
    GameFile file;
    file.name = name;
    file.contents = contents;
    file.level = level;
    file.dosDate = 0x5A210000u;
    return file;
}

const std::string A_TEXT = "first file " + std::string(700, 'a');
const std::string B_TEXT = "second file " + std::string(900, 'b') + "tail";

uint32_t Crc32Of(const std::string& text) {
    return uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(text.data()), uInt(text.size())));
}

Manifest AnalyzeDir(const std::string& dir, const GameVersion& game) {
    Manifest manifest;
    for (const GameZip& zip : game) manifest.AppendLocalZip(dir + "/" + zip.rel, dir, "");
    return manifest;
}

// The official version and what an "evil" mirror makes of it, both on one nginx. The evil
// mirror's b has other bytes, compressed at another level, and its manifest claims the official
// contents hash and CRC-32 for them.
class MirrorRig {
public:
    MirrorRig() : nginx(served.path()) {
        WriteGame(official, served / "good/v2");
        target = AnalyzeDir(served / "good/v2", official);
        good = target;
        good.ReRoot(nginx.Url("good/v2"));
    }

    // Publishes the evil mirror's version of b, changed by `falsify` after the analysis.
    Manifest PublishEvil(const std::string& bText, const std::function<void(FileMetainfo&)>& falsify) {
        GameVersion evilGame = {{"core.pk4", {F("a", A_TEXT, 9), F("b", bText, 1)}}};
        WriteGame(evilGame, served / "evil/v2");
        Manifest evil = AnalyzeDir(served / "evil/v2", evilGame);
        evil.ReRoot(nginx.Url("evil/v2"));
        evil[1].contentsHash = target[1].contentsHash;
        evil[1].crc32 = target[1].crc32;
        falsify(evil[1]);
        return evil;
    }

    // Plans b from `provided` (the first source that has it wins) and downloads it.
    std::string Download(const Manifest& provided) {
        Manifest onlyB = target.Filter([](const FileMetainfo& file) { return file.filename == "b"; });
        process.Init(onlyB, provided, root.path());
        EXPECT_TRUE(process.DevelopPlan(UpdateType::SameContents));
        return ErrorOf([&] { process.DownloadRemoteFiles(nullptr, nullptr, "test", false); });
    }

    // The contents hash of b as it lies in the downloaded copy the plan now uses.
    HashDigest DownloadedContents() {
        const FileMetainfo& source = *process.GetMatch(0).provided;
        UnzFileIndexed reader;
        reader.Open(source.zipPath->abs);
        reader.LocateByByterange(source.byterange[0], source.byterange[1]);
        FileMetainfo check;
        AnalyzeCurrentFile(reader, check, true, false);
        return check.contentsHash;
    }

    GameVersion official = {{"core.pk4", {F("a", A_TEXT, 9), F("b", B_TEXT, 9)}}};
    ScopedTempDir served, root;
    NginxServer nginx;
    Manifest target, good;
    UpdateProcess process;
};

const std::string FORGED_B = WithCrc32("second file " + std::string(900, 'B') + "tail", Crc32Of(B_TEXT));

struct EvilCase {
    const char* label;
    std::string bText;
    std::function<void(FileMetainfo&)> falsify;
    // The error when the evil mirror is the only source; `url` is its base URL.
    std::function<std::string(const MirrorRig&, const std::string& url)> error;
    bool requestsSent;  // whether the evil mirror is asked at all
};

const std::vector<EvilCase> EVIL_CASES = {
    {"other contents, CRC forged", FORGED_B, [](FileMetainfo&) {},
     [](const MirrorRig& rig, const std::string& url) {
         Hasher hasher;
         hasher.Update(FORGED_B.data(), FORGED_B.size());
         return "Mirror " + url + " serves other contents for core.pk4||b: contents hash " + hasher.Finalize().Hex() +
                " instead of " + rig.target[1].contentsHash.Hex() + " of the trusted manifest";
     },
     true},
    {"data that inflates to more than the trusted size", B_TEXT + std::string(5000, 'x'),
     [](FileMetainfo& b) { b.contentsSize = uint32_t(B_TEXT.size()); },
     [](const MirrorRig& rig, const std::string& url) {
         return "Mirror " + url + " serves core.pk4||b that does not inflate to the " +
                std::to_string(rig.target[1].contentsSize) + " bytes of the trusted manifest";
     },
     true},
    {"byte range far larger than the file", FORGED_B, [](FileMetainfo& b) { b.byterange[1] += 1600000000u; },
     [](const MirrorRig& rig, const std::string& url) {
         const FileMetainfo& t = rig.target[1];
         return "Mirror " + url + " gives core.pk4||b the byte range " + std::to_string(t.byterange[0] + 0) + "-";
     },
     false},
};

TEST(MirrorTrust, MirrorServingOtherContentsIsRefusedAndAnotherMirrorServes) {
    for (const EvilCase& c : EVIL_CASES) {
        SCOPED_TRACE(c.label);
        {
            MirrorRig rig;
            Manifest evil = rig.PublishEvil(c.bText, c.falsify);
            std::string error = rig.Download(evil);
            std::string expected = c.error(rig, rig.nginx.Url("evil/v2/"));
            EXPECT_EQ(error.compare(0, expected.size(), expected), 0) << error;
            EXPECT_EQ(ListFilesBelow(rig.root.path()), std::vector<std::string>{});
            EXPECT_EQ(rig.nginx.Requests(c.requestsSent ? 1 : 0).empty(), !c.requestsSent);
            // Named for a caller with other manifests of the version to turn to.
            EXPECT_EQ(rig.process.RejectedSources(), std::vector<std::string>{rig.nginx.Url("evil/v2/")});
        }
        {
            MirrorRig rig;
            Manifest provided = rig.PublishEvil(c.bText, c.falsify);
            provided.AppendManifest(rig.good);
            EXPECT_EQ(rig.Download(provided), "<no error>");
            EXPECT_TRUE(rig.DownloadedContents() == rig.target[1].contentsHash);
            EXPECT_EQ(rig.process.GetMatch(0).provided->zipPath->rel, ".ferry/downloads/0_core.pk4.kept");
            // Only the accepted download is kept.
            EXPECT_EQ(ListFilesBelow(rig.root.path()), std::vector<std::string>{".ferry/downloads/0_core.pk4.kept"});
        }
    }
}

TEST(MirrorTrust, MirrorWithTheTrustedBytesIsTakenWithoutInflating) {
    MirrorRig rig;
    EXPECT_EQ(rig.Download(rig.good), "<no error>");
    EXPECT_TRUE(rig.DownloadedContents() == rig.target[1].contentsHash);
    EXPECT_TRUE(rig.process.GetMatch(0).provided->compressedHash == rig.target[1].compressedHash);
}

}  // namespace

namespace {

// A file large enough to be hashed while it arrives is held to its hash all the same: a mirror
// that claims the trusted bytes for other ones is refused, the official bytes are taken.
TEST(MirrorTrust, LargeFileHashedAsItArrivesIsCheckedAllTheSame) {
    ScopedTempDir served, root;
    NginxServer nginx(served.path());
    GameFile big;
    big.name = "video/intro.roq";
    big.contents = std::string(5u << 20, 'v') + "end";
    big.method = 0;
    const GameVersion official = {{"core.pk4", {big}}};
    WriteGame(official, served / "good/v2");
    const Manifest target = AnalyzeDir(served / "good/v2", official);
    GameFile forged = big;
    forged.contents[1u << 20] = 'w';
    const GameVersion evilGame = {{"core.pk4", {forged}}};
    WriteGame(evilGame, served / "evil/v2");
    Manifest evil = AnalyzeDir(served / "evil/v2", evilGame);
    evil.ReRoot(nginx.Url("evil/v2"));
    evil[0].compressedHash = target[0].compressedHash;
    evil[0].contentsHash = target[0].contentsHash;
    evil[0].crc32 = target[0].crc32;
    Manifest good = target;
    good.ReRoot(nginx.Url("good/v2"));

    struct Case {
        const char* what;
        std::vector<const Manifest*> sources;
        std::string error;
    };
    const Case cases[] = {
        {"forged mirror only", {&evil}, "Hash of \"" + nginx.Url("evil/v2/core.pk4") + "||video/intro.roq\""},
        {"forged mirror, then the official server", {&evil, &good}, "<no error>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedTempDir install;
        Manifest provided;
        for (const Manifest* source : c.sources) provided.AppendManifest(*source);
        UpdateProcess process;
        process.Init(target, provided, install.path());
        ASSERT_TRUE(process.DevelopPlan(UpdateType::SameContents));
        const std::string error = ErrorOf([&] { process.DownloadRemoteFiles(nullptr, nullptr, "test", false); });
        EXPECT_EQ(error.compare(0, c.error.size(), c.error), 0) << error;
        if (c.error == "<no error>")
            EXPECT_EQ(ListFilesBelow(install.path()), std::vector<std::string>{".ferry/downloads/0_core.pk4.kept"});
        else
            EXPECT_EQ(ListFilesBelow(install.path()), std::vector<std::string>{});
    }
}

}  // namespace
