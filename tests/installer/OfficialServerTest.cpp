#include <gtest/gtest.h>

#include "ferry/base/Ini.h"
#include "ferry/manifest/ChecksummedZip.h"
#include "ferry/manifest/IniZipped.h"
#include "state/InstallerConfig.h"
#include "state/ServerRoot.h"
#include "support/OfficialServer.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

std::string Fetch(const std::string& url, int* status = nullptr) {
    return RunCommand("curl -s -o - -w '\\n%{http_code}' " + ShellQuote(url), status);
}

std::string HttpCode(const std::string& url) {
    std::string out = Fetch(url);
    return out.substr(out.rfind('\n') + 1);
}

TEST(OfficialServer, PointsTheInstallerAtItselfWhileAlive) {
    std::string before = ServerRootUrl();
    {
        OfficialServer server;
        EXPECT_EQ(ServerRootUrl(), server.RootUrl());
        EXPECT_TRUE(InstallerConfig::IsUrlTrusted(server.ManifestUrl("1.1")));
        EXPECT_FALSE(InstallerConfig::IsUrlTrusted(server.MirrorManifestUrl(0, "1.1")));
    }
    EXPECT_EQ(ServerRootUrl(), before);
}

TEST(OfficialServer, PublishesAConfigTheInstallerAccepts) {
    OfficialServer server;
    ScopedTempDir dir;
    WriteFile(dir / "glr_installer.ini", ReadFile(server.OfficialDir() + "/ferry/glr_installer.ini"));
    InstallerConfig config;
    config.InitFromIni(Ferry::ReadIniFile((dir / "glr_installer.ini").c_str()));
    EXPECT_EQ(config.GetDefaultVersion(), "1.1");
    EXPECT_EQ(config.GetProvidedVersions("1.2-beta"), (std::vector<std::string>{"1.2-beta", "1.1", "1.0"}));
    EXPECT_EQ(config.GetFolderPath("1.0"), (std::vector<std::string>{"release", "1.x"}));
    EXPECT_EQ(config.GetAllMirrors(), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(config.GetManifestUrls("1.0").size(), 3u);
}

TEST(OfficialServer, ServesManifestsAndArchivesOnEveryServer) {
    OfficialServer server;
    for (const std::string& url :
         {server.ManifestUrl("1.0"), server.MirrorManifestUrl(0, "1.1"), server.MirrorManifestUrl(1, "1.2-beta"),
          server.MirrorUrl(1) + "versions/1.1/glr_shared_stuff.zip",
          server.RootUrl() + "versions/1.2-beta/glr_beta.pk4"})
        EXPECT_EQ(HttpCode(url), "200") << url;
    EXPECT_EQ(HttpCode(server.RootUrl() + "ferry/glr_installer.zip"), "404");
}

TEST(OfficialServer, MirrorsCanFailOrServeOtherBytes) {
    OfficialServer server;
    std::string rel = "1.1/glr_pak000.pk4";
    std::string good = ReadFile(server.OfficialDir() + "/versions/" + rel);

    server.CorruptOnMirror(0, rel);
    std::string corrupt = Fetch(server.MirrorUrl(0) + "versions/" + rel);
    corrupt.resize(corrupt.rfind('\n'));
    EXPECT_EQ(corrupt.size(), good.size());
    EXPECT_NE(corrupt, good);
    EXPECT_EQ(ReadFile(server.OfficialDir() + "/versions/" + rel), good) << "the other servers keep the file";

    server.BreakMirror(0);
    EXPECT_EQ(HttpCode(server.MirrorManifestUrl(0, "1.1")), "404");
    EXPECT_EQ(HttpCode(server.MirrorManifestUrl(1, "1.1")), "200");
    server.RestoreMirror(0);
    EXPECT_EQ(HttpCode(server.MirrorManifestUrl(0, "1.1")), "200");
}

TEST(OfficialServer, PublishesTheInstallerBuild) {
    OfficialServer server;
    server.PublishInstaller("glr_installer", "served build");
    ScopedTempDir dir;
    RunCommand("curl -s -o " + ShellQuote(dir / "i.zip") + " " +
               ShellQuote(server.RootUrl() + "ferry/glr_installer.zip"));
    std::vector<uint8_t> data = Ferry::ReadChecksummedZip((dir / "i.zip").c_str(), "glr_installer");
    EXPECT_EQ(std::string(data.begin(), data.end()), "served build");
}

// What the loopback executable trusts.
TEST(OfficialServerLoopback, ListensOnTheFixedPortWhenAsked) {
    OfficialServer::Options options;
    options.port = GLR_TEST_SERVER_PORT;
    options.pointInstaller = false;
    std::string before = ServerRootUrl();
    OfficialServer server(options);
    EXPECT_EQ(server.RootUrl(), "http://127.0.0.1:" + std::to_string(GLR_TEST_SERVER_PORT) + "/");
    EXPECT_EQ(ServerRootUrl(), before);
    EXPECT_EQ(HttpCode(server.ManifestUrl("1.0")), "200");
}

}  // namespace
