/*
 * Checks the test server that stands in for the official server and its mirrors, so that a failure
 * in an installer test can be told from a fault in its setup. Requests go through curl, as from a
 * separate client, while the trust and config checks call the installer's own code in this
 * process. A plain OfficialServer redirects this process to itself until it is destroyed; one made
 * with the loopback options instead passes its root to child processes through the environment.
 * The later tests use the second kind to start real installer executables, over https in the last
 * one.
 */
#include <gtest/gtest.h>

#include "ferry/base/Ini.h"
#include "ferry/manifest/ChecksummedZip.h"
#include "ferry/manifest/IniZipped.h"
#include "state/InstallerConfig.h"
#include "state/ServerRoot.h"
#include "support/OfficialServer.h"
#include "support/TestSupport.h"
#include "support/UnattendedInstaller.h"

using namespace testing_support;

namespace {

// The reply is the body, a newline and the three-digit status, for example "abc\n200". Callers
// split at the last newline, since the body may hold newlines of its own. The optional status
// receives curl's exit status, not the HTTP code.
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
        // The inner block ends the server's life before the last check, which expects the earlier
        // root to be back.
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
    // ReadIniFile takes a path, so the published config is first copied to a file of its own.
    WriteFile(dir / "glr_installer.ini", ReadFile(server.OfficialDir() + "/ferry/glr_installer.ini"));
    InstallerConfig config;
    config.InitFromIni(Ferry::ReadIniFile((dir / "glr_installer.ini").c_str()));
    EXPECT_EQ(config.GetDefaultVersion(), "1.1");
    // The vectors are compared in order: the requested version comes first, then the older ones it
    // builds on.
    EXPECT_EQ(config.GetProvidedVersions("1.2-beta"), (std::vector<std::string>{"1.2-beta", "1.1", "1.0"}));
    EXPECT_EQ(config.GetFolderPath("1.0"), (std::vector<std::string>{"release", "1.x"}));
    EXPECT_EQ(config.GetAllMirrors(), (std::vector<std::string>{"alpha", "beta"}));
    // Three URLs fit one for the official server and one for each of the mirrors alpha and beta.
    EXPECT_EQ(config.GetManifestUrls("1.0").size(), 3u);
}

TEST(OfficialServer, ServesManifestsAndArchivesOnEveryServer) {
    OfficialServer server;
    for (const std::string& url :
         {server.ManifestUrl("1.0"), server.MirrorManifestUrl(0, "1.1"), server.MirrorManifestUrl(1, "1.2-beta"),
          server.MirrorUrl(1) + "versions/1.1/glr_shared_stuff.zip",
          server.RootUrl() + "versions/1.2-beta/glr_beta.pk4"})
        EXPECT_EQ(HttpCode(url), "200") << url;
    // The installer archive is missing until PublishInstaller is called, so a fresh server answers
    // 404 for it.
    EXPECT_EQ(HttpCode(server.RootUrl() + "ferry/glr_installer.zip"), "404");
}

TEST(OfficialServer, MirrorsCanFailOrServeOtherBytes) {
    OfficialServer server;
    std::string rel = "1.1/glr_pak000.pk4";
    std::string good = ReadFile(server.OfficialDir() + "/versions/" + rel);

    server.CorruptOnMirror(0, rel);
    std::string corrupt = Fetch(server.MirrorUrl(0) + "versions/" + rel);
    // Cuts off the newline and status that Fetch appended, leaving the body alone for the
    // comparison of sizes.
    corrupt.resize(corrupt.rfind('\n'));
    // The size stays the same while the bytes differ, so a client cannot notice this damage by
    // length and has to check the contents.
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
    // The entry is looked up by the name given to PublishInstaller, so the two must agree.
    std::vector<uint8_t> data = Ferry::ReadChecksummedZip((dir / "i.zip").c_str(), "glr_installer");
    EXPECT_EQ(std::string(data.begin(), data.end()), "served build");
}

// The loopback builds take their root from the test, through a variable the shipped build never
// reads: the release executable does not even hold its name, and runs as if it were not set.
TEST(OfficialServerLoopback, OnlyTheLoopbackBuildsTakeTheRootFromTheEnvironment) {
    const char* const variable = "GLR_TEST_SERVER_ROOT";
    // If the variable were already set outside, the checks below could not show that the server
    // sets it and removes it again.
    ASSERT_EQ(getenv(variable), nullptr);
    std::string before = ServerRootUrl();
    {
        OfficialServer server{OfficialServer::ForLoopbackInstaller()};
        ASSERT_NE(getenv(variable), nullptr);
        EXPECT_EQ(getenv(variable), server.RootUrl());
        // The root goes to child processes alone; this process keeps the one it had.
        EXPECT_EQ(ServerRootUrl(), before);
        EXPECT_EQ(HttpCode(server.ManifestUrl("1.0")), "200");
    }
    EXPECT_EQ(getenv(variable), nullptr);

    EXPECT_EQ(ReadFile(GLR_INSTALLER_PATH).find(variable), std::string::npos);
    for (const char* loopback : {GLR_LOOPBACK_INSTALLER_PATH, GLR_SIGNED_LOOPBACK_INSTALLER_PATH})
        EXPECT_NE(ReadFile(loopback).find(variable), std::string::npos) << loopback;

    // The environment text goes unquoted into an env command, so it can be an assignment or an
    // option such as "-u GLR_TEST_SERVER_ROOT", which removes the variable.
    struct Case {
        const char* executable;
        const char* environment;
        int exitCode;
    };
    const Case cases[] = {
        {GLR_INSTALLER_PATH, "GLR_TEST_SERVER_ROOT=http://example.org/", 0},
        {GLR_INSTALLER_PATH, "GLR_TEST_SERVER_ROOT=nonsense", 0},
        {GLR_LOOPBACK_INSTALLER_PATH, "GLR_TEST_SERVER_ROOT=http://127.0.0.1:9/", 0},
        {GLR_LOOPBACK_INSTALLER_PATH, "GLR_TEST_SERVER_ROOT=https://127.0.0.1:9/", 0},
        // A loopback build refuses to start on anything but a loopback root.
        {GLR_LOOPBACK_INSTALLER_PATH, "-u GLR_TEST_SERVER_ROOT", 64},
        {GLR_LOOPBACK_INSTALLER_PATH, "GLR_TEST_SERVER_ROOT=http://example.org/", 64},
        {GLR_LOOPBACK_INSTALLER_PATH, "GLR_TEST_SERVER_ROOT=http://127.0.0.1.example.org/", 64},
        {GLR_LOOPBACK_INSTALLER_PATH, "GLR_TEST_SERVER_ROOT=http://127.0.0.1:9", 64},
        {GLR_LOOPBACK_INSTALLER_PATH, "GLR_TEST_SERVER_ROOT=https://example.org/", 64},
        {GLR_LOOPBACK_INSTALLER_PATH, "GLR_TEST_SERVER_ROOT=ftp://127.0.0.1:9/", 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.executable) + " " + c.environment);
        ScopedTempDir directory;
        // Starts at -1, which no case expects, so a status that was never filled in cannot pass as
        // success.
        int exitCode = -1;
        RunCommand("cd " + ShellQuote(directory.path()) + " && env -u DISPLAY " + c.environment + " " +
                       ShellQuote(c.executable) + " --help --unattended",
                   &exitCode);
        EXPECT_EQ(exitCode, c.exitCode);
    }
}

}  // namespace

// The official server over https, its certificate made by a test authority that the installer
// is pointed at with SSL_CERT_FILE: the unattended installer installs through it, and without
// the authority refuses it, naming the server.
TEST(OfficialServerLoopback, InstallsFromAnHttpsOfficialServer) {
    OfficialServer::Options options = OfficialServer::ForLoopbackInstaller();
    options.tls = true;
    OfficialServer server(options);
    ASSERT_EQ(server.RootUrl().rfind("https://127.0.0.1:", 0), 0u) << server.RootUrl();
    ScopedTempDir game;
    UnattendedInstaller installer(GLR_LOOPBACK_INSTALLER_PATH, game.path());
    ASSERT_EQ(installer.Run("--version 1.1", "", "", 120), 0) << installer.Log();
    EXPECT_EQ(ListGameContents(game.path()), ExpectedGameContents(FindPublishedVersion("1.1").game));
    EXPECT_NE(installer.Log().find("CA certificates: " + server.CaFile() + " (from SSL_CERT_FILE)"), std::string::npos)
        << installer.Log();
    bool configOverTls = false;
    // The server's own record of requests shows that the config came from it, and its root was
    // checked above to be https.
    for (const HttpRequestRecord& request : server.Official().Requests())
        configOverTls = configOverTls || request.path == "/ferry/glr_installer.ini";
    EXPECT_TRUE(configOverTls);

    ScopedTempDir other;
    UnattendedInstaller untrusting(GLR_LOOPBACK_INSTALLER_PATH, other.path());
    // The file none.pem is never created, so this run has no authority to verify the server's
    // certificate with and must fail.
    EXPECT_NE(untrusting.Run("--version 1.1", "SSL_CERT_FILE=" + ShellQuote(other / "none.pem"), "", 120), 0);
    EXPECT_NE(untrusting.Log().find("not trusted"), std::string::npos) << untrusting.Log();
}
