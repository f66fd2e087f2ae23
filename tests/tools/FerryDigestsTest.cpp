// ferry digests: a configuration made to list its release's files by digest, as the installer reads
// them back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ferry/manifest/ChecksummedZip.h"
#include "state/ReleaseDigests.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::ScopedTempDir;
using testing_support::ShellQuote;
using testing_support::WriteFile;

namespace {

struct Outcome {
    int status;
    std::string out;  // standard output and error
};

// Both streams come back in one string, so the checks on the output cover messages and errors
// alike.
Outcome RunFerry(const std::string& args) {
    Outcome outcome;
    outcome.out = RunCommand(ShellQuote(FERRY_TOOL_PATH) + " " + args + " 2>&1", &outcome.status);
    return outcome;
}

// The two manifest URLs, one with a host and one with ${MIRROR}, lead to the same file below the
// server folder.
const std::string SECTIONS =
    "[Release]\nnumber=4\n\n[Version 1.0]\nfolder=r\ndefault=\nmanifestUrl=http://host:8080/glr/versions/1.0/"
    "manifest.iniz\nmanifestUrl_m=${MIRROR}versions/1.0/manifest.iniz\n";

}  // namespace

TEST(FerryDigests, ListsTheServedFilesSoThatTheConfigurationReadsThemBack) {
    ScopedTempDir dir;
    const std::string server = dir / "server", config = dir / "glr_installer.ini";
    fs::create_directories(server + "/versions/1.0");
    fs::create_directories(server + "/ferry");
    // These 12 bytes are the size expected in both manifest lines of the output.
    WriteFile(server + "/versions/1.0/manifest.iniz", "the manifest");
    // The version 1.11 stands in this marker inside the packed build, not in the archive's name,
    // so the tool must look into the archive to print it.
    const std::string build = "#!/bin/sh\n# GLR_INSTALLER_BUILD:1.11:" + std::string(64, 'e') + ";\n";
    Ferry::WriteChecksummedZip((server + "/ferry/glr_installer.zip").c_str(), build.data(), uint32_t(build.size()),
                               "glr_installer");
    WriteFile(config, SECTIONS);

    Outcome run = RunFerry("digests " + ShellQuote(config) + " " + ShellQuote(server));
    ASSERT_EQ(run.status, 0) << run.out;
    // Keeps the 64 hex digits at the start of the line and drops what follows them.
    const std::string manifestHash =
        RunFerry("hash " + ShellQuote(server + "/versions/1.0/manifest.iniz")).out.substr(0, 64);
    const std::string zipHash = RunFerry("hash " + ShellQuote(server + "/ferry/glr_installer.zip")).out.substr(0, 64);
    const std::string zipSize = std::to_string(fs::file_size(server + "/ferry/glr_installer.zip"));
    // One file reached by two URLs gives two lines with the same hash and size. For the installer,
    // hash and size are those of the zip, not of the build in it.
    EXPECT_EQ(run.out, manifestHash + " 12 ${MIRROR}versions/1.0/manifest.iniz\n" + manifestHash +
                           " 12 http://host:8080/glr/versions/1.0/manifest.iniz\n" + zipHash + " " + zipSize +
                           " installer 1.11\nListed in " + config + "; sign it again.\n");
    const std::string text = ReadFile(config);
    // The listing is put in front, and the sections after it must stay unchanged byte for byte.
    EXPECT_EQ(text.substr(text.size() - SECTIONS.size()), SECTIONS);
    ReleaseDigests digests = ReadReleaseDigests(text);
    EXPECT_EQ(digests.manifests.size(), 2u);
    ASSERT_TRUE(digests.installer);
    EXPECT_EQ(digests.installer->version, "1.11");

    // A manifest the tree lacks: named, and the configuration left as it was.
    fs::remove(server + "/versions/1.0/manifest.iniz");
    // This run starts from the configuration that already holds a listing, so the comparison with
    // text below shows that the failed run kept the earlier one.
    run = RunFerry("digests " + ShellQuote(config) + " " + ShellQuote(server));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("Manifest http://host:8080/glr/versions/1.0/manifest.iniz: no file below " + server +
                           " has its path"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(ReadFile(config), text);
    // Leaving out the server folder is a usage error.
    EXPECT_EQ(RunFerry("digests " + ShellQuote(config)).status, 2);
}
