#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/GameFixtures.h"
#include "support/HttpServers.h"
#include "support/OfficialServer.h"
#include "support/TestSupport.h"
#include "support/Xvfb.h"

using testing_support::ExpectedGameContents;
using testing_support::FindPublishedVersion;
using testing_support::HttpRequestRecord;
using testing_support::ListFilesBelow;
using testing_support::ListGameContents;
using testing_support::OfficialServer;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::RunningSetup;
using testing_support::ScopedTempDir;
using testing_support::ServerSetup;
using testing_support::SetupName;
using testing_support::ShellQuote;
using testing_support::TestArchivesWithUnzip;

namespace fs = std::filesystem;

namespace {

// The installer dropped into a fresh game directory and started there with --unattended, on the
// private display, against the loopback official server it was built to trust.
class UnattendedLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::EnsureXvfbDisplay();
        fs::copy_file(GLR_LOOPBACK_INSTALLER_PATH, game / "glr_installer");
    }

    // Started from another directory: the installer works in its own. `environment` goes first.
    int Run(const std::string& args, const std::string& environment = "") {
        std::string suppressions = std::string(TESTS_SOURCE_DIR) + "/support/lsan.supp";
        std::string command = "cd / && " + environment + " HOME=" + ShellQuote(_home.path()) +
                              " LSAN_OPTIONS=print_suppressions=0:suppressions=" + ShellQuote(suppressions) +
                              " timeout 240 " + (headless ? "env -u DISPLAY " : "") +
                              ShellQuote(game / "glr_installer") + " --unattended " + args + " >" +
                              ShellQuote(_output / "stdout.txt") +
                              (headless ? " 2>" + ShellQuote(_output / "stderr.txt") : std::string(" 2>&1"));
        int exitCode = -1;
        RunCommand(command, &exitCode);
        return exitCode;
    }
    // Started without --unattended; a person clicks "Get custom version", then keeps clicking the
    // place of Next, Next, START and Close (one spot on every page) until the installer ends. A
    // button only reacts while it is active, so the clicks advance the wizard one page at a time.
    int ClickThrough() {
        std::string suppressions = std::string(TESTS_SOURCE_DIR) + "/support/lsan.supp";
        std::string exe = ShellQuote(game / "glr_installer");
        std::string script =
            "cd / && export HOME=" + ShellQuote(_home.path()) +
            " LSAN_OPTIONS=print_suppressions=0:suppressions=" + ShellQuote(suppressions) + "; " + exe + " >" +
            ShellQuote(_output / "stdout.txt") +
            " 2>&1 & pid=$!; "
            "id=$(timeout 20 xdotool search --sync --onlyvisible --name 'Gloamreach installer v' | head -n 1); "
            "[ -n \"$id\" ] || { kill $pid; wait $pid; echo 100; exit; }; "
            "xdotool mousemove --window $id 405 255 click 1; "
            "for i in $(seq 1 900); do kill -0 $pid 2>/dev/null || break; "
            "xdotool mousemove --window $id 975 525 click 1 2>/dev/null; sleep 0.2; done; "
            "kill $pid 2>/dev/null; wait $pid; echo $?";
        return std::stoi(RunCommand("bash -c " + ShellQuote(script)));
    }
    std::string Stdout() const { return ReadFile(_output / "stdout.txt"); }
    // Only without a display; otherwise standard error is in Stdout().
    std::string Stderr() const { return ReadFile(_output / "stderr.txt"); }
    std::string Log() const {
        std::string text;
        for (const std::string& rel : ListFilesBelow(game.path()))
            if (rel.rfind("glr_installer_", 0) == 0 && rel.size() > 4 && rel.substr(rel.size() - 4) == ".log")
                text += ReadFile(game / rel);
        return text;
    }
    std::vector<std::string> Temporaries() const {
        std::vector<std::string> found;
        for (const std::string& rel : ListFilesBelow(game.path()))
            if (rel.find("__") != std::string::npos)
                found.push_back(rel);
        return found;
    }
    std::string Installed() const { return ListGameContents(game.path()); }
    static std::string Expected(const char* version) {
        return ExpectedGameContents(FindPublishedVersion(version).game);
    }
    // What each server (official, then the mirrors) has seen so far.
    std::vector<std::vector<HttpRequestRecord>> RequestsPerServer() {
        std::vector<std::vector<HttpRequestRecord>> all = {server.Official().Requests()};
        for (int i = 0; i < OfficialServer::MIRROR_COUNT; i++) all.push_back(server.Mirror(i).Requests());
        return all;
    }

    OfficialServer server{OfficialServer::ForLoopbackInstaller()};
    ScopedTempDir game;
    bool headless = false;  // run with DISPLAY unset: no window at all

private:
    ScopedTempDir _home;
    ScopedTempDir _output;
};

TEST_F(UnattendedLoopback, FreshInstallThenNothingChangedThenAnotherVersion) {
    ASSERT_EQ(Run(""), 0) << Stdout();
    EXPECT_EQ(Installed(), Expected("1.1"));
    EXPECT_EQ(TestArchivesWithUnzip(game.path()), "");
    EXPECT_TRUE(Temporaries().empty());
    EXPECT_TRUE(fs::exists(game / "gloamreach.x64"));
    std::string log = Log();
    for (const char* step : {"Running in unattended mode", "PROGRESS", "Closing installer after successful install"})
        EXPECT_NE(log.find(step), std::string::npos) << step;
    EXPECT_EQ(log.find("Showing error message"), std::string::npos) << log;

    // Nothing changed: only the configuration and the manifests' first bytes are fetched.
    std::vector<std::vector<HttpRequestRecord>> before = RequestsPerServer();
    ASSERT_EQ(Run(""), 0) << Stdout();
    std::vector<std::vector<HttpRequestRecord>> after = RequestsPerServer();
    size_t fetched = 0;
    for (size_t s = 0; s < after.size(); s++) {
        for (size_t i = before[s].size(); i < after[s].size(); i++, fetched++) {
            const HttpRequestRecord& r = after[s][i];
            SCOPED_TRACE(r.path + " " + r.range);
            bool config = r.path.find("glr_installer.ini") != std::string::npos;
            EXPECT_TRUE(config || (r.path.find(".iniz") != std::string::npos && r.range != "-"));
        }
    }
    EXPECT_GT(fetched, 1u);
    EXPECT_EQ(Installed(), Expected("1.1"));

    ASSERT_EQ(Run("--version 1.2-beta"), 0) << Stdout();
    EXPECT_EQ(Installed(), Expected("1.2-beta"));
    EXPECT_TRUE(Temporaries().empty());
}

TEST_F(UnattendedLoopback, VersionThatIsNoSingleVersionOfTheTree) {
    struct Case {
        const char* args;
        const char* message;
    };
    const Case cases[] = {
        {"--version 9.99", "Showing error message: Specified version 9.99 not found"},
        // A folder's label selects the folder: nothing evaluable.
        {"--version beta", "Showing error message: Select one version of the game to install."},
    };
    for (bool withoutDisplay : {false, true}) {
        headless = withoutDisplay;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.args) + (headless ? " without display" : ""));
            EXPECT_EQ(Run(c.args), 3) << Stdout();
            EXPECT_NE(Log().find(c.message), std::string::npos) << Log();
            EXPECT_EQ(Installed(), "");
            if (headless) {
                std::string message = std::string(c.message).substr(strlen("Showing error message: "));
                EXPECT_EQ(Stderr(), "Error: " + message + "\n");
            }
        }
    }
}

// A mistyped option never installs the default version instead of the one meant.
TEST_F(UnattendedLoopback, MistypedOptionInstallsNothing) {
    for (bool withoutDisplay : {false, true}) {
        headless = withoutDisplay;
        for (const char* args : {"--verison 1.0", "--version=1.0", "--version", "--version 1.0 --mirorr north"}) {
            SCOPED_TRACE(std::string(args) + (headless ? " without display" : ""));
            EXPECT_EQ(Run(args), 3) << Stdout();
            std::string usage = headless ? Stderr() : Stdout();
            EXPECT_NE(usage.find("List of command line parameters:"), std::string::npos) << usage;
            EXPECT_EQ(ListFilesBelow(game.path()), std::vector<std::string>{"glr_installer"});
            EXPECT_TRUE(server.Official().Requests().empty());
        }
    }
    headless = true;
    // Spelled right, the version named is installed.
    ASSERT_EQ(Run("--version 1.0"), 0) << Stdout();
    EXPECT_EQ(Installed(), Expected("1.0"));
}

TEST_F(UnattendedLoopback, FailingDownloadEndsWithThreeAndCleansUp) {
    std::string rel = "1.1/" + FindPublishedVersion("1.1").game[0].rel;
    fs::remove(server.OfficialDir() + "/versions/" + rel);
    for (int i = 0; i < OfficialServer::MIRROR_COUNT; i++) server.CorruptOnMirror(i, rel);
    EXPECT_EQ(Run(""), 3) << Stdout();
    EXPECT_NE(Log().find("Showing error message: "), std::string::npos);
    EXPECT_TRUE(Temporaries().empty()) << Temporaries()[0];
}

// Without a display the same steps run with no window: progress and the result on standard
// output, errors on standard error, the debug lines in the log only unless -v asks for them.
TEST_F(UnattendedLoopback, WithoutADisplayInstallsThenUpdates) {
    headless = true;
    ASSERT_EQ(Run(""), 0) << Stdout() << Stderr();
    EXPECT_EQ(Installed(), Expected("1.1"));
    EXPECT_TRUE(Temporaries().empty());
    std::string out = Stdout();
    EXPECT_NE(out.find("Installed Gloamreach 1.1 into "), std::string::npos) << out;
    EXPECT_EQ(out.rfind("Downloading the configuration: ", 0), 0u) << out;
    for (const char* debug : {"[curl-cmd]", "Running in unattended mode", "PROGRESS"})
        EXPECT_EQ(out.find(debug), std::string::npos) << debug;
    EXPECT_EQ(Stderr(), "");
    std::string log = Log();
    for (const char* step : {"Running in unattended mode", "PROGRESS", "Closing installer after successful install"})
        EXPECT_NE(log.find(step), std::string::npos) << step;

    ASSERT_EQ(Run("-v --version 1.2-beta"), 0) << Stdout() << Stderr();
    EXPECT_EQ(Installed(), Expected("1.2-beta"));
    EXPECT_NE(Stdout().find("Running in unattended mode"), std::string::npos) << Stdout();
    EXPECT_NE(Stdout().find("Installed Gloamreach 1.2-beta into "), std::string::npos) << Stdout();
}

TEST_F(UnattendedLoopback, WithoutADisplayAFailureEndsWithThreeOnStandardError) {
    headless = true;
    std::string rel = "1.1/" + FindPublishedVersion("1.1").game[0].rel;
    fs::remove(server.OfficialDir() + "/versions/" + rel);
    for (int i = 0; i < OfficialServer::MIRROR_COUNT; i++) server.CorruptOnMirror(i, rel);
    EXPECT_EQ(Run(""), 3) << Stdout();
    // In the player's words first, the library's text after them.
    EXPECT_EQ(Stderr().rfind("Error: A file of this version is missing on the server.\n", 0), 0u) << Stderr();
    // The mirrors were tried after the official server, so the details name every source.
    const size_t details = Stderr().find("\nDetails: ");
    ASSERT_NE(details, std::string::npos) << Stderr();
    EXPECT_NE(Stderr().find("Source http://127.0.0.1:", details), std::string::npos) << Stderr();
    EXPECT_NE(Log().find("Showing error message: "), std::string::npos);
    EXPECT_EQ(Stdout().find("Installed Gloamreach"), std::string::npos);
    EXPECT_TRUE(Temporaries().empty());

    // A display that cannot be opened counts as none.
    headless = false;
    EXPECT_EQ(Run("--version 9.99", "DISPLAY=:987"), 3) << Stdout();
    EXPECT_NE(Stdout().find("Error: Specified version 9.99 not found"), std::string::npos) << Stdout();
}

TEST_F(UnattendedLoopback, SkippedConfigDownloadNeedsACachedConfiguration) {
    EXPECT_EQ(Run("--skip-config-download"), 3) << Stdout();
    EXPECT_NE(Log().find("Showing error message: "), std::string::npos);

    // With the file cached by an earlier run it works offline from the server's configuration.
    ASSERT_EQ(Run(""), 0) << Stdout();
    server.PublishConfig("this is no configuration\n");
    EXPECT_EQ(Run("--skip-config-download"), 0) << Stdout();
}

// The Advanced settings as flags: one range per request, from the preferred mirror only.
TEST_F(UnattendedLoopback, AdvancedSettingsAsFlags) {
    ASSERT_EQ(Run("--no-multipart --force-scan --bitwise --skip-self-update --mirror " + server.MirrorName(1)), 0)
        << Stdout();
    EXPECT_EQ(Installed(), Expected("1.1"));
    std::vector<std::vector<HttpRequestRecord>> requests = RequestsPerServer();
    size_t archives = 0;
    for (size_t s = 0; s < requests.size(); s++) {
        for (const HttpRequestRecord& r : requests[s]) {
            const bool archive = r.path.find(".pk4") != std::string::npos || r.path.find(".zip") != std::string::npos;
            if (!archive || r.path.find("/versions/") == std::string::npos)
                continue;
            SCOPED_TRACE(r.path + " " + r.range);
            EXPECT_EQ(s, 2u);  // the official server is 0, mirror 1 is 2
            EXPECT_EQ(r.range.find(','), std::string::npos);
            archives++;
        }
    }
    EXPECT_GT(archives, 1u);

    EXPECT_EQ(Run("--mirror nosuch"), 3) << Stdout();
    EXPECT_NE(Log().find("Showing error message: Specified mirror nosuch not found"), std::string::npos);
}

// The preferred mirror is a real server that caps its parts, refuses multi-range requests or
// ignores Range altogether: the installer finds out and installs with default settings.
TEST_F(UnattendedLoopback, InstallsFromServersThatMishandleRanges) {
    const std::string beta = server.MirrorName(1);
    for (ServerSetup setup : {ServerSetup::Lighttpd, ServerSetup::VarnishOverNginx, ServerSetup::PythonHttpServer}) {
        SCOPED_TRACE(SetupName(setup));
        RunningSetup mirror(setup, server.OfficialDir());
        std::string config = server.ConfigText();
        const std::string replaced = server.MirrorUrl(1);
        for (size_t at = config.find(replaced); at != std::string::npos; at = config.find(replaced, at + 1))
            config.replace(at, replaced.size(), mirror.Url());
        server.PublishConfig(config);
        for (const std::string& rel : ListFilesBelow(game.path()))
            if (rel != "glr_installer")
                fs::remove(game / rel);
        // 1.1 from nginx first: the update to 1.2-beta then needs scattered ranges of the archives.
        ASSERT_EQ(Run("--mirror " + server.MirrorName(0) + " --version 1.1"), 0) << Stdout();
        ASSERT_EQ(Run("--mirror " + beta + " --version 1.2-beta"), 0) << Stdout();
        EXPECT_EQ(Installed(), Expected("1.2-beta"));
        EXPECT_TRUE(Temporaries().empty());
    }
}

using WizardClickThroughLoopback = UnattendedLoopback;

TEST_F(WizardClickThroughLoopback, NextNextStartClose) {
    // The published installer is this very build: no self-update.
    server.PublishInstaller("glr_installer", ReadFile(game / "glr_installer"));
    EXPECT_EQ(ClickThrough(), 0) << Stdout();
    EXPECT_EQ(Installed(), Expected("1.1"));
    std::string log = Log();
    EXPECT_NE(log.find("Closing installer after successful install"), std::string::npos) << log;
    EXPECT_EQ(log.find("Running in unattended mode"), std::string::npos);
}

// Too little free space for the chosen version is a question for the player: unattended, nobody
// may answer it. What is too little follows the version: the small game fits where a big one
// does not.
TEST_F(UnattendedLoopback, LowSpaceForTheChosenVersionEndsWithTwo) {
    const uint64_t MB = 1 << 20;
    std::string preload =
        "LD_PRELOAD=" + ShellQuote(SMALL_DISK_PRELOAD) +
        " ASAN_OPTIONS=verify_asan_link_order=0 GLR_TEST_REPORTED_FREE_BYTES=" + std::to_string(150 * MB);
    ASSERT_EQ(Run("", preload), 0) << Stdout();
    EXPECT_EQ(Installed(), Expected("1.1"));
    EXPECT_EQ(Stdout().find("Showing warning message"), std::string::npos) << Stdout();

    // One archive of 80 MB that does not compress: with its download it needs more than 150 MB.
    const testing_support::GameVersion big = testing_support::ManyArchivesGame("big", 1, 8, 10 * MB);
    server.PublishVersion("1.1", big);
    auto clean = [&] {
        for (const std::string& rel : ListFilesBelow(game.path()))
            if (rel != "glr_installer")
                fs::remove(game / rel);
    };
    for (bool withoutDisplay : {false, true}) {
        headless = withoutDisplay;
        SCOPED_TRACE(headless ? "without display" : "with display");
        clean();
        const size_t requests = server.Official().Requests().size();
        EXPECT_EQ(Run("", preload), 2) << Stdout();
        const std::string shown = headless ? Stderr() : Stdout();
        const std::string warning =
            "Only 0.15 GB of free space is available in installation directory.\n"
            "This version needs about 0.18 GB while it is installed";
        EXPECT_NE(shown.find(headless ? "Stopped: " + warning : "Showing warning message: " + warning),
                  std::string::npos)
            << shown;
        // Asked after the plan, before any archive was fetched.
        for (size_t i = requests; i < server.Official().Requests().size(); i++)
            EXPECT_EQ(server.Official().Requests()[i].path.find(".pk4"), std::string::npos);
        EXPECT_EQ(Installed(), "");

        // Asked to, the run goes on past the warning.
        ASSERT_EQ(Run("--ignore-space-warning", preload), 0) << Stdout();
        EXPECT_EQ(Installed(), ExpectedGameContents(big));
        if (headless) {
            EXPECT_EQ(Stderr().rfind("Warning: " + warning, 0), 0u) << Stderr();
        }
    }
}

}  // namespace
