// The shipped shape of a signed release: an installer build that pins a key, run unattended
// against a loopback server that publishes signatures by it.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "ferry/base/Signature.h"
#include "support/GameFixtures.h"
#include "support/OfficialServer.h"
#include "support/TestSupport.h"
#include "support/UnattendedInstaller.h"
#include "support/Xvfb.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// Everything in the game directory but the run logs, which every run adds.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const std::string& rel : ListFilesBelow(dir))
        if (rel.rfind("glr_installer_", 0) != 0 || rel.find(".log") == std::string::npos)
            files[rel] = ReadFile(dir + "/" + rel);
    return files;
}

class SignedReleaseLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureXvfbDisplay();
        fs::create_directories(game);
        server.PublishInstaller("glr_installer", ReadFile(GLR_SIGNED_LOOPBACK_INSTALLER_PATH));
        server.SignRelease(Ferry::ReadKeyFile(std::string(TESTS_SOURCE_DIR) + "/data/release/test_release.sec"));
    }

    OfficialServer server{OfficialServer::ForLoopbackInstaller()};
    ScopedTempDir temp;
    const std::string game = temp / "game";
};

}  // namespace

TEST_F(SignedReleaseLoopback, UnattendedRunInstallsTheSignedReleaseAndStopsAtATamperedOne) {
    UnattendedInstaller installer(GLR_SIGNED_LOOPBACK_INSTALLER_PATH, game);
    ASSERT_EQ(installer.Run(), 0) << installer.Log();
    EXPECT_EQ(ListGameContents(game), ExpectedGameContents(FindPublishedVersion("1.1").game));
    EXPECT_TRUE(fs::exists(game + "/glr_installer.ini.sig"));
    EXPECT_NE(installer.Log().find("Signature of " + server.ManifestUrl("1.1") + " holds"), std::string::npos);

    // One byte of the configuration changed on the way: the run stops before touching anything.
    std::string config = ReadFile(server.OfficialDir() + "/ferry/glr_installer.ini");
    config[config.find("weight=1")] = 'W';
    server.ServeOnOfficial("ferry/glr_installer.ini", config);
    auto before = Snapshot(game);
    installer.RemoveLogs();
    EXPECT_EQ(installer.Run("--version 1.0"), 3) << installer.Log();
    EXPECT_EQ(ShownError(installer.Log()),
              "Signature of " + server.RootUrl() + "ferry/glr_installer.ini does not match the release key");
    EXPECT_TRUE(Snapshot(game) == before);
}
