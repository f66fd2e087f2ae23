// The digest lines of a configuration, read and written, and the record a build carries of its
// version and key.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ferry/base/Hash.h"
#include "ferry/base/Ini.h"
#include "ferry/manifest/ChecksummedZip.h"
#include "state/BuildIdentity.h"
#include "state/InstallerConfig.h"
#include "state/ReleaseDigests.h"
#include "state/ReleaseKey.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using testing_support::CapturingLogger;
using testing_support::ErrorOf;
using testing_support::ScopedTempDir;
using testing_support::WriteFile;

namespace {

const std::string ROOT = SERVER_ROOT_URL;
// Digests are written as 64 hex digits, so these placeholders have the right length without
// belonging to real content.
const std::string HEX_A(64, 'a');
// Leading zeros must survive parsing and printing, and the value differs from the first one.
const std::string HEX_B = std::string(63, '0') + "b";
const std::string KEY(64, 'c');

// Begins directly with a section header, so text put in front of it stands before the first
// section. The one version has an official URL and a mirror URL for the same manifest.
const std::string SECTIONS =
    "[Mirror m]\nurl=http://mirror.example.net/\nweight=1\n\n"
    "[Version 1.0]\nfolder=release\ndefault=\nmanifestUrl=" +
    ROOT + "versions/1.0/manifest.iniz\nmanifestUrl_m=${MIRROR}versions/1.0/manifest.iniz\n";

// Computes the expected digest straight from the bytes with the hasher, without going through the
// code under test.
std::string Digest(const std::string& bytes) {
    return Ferry::Hasher().Update(bytes.data(), bytes.size()).Finalize().Hex();
}

}  // namespace

// The text mixes the known keys with a note and an unknown key. Both must be passed over without
// an error, so that a configuration written later can still be read.
TEST(ReleaseDigests, LinesBeforeTheFirstSectionAreReadAndOlderReadersSkipThem) {
    CapturingLogger log;
    const std::string text = "# a maintainer's note\nmanifest=" + HEX_A + " 120 " + ROOT +
                             "versions/1.0/manifest.iniz\nmanifest=" + HEX_B +
                             " 7 ${MIRROR}versions/1.0/manifest.iniz?a=b c\ninstaller=" + HEX_A +
                             " 99 1.11\nlater_key=what a later release adds\n\n" + SECTIONS;
    ReleaseDigests digests = ReadReleaseDigests(text);
    ASSERT_EQ(digests.manifests.size(), 2u);
    // Manifests are keyed by their URL exactly as written, with ${MIRROR} not yet expanded.
    const ListedFile& official = digests.manifests.at(ROOT + "versions/1.0/manifest.iniz");
    EXPECT_EQ(official.digest.Hex(), HEX_A);
    EXPECT_EQ(official.size, 120u);
    // The URL is the rest of the line, '=' and spaces included.
    EXPECT_EQ(digests.manifests.at("${MIRROR}versions/1.0/manifest.iniz?a=b c").size, 7u);
    ASSERT_TRUE(digests.installer);
    EXPECT_EQ(digests.installer->version, "1.11");
    EXPECT_EQ(digests.installer->file.size, 99u);

    // What every reader of the configuration sees is the configuration without the lines.
    EXPECT_EQ(Ferry::ParseIniText(text.data(), text.size()), Ferry::ParseIniText(SECTIONS.data(), SECTIONS.size()));
    // Keys in the sections are no digests, and a configuration without the lines lists nothing.
    EXPECT_TRUE(ReadReleaseDigests(SECTIONS + "manifest=" + HEX_A + " 1 x\n").Empty());

    // The mirror's URL is found after expansion.
    InstallerConfig config;
    // The mirror's url comes from the sections, and it is what ${MIRROR} in a listed URL is
    // replaced with when a manifest is looked up.
    config.InitFromIni(Ferry::ParseIniText(text.data(), text.size()));
    config.SetReleaseDigests(digests);
    ASSERT_NE(config.FindListedManifest(ROOT + "versions/1.0/manifest.iniz"), nullptr);
    EXPECT_EQ(config.FindListedManifest("http://mirror.example.net/versions/1.0/manifest.iniz?a=b c")->size, 7u);
    // The listed mirror URL ends in a query. Without it the URL is a different one, so the lookup
    // matches whole URLs and returns null otherwise.
    EXPECT_EQ(config.FindListedManifest("http://mirror.example.net/versions/1.0/manifest.iniz"), nullptr);
}

// A bad line stops the reading with an error instead of being skipped, because a skipped digest
// would look like one that was never listed. Duplicates are refused even when their digests
// differ.
TEST(ReleaseDigests, MalformedLinesAreRefusedNamingThem) {
    CapturingLogger log;
    struct Case {
        std::string line;
        std::string error;
    };
    const Case cases[] = {
        {"manifest=" + HEX_A + " 12", "Digest line manifest: expected \"DIGEST SIZE URL\", got \"" + HEX_A + " 12\""},
        {"installer=" + HEX_A, "Digest line installer: expected \"DIGEST SIZE VERSION\", got \"" + HEX_A + "\""},
        {"manifest=ABC 12 u", "Hex digest has wrong length 3"},
        {"manifest=" + HEX_A + " -3 u", "Digest line manifest: size \"-3\" is not a whole number"},
        {"installer=" + HEX_A + " 3 1.x", "Digest line installer: \"1.x\" is not a version"},
        {"installer=" + HEX_A + " 3 1..2", "Digest line installer: \"1..2\" is not a version"},
        {"manifest=" + HEX_A + " 1 u\nmanifest=" + HEX_B + " 2 u", "Digest of manifest u listed twice"},
        {"installer=" + HEX_A + " 1 1.0\ninstaller=" + HEX_A + " 1 1.1", "Digest of the installer listed twice"},
        {"no equals sign", "Cannot parse ini line: no equals sign"},
    };
    // The line is placed in front of valid sections, so the error can only come from the line
    // itself.
    for (const Case& c : cases)
        EXPECT_EQ(ErrorOf([&] { ReadReleaseDigests(c.line + "\n" + SECTIONS); }), c.error) << c.line;
}

// The listing is run against a small server directory, then run again on its own output. Lines are
// recomputed from the files present, while the note and the sections pass through unchanged.
TEST(ReleaseDigests, ListingDigestsTheServedFilesAndKeepsTheSections) {
    CapturingLogger log;
    ScopedTempDir server;
    fs::create_directories(server / "versions/1.0");
    fs::create_directories(server / "ferry");
    const std::string manifest = "manifest bytes";
    WriteFile(server / "versions/1.0/manifest.iniz", manifest);
    const std::string config = "# kept\n\n" + SECTIONS;

    // Without a self-update zip only the manifests are listed; both URLs name the one file.
    std::string listed = ListReleaseDigests(config, server.path());
    // "manifest bytes" is 14 bytes long, which is the size expected after the digest.
    const std::string lines = "manifest=" + Digest(manifest) + " 14 ";
    EXPECT_NE(listed.find(lines + ROOT + "versions/1.0/manifest.iniz\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find(lines + "${MIRROR}versions/1.0/manifest.iniz\n"), std::string::npos) << listed;
    // rfind with position 0 looks at the start of the text alone, so this checks that the note is
    // still the first line.
    EXPECT_EQ(listed.rfind("# kept\n", 0), 0u) << listed;
    EXPECT_EQ(listed.substr(listed.size() - SECTIONS.size()), SECTIONS);
    EXPECT_FALSE(ReadReleaseDigests(listed).installer);

    // A second run replaces the lines of the first, with the zip's build and version now.
    const std::string build = "#!/bin/sh\n# GLR_INSTALLER_BUILD:1.12:" + KEY + ";\n";
    Ferry::WriteChecksummedZip((server / "ferry/glr_installer.zip").c_str(), build.data(), uint32_t(build.size()),
                               "glr_installer");
    // The new content has 7 bytes, so the size checked below shows that the line was recomputed
    // and not carried over.
    WriteFile(server / "versions/1.0/manifest.iniz", "changed");
    std::string again = ListReleaseDigests(listed, server.path());
    ReleaseDigests digests = ReadReleaseDigests(again);
    // Still two entries. Had the old lines been kept beside the new ones, the reader would have
    // refused the text as listing a manifest twice.
    EXPECT_EQ(digests.manifests.size(), 2u);
    EXPECT_EQ(digests.manifests.at("${MIRROR}versions/1.0/manifest.iniz").size, 7u);
    ASSERT_TRUE(digests.installer);
    EXPECT_EQ(digests.installer->version, "1.12");
    // The digest covers the zip as served, not the build inside it, whereas the version is taken
    // from the build.
    EXPECT_EQ(digests.installer->file.digest.Hex(), DigestFile(server / "ferry/glr_installer.zip").digest.Hex());
    EXPECT_EQ(again.substr(again.size() - SECTIONS.size()), SECTIONS);
    // With unchanged files the output is a fixed point: running the listing on it gives the same
    // text byte for byte.
    EXPECT_EQ(ListReleaseDigests(again, server.path()), again);

    // A zip whose build names no version cannot be listed; nor can a manifest that is not there.
    Ferry::WriteChecksummedZip((server / "ferry/glr_installer.zip").c_str(), "#!/bin/sh\n", 10, "glr_installer");
    EXPECT_EQ(ErrorOf([&] { ListReleaseDigests(config, server.path()); }),
              server.path() + "/ferry/glr_installer.zip: the build in it names no version");
    // The zip has to go first, or its missing version could be reported instead of the missing
    // manifest.
    fs::remove(server / "ferry/glr_installer.zip");
    fs::remove(server / "versions/1.0/manifest.iniz");
    EXPECT_EQ(ErrorOf([&] { ListReleaseDigests(config, server.path()); }),
              "Manifest " + ROOT + "versions/1.0/manifest.iniz: no file below " + server.path() + " has its path");
}

// A record is the marker, a version, a colon, a key of 64 digits or none, and a closing semicolon.
// A candidate that breaks this form is passed over and the search goes on, so the bare marker in
// front of the 1.3 record does not hide it.
TEST(BuildIdentity, TheRecordIsFoundWhereverItIsAndOnlyWhole) {
    struct Case {
        std::string bytes;
        bool found;
        std::string version, key;
    };
    // The explicit lengths keep the zero bytes inside the literals, which a plain C string would
    // be cut at. The first is 7 bytes of prefix, 20 of marker and 5 for "1.10:", so 32.
    const Case cases[] = {
        {std::string("\x7f"
                     "ELF\0\0 GLR_INSTALLER_BUILD:1.10:",
                     32) +
             KEY + ";rest",
         true, "1.10", KEY},
        {"GLR_INSTALLER_BUILD:2.0:;", true, "2.0", ""},
        // The bare marker, as the code that looks for it holds it, and broken records.
        {std::string("GLR_INSTALLER_BUILD:\0GLR_INSTALLER_BUILD:1.3:;", 46), true, "1.3", ""},
        {std::string("GLR_INSTALLER_BUILD:\0", 21), false, "", ""},
        {"GLR_INSTALLER_BUILD:1.10:" + KEY.substr(1) + ";", false, "", ""},
        {"GLR_INSTALLER_BUILD:1.10:" + KEY, false, "", ""},
        {"GLR_INSTALLER_BUILD:one:;", false, "", ""},
        {"GLR_INSTALLER_BUILD:1.10;", false, "", ""},
        {"#!/bin/sh\necho an old build\n", false, "", ""},
    };
    for (const Case& c : cases) {
        // Pointer and size are passed because the bytes may contain zeros, as a binary does.
        std::optional<BuildIdentity> identity = FindBuildIdentity(c.bytes.data(), c.bytes.size());
        // ASSERT ends the test on a mismatch, so the fields below are not read from an empty
        // optional.
        ASSERT_EQ(bool(identity), c.found) << c.bytes;
        if (!identity)
            continue;
        EXPECT_EQ(identity->version, c.version);
        EXPECT_EQ(identity->releaseKey, c.key);
    }
    // This build says what it is.
    EXPECT_EQ(OwnBuildIdentity().version, GLR_INSTALLER_VERSION);
    EXPECT_EQ(OwnBuildIdentity().releaseKey, std::string(BUILT_IN_RELEASE_PUBLIC_KEY));
}

// Parts are compared as numbers, so 1.10 is above 1.9 although it sorts below it as text. Missing
// parts count as zero, which makes 1.10 equal to 1.10.0, and leading zeros do not matter.
TEST(BuildIdentity, VersionsCompareByTheirNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    const Case cases[] = {
        {"1.10", "1.9", 1}, {"1.9", "1.10", -1},   {"1.10", "1.10", 0}, {"1.10", "1.10.0", 0},
        {"2", "1.99", 1},   {"1.10.1", "1.10", 1}, {"010", "10", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(CompareInstallerVersions(c.a, c.b), c.order) << c.a << " " << c.b;
    for (const char* text : {"1", "1.10", "0.0.1"}) EXPECT_TRUE(IsInstallerVersion(text)) << text;
    // Empty parts, signs, spaces and letters are refused, and so is a part of ten digits, which
    // keeps the numbers within a bounded length.
    for (const char* text : {"", ".", "1.", ".1", "1..2", "1.x", "-1", "1 .2", "1234567890"})
        EXPECT_FALSE(IsInstallerVersion(text)) << text;
}
