// The wizard as a player drives it, with real clicks and keys (xdotool) on the private display:
// the servers go away in the middle of the download, and the box says so in the player's words.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/OfficialServer.h"
#include "support/TestSupport.h"
#include "support/Xvfb.h"

using testing_support::OfficialServer;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::ScopedTempDir;
using testing_support::ShellQuote;

namespace fs = std::filesystem;

namespace {

// Slow enough per connection that the download is surely under way when the servers stop.
OfficialServer::Options SlowForLoopbackInstaller() {
    OfficialServer::Options options = OfficialServer::ForLoopbackInstaller();
    options.limitRate = 20000;
    return options;
}

class WizardServerGone : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::EnsureXvfbDisplay();
        fs::copy_file(GLR_LOOPBACK_INSTALLER_PATH, game / "glr_installer");
        // The published installer is this very build: no self-update.
        server.PublishInstaller("glr_installer", ReadFile(game / "glr_installer"));
    }
    std::string Log() const {
        std::string text;
        for (const auto& entry : fs::directory_iterator(game.path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("glr_installer_", 0) == 0 && entry.path().extension() == ".log")
                text += ReadFile(entry.path().string());
        }
        return text;
    }
    std::string Bash(const std::string& script) { return RunCommand("bash -c " + ShellQuote(script)); }

    OfficialServer server{SlowForLoopbackInstaller()};
    ScopedTempDir game;
    ScopedTempDir home;
};

TEST_F(WizardServerGone, ServersStoppedMidDownloadTheBoxSaysWhatHappened) {
    const std::string suppressions = std::string(TESTS_SOURCE_DIR) + "/support/lsan.supp";
    const std::string logs = ShellQuote(game.path()) + "/glr_installer_*.log";
    // Next, then START, clicked where both are (Next goes on to the Confirm page by itself), until
    // the download has begun; the installer goes on in the background.
    const std::string started =
        Bash("cd / && export HOME=" + ShellQuote(home.path()) + " LSAN_OPTIONS=print_suppressions=0:suppressions=" +
             ShellQuote(suppressions) + "; " + ShellQuote(game / "glr_installer") +
             " >/dev/null 2>&1 & pid=$!; "
             "id=$(timeout 20 xdotool search --sync --onlyvisible --name 'Gloamreach installer v' | head -n 1); "
             "[ -n \"$id\" ] || { kill $pid; echo none; exit; }; "
             "for i in $(seq 1 300); do grep -qs 'Starting installation: download' " +
             logs +
             " && break; "
             "xdotool mousemove --window $id 975 525 click 1 2>/dev/null; sleep 0.2; done; "
             "echo $pid $id");
    ASSERT_NE(started.find(' '), std::string::npos) << started << Log();
    const std::string pid = started.substr(0, started.find(' '));
    ASSERT_NE(Log().find("Starting installation: download"), std::string::npos) << Log();

    server.Official().Stop();
    for (int i = 0; i < OfficialServer::MIRROR_COUNT; i++) server.Mirror(i).Stop();

    // The error box comes up; Return closes it, then the window's Escape ends the installer.
    const std::string ended = Bash(
        "box=$(timeout 60 xdotool search --sync --onlyvisible --name '^Gloamreach installer$' | head -n 1); "
        "[ -n \"$box\" ] || { kill " +
        pid +
        "; echo nobox; exit; }; "
        "xdotool windowfocus --sync $box key Return; sleep 0.5; "
        "id=$(xdotool search --onlyvisible --name 'Gloamreach installer v' | head -n 1); "
        "xdotool windowfocus --sync $id key Escape; "
        "for i in $(seq 1 100); do kill -0 " +
        pid + " 2>/dev/null || break; sleep 0.1; done; kill -0 " + pid + " 2>/dev/null && echo running || echo ended");
    EXPECT_NE(ended.find("ended"), std::string::npos) << ended;

    const std::string log = Log();
    const size_t told = log.find("Told the player: ");
    ASSERT_NE(told, std::string::npos) << log;
    const std::string line = log.substr(told, log.find('\n', told) - told);
    const bool lost = line.find("The connection to the server was lost during the download. / ") != std::string::npos;
    const bool unreachable = line.find("The game's server could not be reached. / ") != std::string::npos;
    EXPECT_TRUE(lost || unreachable) << line;
    EXPECT_NE(line.find(" already downloaded are kept. / Check the internet connection, then press START again"),
              std::string::npos)
        << line;
    // The library's own words stay in the log, before what the player was told.
    EXPECT_NE(log.rfind("Showing error message: ", told), std::string::npos) << log;
}

}  // namespace
