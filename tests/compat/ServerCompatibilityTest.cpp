// `ferry update` against the servers and proxies that mirror operators put in front of files,
// with default settings: each must end with exactly the target's files, whichever way of asking
// for ranges the server allows.
#include <gtest/gtest.h>

#include "ferry/http/Downloader.h"
#include "ferry/manifest/IniZipped.h"
#include "ferry/update/UpdateTestHelpers.h"
#include "support/HttpServers.h"

using namespace testing_support;
using namespace update_test;

namespace {

class ServerCompatibility : public ::testing::TestWithParam<ServerSetup> {
protected:
    ToolResult Update(RunningSetup& server, const std::string& version, const std::vector<std::string>& managed) {
        const std::string url = server.Url(version + "/");
        std::string args = "update " + ShellQuote(root.path()) + " --target " + ShellQuote(url + "manifest.iniz") +
                           " --provided " + ShellQuote(url + "manifest.iniz@" + url) + ManagedArgs(managed);
        if (!server.CaFile().empty())
            args += " --ca-file " + ShellQuote(server.CaFile());
        return RunFerry(args);
    }

    ScopedTempDir served, root;
    GameVersion v1 = SyntheticGame(1), v2 = SyntheticGame(2);
};

}  // namespace

TEST_P(ServerCompatibility, UpdatesToNewVersionAndBack) {
    for (const auto& [name, game] : {std::make_pair("v1", v1), std::make_pair("v2", v2)}) {
        WriteGame(game, served / name);
        Ferry::WriteIniFile((served / name + "/manifest.iniz").c_str(), AnalyzeGame(served / name, game).WriteToIni());
    }
    RunningSetup server(GetParam(), served.path());
    InstallByHand(v1, root.path());

    ToolResult forth = Update(server, "v2", ZipsOf(v1));
    ASSERT_EQ(forth.status, 0) << forth.output;
    ExpectInstalled(root.path(), v2, true);
    ToolResult back = Update(server, "v1", ZipsOf(v2));
    ASSERT_EQ(back.status, 0) << back.output;
    ExpectInstalled(root.path(), v1, true);
}

INSTANTIATE_TEST_SUITE_P(Setups, ServerCompatibility,
                         ::testing::Values(ServerSetup::Nginx, ServerSetup::NginxTls, ServerSetup::Apache,
                                           ServerSetup::Lighttpd, ServerSetup::Caddy, ServerSetup::VarnishOverNginx,
                                           ServerSetup::SquidOverNginx, ServerSetup::SquidCacheOverNginx,
                                           ServerSetup::NginxCacheOverNginx, ServerSetup::Busybox,
                                           ServerSetup::PythonHttpServer),
                         [](const ::testing::TestParamInfo<ServerSetup>& row) { return SetupTestName(row.param); });
