// Archives the official server fails to serve come from the mirrors, planned from their manifests,
// while the official server's manifest stays the one the installation is checked against.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "actions/Actions.h"
#include "ferry/base/Logging.h"
#include "state/State.h"
#include "support/GameFixtures.h"
#include "support/InstallDirFixture.h"
#include "support/OfficialServer.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

class NullProgress : public Ferry::ProgressIndicator {
public:
    int Update(double, std::string, double, std::string) override { return 0; }
};

}  // namespace

TEST(OfficialArchivesFailover, ArchivesTheOfficialServerLacksComeFromTheMirrors) {
    OfficialServer server;
    ScopedTempDir temp;
    const std::string root = temp / "game";
    ScopedInstallDir installDir{root};
    CapturingLogger capture;
    // Not found on the official server, whose manifest still lists it; both mirrors have it.
    fs::remove(server.OfficialDir() + "/versions/1.1/glr_pak000.pk4");

    g_state->Reset();
    Actions::ReadConfigFile(true, nullptr);
    Actions::ScanInstallDirectoryIfNecessary(false, nullptr);
    Actions::RefreshVersionInfo("1.1", "", false, nullptr);
    g_state->refreshedVersion = "1.1";
    NullProgress progress;
    Actions::PerformInstallDownload(&progress, &progress, false);
    Actions::PerformInstallRepack(&progress);
    Actions::PerformInstallFinalize(&progress);

    EXPECT_EQ(ListGameContents(root), ExpectedGameContents(FindPublishedVersion("1.1").game));
    EXPECT_EQ(capture.Count("Source " + server.RootUrl() + "versions/1.1/ failed: Not found result for URL " +
                                server.RootUrl() + "versions/1.1/glr_pak000.pk4; evaluating version 1.1 again",
                            Ferry::sevWarning),
              1);
    EXPECT_EQ(capture.Count("", Ferry::sevError), 0);
    // The official server's manifest stays the target, and its URL the trusted one.
    EXPECT_EQ(g_state->config.ChooseManifestUrl("1.1", true, ""), server.ManifestUrl("1.1"));
    const std::string provider = g_state->manifestSources.at("1.1").rootUrl;
    EXPECT_TRUE(provider.rfind(server.MirrorUrl(0), 0) == 0 || provider.rfind(server.MirrorUrl(1), 0) == 0) << provider;
}
