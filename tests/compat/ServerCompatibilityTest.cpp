// `ferry update` against the servers and proxies that mirror operators put in front of files,
// with default settings: each must end with exactly the target's files, whichever way of asking
// for ranges the server allows.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "ferry/http/Downloader.h"
#include "ferry/manifest/IniZipped.h"
#include "ferry/update/UpdateTestHelpers.h"
#include "support/HttpServers.h"

using namespace testing_support;
using namespace update_test;

namespace {

// Every test gets a fresh fixture, so one server setup never sees the files another has left in
// served or root.
class ServerCompatibility : public ::testing::TestWithParam<ServerSetup> {
protected:
    // The version's directory on the server is both target and source: for "v2" the provided
    // argument is the manifest's URL, an "@", and the URL of the v2 directory. `managed` names the
    // zips of the version being replaced.
    ToolResult Update(RunningSetup& server, const std::string& version, const std::vector<std::string>& managed) {
        const std::string url = server.Url(version + "/");
        std::string args = "update " + ShellQuote(root.path()) + " --target " + ShellQuote(url + "manifest.iniz") +
                           " --provided " + ShellQuote(url + "manifest.iniz@" + url) + ManagedArgs(managed);
        // Setups without a CA file run with no extra option.
        if (!server.CaFile().empty())
            args += " --ca-file " + ShellQuote(server.CaFile());
        return RunFerry(args);
    }

    ScopedTempDir served, root;
    GameVersion v1 = SyntheticGame(1), v2 = SyntheticGame(2);
};

}  // namespace

TEST_P(ServerCompatibility, UpdatesToNewVersionAndBack) {
    // Both versions and their manifests are written before the server starts, so the way back
    // needs no further preparation.
    for (const auto& [name, game] : {std::make_pair("v1", v1), std::make_pair("v2", v2)}) {
        WriteGame(game, served / name);
        Ferry::WriteIniFile((served / name + "/manifest.iniz").c_str(), AnalyzeGame(served / name, game).WriteToIni());
    }
    RunningSetup server(GetParam(), served.path());
    InstallByHand(v1, root.path());

    ToolResult forth = Update(server, "v2", ZipsOf(v1));
    // Stops the test here, since the way back has to start from a complete v2.
    ASSERT_EQ(forth.status, 0) << forth.output;
    ExpectInstalled(root.path(), v2, true);
    // The first update has replaced the zips, so the managed list is now that of v2.
    ToolResult back = Update(server, "v1", ZipsOf(v2));
    ASSERT_EQ(back.status, 0) << back.output;
    ExpectInstalled(root.path(), v1, true);
}

INSTANTIATE_TEST_SUITE_P(Setups, ServerCompatibility,
                         ::testing::Values(ServerSetup::Nginx, ServerSetup::NginxTls, ServerSetup::NginxHttp2,
                                           ServerSetup::Apache, ServerSetup::Lighttpd, ServerSetup::Caddy,
                                           ServerSetup::VarnishOverNginx, ServerSetup::SquidOverNginx,
                                           ServerSetup::SquidCacheOverNginx, ServerSetup::NginxCacheOverNginx,
                                           ServerSetup::Busybox, ServerSetup::PythonHttpServer),
                         [](const ::testing::TestParamInfo<ServerSetup>& row) { return SetupTestName(row.param); });

namespace {

// Archives of stored files in which the second version changes every fourth file of some
// archives: what an update fetches is scattered ranges of those archives.
GameVersion ScatteredChanges(int version) {
    GameVersion game = ManyArchivesGame("pak", 6, 24, 40000);
    if (version == 2)
        for (size_t a : {1, 3, 4})
            for (size_t f = 0; f < game[a].files.size(); f += 4)
                game[a].files[f].contents = std::string(game[a].files[f].contents.size(), char('a' + f % 26));
    return game;
}

}  // namespace

// nginx proxy_cache as configured by default (no proxy_cache_lock) answers a multi-range miss
// with 200 and the whole file and fetches the whole file from the origin for every request
// that misses, also while it is still fetching it for another one: a client that asks for one
// file on several connections at once, or again before the cache's copy is whole, makes the
// origin send it several times over. Also when the origin takes its time (about half a second
// an archive), so that the cache's copy grows while the client asks.
TEST(CacheInFront, OriginSendsEachChangedArchiveAboutOnce) {
    ScopedTempDir served;
    const GameVersion v1 = ScatteredChanges(1), v2 = ScatteredChanges(2);
    for (const auto& [name, game] : {std::make_pair("v1", v1), std::make_pair("v2", v2)}) {
        WriteGame(game, served / name);
        Ferry::WriteIniFile((served / name + "/manifest.iniz").c_str(), AnalyzeGame(served / name, game).WriteToIni());
    }
    uint64_t changedBytes = 0;
    for (size_t a = 0; a < v2.size(); a++)
        if (ReadFile(served / "v1/" + v2[a].rel) != ReadFile(served / "v2/" + v2[a].rel))
            changedBytes += ReadFile(served / "v2/" + v2[a].rel).size();
    ASSERT_GT(changedBytes, 0u);
    for (int originRate : {0, 2000000}) {
        SCOPED_TRACE("origin limit_rate " + std::to_string(originRate));
        ScopedTempDir root;
        RunningSetup cache(ServerSetup::NginxCacheOverNginx, served.path(), originRate);
        InstallByHand(v1, root.path());
        const std::string url = cache.Url("v2/");
        ToolResult update =
            RunFerry("update " + ShellQuote(root.path()) + " --target " + ShellQuote(url + "manifest.iniz") +
                     " --provided " + ShellQuote(url + "manifest.iniz@" + url) + ManagedArgs(ZipsOf(v1)));
        ASSERT_EQ(update.status, 0) << update.output;
        ExpectInstalled(root.path(), v2, true);
        const uint64_t sent = cache.OriginBytesSent();
        std::string origin;
        for (const HttpRequestRecord& request : cache.OriginRequests())
            origin += request.path + " " + std::to_string(request.bodyBytes) + "\n";
        EXPECT_LE(double(sent), 1.1 * double(changedBytes)) << update.output << "The origin's log:\n" << origin;
        std::printf("origin sent %llu bytes for %llu bytes of changed archives\n", (unsigned long long)sent,
                    (unsigned long long)changedBytes);
    }
}

// A server that offers HTTP/2 in the TLS handshake gets every request over it, and one range per
// request goes as streams side by side on one connection, not on one connection each.
TEST(Http2Server, OneRangePerRequestSharesOneConnection) {
    ScopedTempDir served, root;
    const GameVersion v1 = ScatteredChanges(1), v2 = ScatteredChanges(2);
    for (const auto& [name, game] : {std::make_pair("v1", v1), std::make_pair("v2", v2)}) {
        WriteGame(game, served / name);
        Ferry::WriteIniFile((served / name + "/manifest.iniz").c_str(), AnalyzeGame(served / name, game).WriteToIni());
    }
    RunningSetup server(ServerSetup::NginxHttp2, served.path());
    InstallByHand(v1, root.path());
    const std::string url = server.Url("v2/");
    ToolResult update =
        RunFerry("update " + ShellQuote(root.path()) + " --target " + ShellQuote(url + "manifest.iniz") +
                 " --provided " + ShellQuote(url + "manifest.iniz@" + url) + ManagedArgs(ZipsOf(v1)) +
                 " --no-multipart --ca-file " + ShellQuote(server.CaFile()));
    ASSERT_EQ(update.status, 0) << update.output;
    ExpectInstalled(root.path(), v2, true);
    std::set<std::string> connections;
    size_t archiveRequests = 0;
    for (const HttpRequestRecord& request : server.Requests()) {
        EXPECT_EQ(request.protocol, "HTTP/2.0") << request.path;
        if (request.path.find(".pk4") == std::string::npos)
            continue;
        archiveRequests++;
        connections.insert(request.connection);
    }
    EXPECT_GT(archiveRequests, 6u);
    EXPECT_EQ(connections.size(), 1u) << archiveRequests << " requests";
}
