// gtest first: X11 headers define None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Text_Display.H>
#include <FL/Fl_Tree.H>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "actions/Actions.h"
#include "actions/FailureKind.h"
#include "ferry/base/StopSignals.h"
#include "gui/GuiStopSignals.h"
#include "gui/ProgressIndicatorGui.h"
#include "installer/GuiPagesFixture.h"
#include "support/GameFixtures.h"
#include "support/HostileUpdateServer.h"
#include "support/OfficialServer.h"
#include "support/ResumeChecks.h"

using testing_support::ExpectedGameContents;
using testing_support::FindPublishedVersion;
using testing_support::HostileRole;
using testing_support::HostileUpdateServer;
using testing_support::HttpRequestRecord;
using testing_support::ListFilesBelow;
using testing_support::ListGameContents;
using testing_support::OfficialServer;
using testing_support::ScopedTempDir;

namespace {

// The wizard against a loopback official server, driven through its handlers; the player's home
// is a fresh directory so that shortcuts land there.
class GuiInstallFlow : public GuiPagesTest {
protected:
    void SetUp() override {
        GuiPagesTest::SetUp();
        const char* home = getenv("HOME");
        _previousHome = home ? home : "";
        setenv("HOME", _home.path().c_str(), 1);
        // The menu entry follows XDG_DATA_HOME: without it, it stays in the fresh home too.
        const char* dataHome = getenv("XDG_DATA_HOME");
        _previousDataHome = dataHome ? dataHome : "";
        unsetenv("XDG_DATA_HOME");
        std::filesystem::create_directories(_home.path() + "/Desktop");
    }
    void TearDown() override {
        setenv("HOME", _previousHome.c_str(), 1);
        if (!_previousDataHome.empty())
            setenv("XDG_DATA_HOME", _previousDataHome.c_str(), 1);
        GuiPagesTest::TearDown();
    }

    // The test executable is no published installer: self-update stays off.
    void PressSettingsNext(bool customVersion) {
        // This box decides where Next leads: to the Version page when set, straight to the Confirm
        // page with version 1.1 when not.
        g_Settings_CheckCustomVersion->value(customVersion);
        g_Settings_CheckAdvancedSettings->value(1);
        // In FLTK, value() changes a button without running its callback, so the handler is called
        // by hand as a click would do.
        g_Settings_CheckAdvancedSettings->do_callback();
        g_Settings_CheckSkipSelfUpdate->value(1);
        g_Settings_ButtonNext->do_callback();
    }
    std::vector<std::string> Temporaries() const {
        std::vector<std::string> found;
        // A name counts as temporary when "__" occurs anywhere in its path below the install
        // directory.
        for (const std::string& rel : ListFilesBelow(cwd))
            if (rel.find("__") != std::string::npos)
                found.push_back(rel);
        return found;
    }
    // Lists the installed contents in the same text form as Expected(), so that one string
    // comparison covers the whole game.
    std::string Installed() const { return ListGameContents(cwd); }
    static std::string Expected(const char* version) {
        return ExpectedGameContents(FindPublishedVersion(version).game);
    }

    // Servers whose mirror "alpha", the first choice for archives, holds every archive answer once
    // about half of version 1.1's archive bytes went out: a download that is surely still under
    // way when the test stops it. Each held answer sends one body byte first, so that the download
    // goes on reporting progress and the wizard goes on handling events (a transfer without any
    // body byte yet reports none). This process's installer trusts them while they live.
    std::unique_ptr<HostileUpdateServer> HoldingHalfway() const {
        uint64_t bytes = 0;
        const std::string dir = server.OfficialDir() + "/versions/1.1";
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
            if (entry.is_regular_file() && entry.path().extension() == ".pk4")
                bytes += entry.file_size();
        return std::make_unique<HostileUpdateServer>(HostileRole::Mirror,
                                                     "holdbyteafter-" + std::to_string(bytes / 2) + "@.pk4", true);
    }

    OfficialServer server;

private:
    ScopedTempDir _home;
    std::string _previousHome;
    std::string _previousDataHome;
};

// Walks the tree from the top, each folder directly followed by what it holds, root included.
// "1.x" is therefore followed by "1.1" and "1.0" before "beta" comes.
std::vector<std::string> TreeLabels() {
    std::vector<std::string> labels;
    for (Fl_Tree_Item* item = g_Version_TreeVersions->first(); item; item = g_Version_TreeVersions->next(item))
        labels.push_back(item->label());
    return labels;
}

TEST_F(GuiInstallFlow, SettingsNextFillsTheVersionPage) {
    PressSettingsNext(true);
    // A fatal check, since the widgets below mean nothing if the wizard stopped on another page.
    ASSERT_EQ(g_Wizard->value(), g_PageVersion);
    EXPECT_TRUE(ShownDialogs().empty());
    EXPECT_EQ(TreeLabels(), (std::vector<std::string>{"ROOT", "release", "1.x", "1.1", "1.0", "beta", "1.2-beta"}));
    Fl_Tree_Item* selected = g_Version_TreeVersions->first_selected_item();
    ASSERT_NE(selected, nullptr);
    EXPECT_STREQ(selected->label(), "1.1");
    // The first and last selected items being the same one means that exactly one is selected: the
    // newest release, not the newer beta.
    EXPECT_EQ(selected, g_Version_TreeVersions->last_selected_item());
    ASSERT_EQ(g_Version_ChoiceMirror->size(), 3 + 1);  // the entries and the menu's end marker
    EXPECT_STREQ(g_Version_ChoiceMirror->text(0), "[auto]");
    EXPECT_EQ(g_Version_ChoiceMirror->value(), 0);
    EXPECT_STREQ(g_Version_OutputLastInstalledVersion->value(), "");
    // Next can be clicked although nothing has been evaluated; the visible refresh button and the
    // inactive size field below are the signs of that state.
    EXPECT_TRUE(g_Version_ButtonNext->active());
    EXPECT_TRUE(g_Version_ButtonRefreshInfo->visible());
    EXPECT_FALSE(g_Version_OutputFinalSize->active());
    EXPECT_FALSE(g_Settings_ProgressScanning->visible());
    // The settings stage already writes the configuration, long before an install is started.
    EXPECT_TRUE(std::filesystem::exists(cwd + "/glr_installer.ini"));
}

// One click on Next evaluates the selection first and moves on when that succeeds.
TEST_F(GuiInstallFlow, VersionNextEvaluatesAnUnevaluatedSelection) {
    PressSettingsNext(true);
    ASSERT_EQ(g_Wizard->value(), g_PageVersion);
    g_Version_ButtonNext->do_callback();
    ASSERT_EQ(g_Wizard->value(), g_PageConfirm);
    EXPECT_TRUE(ShownDialogs().empty());
    // Holds the version that the plan was made for; while it is empty, nothing has been evaluated.
    EXPECT_EQ(g_state->refreshedVersion, "1.1");
    EXPECT_STREQ(g_Confirm_OutputVersionToInstall->value(), "1.1");
    EXPECT_EQ(std::string(g_Confirm_OutputInstallDirectory->value()), cwd);
    // Only the form is checked, because the amounts depend on the published test files. The
    // current size is the exception: with nothing installed it has to be "0 MB".
    std::regex size(R"(\d+ MB)");
    for (Fl_Output* output : {g_Confirm_OutputCurrentSize, g_Confirm_OutputFinalSize, g_Confirm_OutputAddedSize,
                              g_Confirm_OutputRemovedSize, g_Confirm_OutputDownloadSize})
        EXPECT_TRUE(std::regex_match(std::string(output->value()), size)) << output->value();
    EXPECT_STREQ(g_Confirm_OutputCurrentSize->value(), "0 MB");
    EXPECT_STREQ(g_Confirm_OutputFinalSize->value(), g_Version_OutputFinalSize->value());
    // Once the selection is evaluated the refresh button disappears and the size field becomes
    // active, the reverse of the page's first state.
    EXPECT_FALSE(g_Version_ButtonRefreshInfo->visible());
    EXPECT_TRUE(g_Version_OutputFinalSize->active());
    EXPECT_FALSE(g_Version_ProgressDownloadManifests->visible());

    // Back goes to the Version page, which kept its evaluation.
    g_Confirm_ButtonBack->do_callback();
    EXPECT_EQ(g_Wizard->value(), g_PageVersion);
}

TEST_F(GuiInstallFlow, UntrustedCustomUrlAsksFirstAndStopLeavesAllAsItWas) {
    PressSettingsNext(true);
    ASSERT_EQ(g_Wizard->value(), g_PageVersion);
    Enter(g_Version_InputCustomManifestUrl, "http://localhost:1/custom.iniz");
    EXPECT_TRUE(g_Version_TextCustomManifestMessage->visible());
    // Queued before the click, because the handler does not return until the question is answered.
    AnswerNextDialog(DialogAnswer::Escape);  // the default here is Continue; Escape stops
    g_Version_ButtonRefreshInfo->do_callback();
    ASSERT_EQ(ShownDialogs().size(), 1u);
    EXPECT_NE(ShownDialogs()[0].text.find("does NOT belong to Gloamreach main server"), std::string::npos);
    EXPECT_TRUE(g_Version_ButtonRefreshInfo->visible());
    // A declined question leaves no evaluated version behind, so the refresh button above stays
    // visible too.
    EXPECT_TRUE(g_state->refreshedVersion.empty());

    // Continuing tries the URL; its failure is shown and nothing counts as evaluated.
    AnswerNextDialog(DialogAnswer::Button, "Continue");
    // The queue is used in order: "Continue" goes to the question, and this Return closes the
    // error message that follows.
    AnswerNextDialog(DialogAnswer::Return);
    g_Version_ButtonRefreshInfo->do_callback();
    // The record was not reset in between: one question from the declined try, then a question and
    // an error from this one.
    ASSERT_EQ(ShownDialogs().size(), 3u);
    // Only the start is compared, because the rest is the reason the connection failed.
    EXPECT_EQ(ShownDialogs()[2].text.rfind("ERROR: ", 0), 0u) << ShownDialogs()[2].text;
    EXPECT_TRUE(g_Version_ButtonRefreshInfo->visible());
    EXPECT_FALSE(g_Version_ProgressDownloadManifests->visible());
    EXPECT_TRUE(g_Version_ButtonNext->active());
}

// Nothing evaluable is selected: Next says so instead of confirming an old plan.
TEST_F(GuiInstallFlow, VersionNextWithAFolderSelected) {
    PressSettingsNext(true);
    g_Version_ButtonNext->do_callback();  // an evaluated plan exists from here on
    g_Confirm_ButtonBack->do_callback();
    ASSERT_EQ(g_Wizard->value(), g_PageVersion);
    // The null item stands for the whole tree, and the 1 asks for the tree's callback, so the page
    // learns of the change as it would from a click.
    g_Version_TreeVersions->deselect_all(nullptr, 1);
    g_Version_TreeVersions->select("release", 1);
    AnswerNextDialog(DialogAnswer::Return);
    g_Version_ButtonNext->do_callback();
    ASSERT_EQ(ShownDialogs().size(), 1u);
    EXPECT_EQ(ShownDialogs()[0].text, "ERROR: Select one version of the game to install.");
    // The plan for 1.1 from the first click still exists, so reaching the Confirm page here would
    // mean that it was used for a folder.
    EXPECT_EQ(g_Wizard->value(), g_PageVersion);
}

TEST_F(GuiInstallFlow, SettingsStageFailureStaysOnThePage) {
    server.PublishConfig("this is no configuration\n");
    AnswerNextDialog(DialogAnswer::Return);
    PressSettingsNext(false);
    ASSERT_EQ(ShownDialogs().size(), 1u);
    EXPECT_EQ(ShownDialogs()[0].text.rfind("ERROR: ", 0), 0u);
    EXPECT_EQ(g_Wizard->value(), g_PageSettings);
    EXPECT_FALSE(g_Settings_ProgressScanning->visible());
    EXPECT_STREQ(g_Settings_ProgressScanning->label(), "failed");
    EXPECT_TRUE(g_Settings_ButtonNext->active());
    EXPECT_TRUE(g_Settings_CheckForceScan->active());
    EXPECT_FALSE(GuiDeactivateGuard::IsAnyActive());
}

// While the download runs: the window refuses to close and only Cancel can be clicked.
struct DownloadObservation {
    bool seen = false;
    bool windowStayed = false;
    std::vector<std::string> activeControls;
};
DownloadObservation g_observed;
// The mirror of the tests that stop a download; its hold keeps the download under way until then.
testing_support::FaultServer* g_holdingMirror = nullptr;

void CancelOnceDownloading(void*) {
    if (!g_Install_ProgressDownload->visible() || !GuiDeactivateGuard::IsAnyActive() || !g_holdingMirror->Holding()) {
        Fl::repeat_timeout(0.001, CancelOnceDownloading);
        return;
    }
    g_observed.seen = true;
    g_Window->do_callback();
    g_observed.windowStayed = g_Window->shown() != 0;
    for (int i = 0; i < g_PageInstall->children(); i++) {
        Fl_Widget* child = g_PageInstall->child(i);
        if (child->active() && dynamic_cast<Fl_Button*>(child) && child->visible())
            g_observed.activeControls.push_back(child->label());
    }
    g_Install_ButtonCancel->do_callback();
}

void CloseOnceDownloading(void*) {
    if (!g_Install_ProgressDownload->visible() || !GuiDeactivateGuard::IsAnyActive() || !g_holdingMirror->Holding()) {
        Fl::repeat_timeout(0.001, CloseOnceDownloading);
        return;
    }
    AnswerNextDialog(DialogAnswer::Return);
    Fl::e_number = FL_RELEASE;  // the window manager's close button, not Escape
    g_Window->do_callback();
}

// The close button during the download: one question, then a clean stop, then the window closes.
TEST_F(GuiInstallFlow, CloseDuringDownloadStopsCleanlyThenCloses) {
    const std::unique_ptr<HostileUpdateServer> servers = HoldingHalfway();
    g_holdingMirror = &servers->Faults();
    PressSettingsNext(false);
    ASSERT_EQ(g_Wizard->value(), g_PageConfirm);
    Fl::add_timeout(0.0, CloseOnceDownloading);
    g_Confirm_ButtonStart->do_callback();
    Fl::remove_timeout(CloseOnceDownloading);
    ASSERT_EQ(ShownDialogs().size(), 1u);
    EXPECT_EQ(ShownDialogs()[0].text, "Stop the installation? What was downloaded is kept.");
    EXPECT_FALSE(g_Window->shown());
    EXPECT_TRUE(Temporaries().empty()) << Temporaries()[0];
    EXPECT_FALSE(GuiDeactivateGuard::IsAnyActive());
    EXPECT_NE(Installed(), Expected("1.1"));
}

// SIGTERM, SIGHUP or SIGINT during the download: what Cancel confirmed by the close button does,
// without the question; the window closes once the download stopped, keeping what was verified.
void SignalOnceDownloading(void* signal) {
    if (!g_Install_ProgressDownload->visible() || !GuiDeactivateGuard::IsAnyActive() || !g_holdingMirror->Holding()) {
        Fl::repeat_timeout(0.001, SignalOnceDownloading, signal);
        return;
    }
    raise(int(reinterpret_cast<intptr_t>(signal)));
}

TEST_F(GuiInstallFlow, AStopSignalActsAsAConfirmedCancelThenCloses) {
    const std::unique_ptr<HostileUpdateServer> servers = HoldingHalfway();
    g_holdingMirror = &servers->Faults();
    PressSettingsNext(false);
    ASSERT_EQ(g_Wizard->value(), g_PageConfirm);
    for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        Ferry::StopSignals signals;
        WatchStopSignalsInWindow();
        g_Window->show();
        Fl::add_timeout(0.0, SignalOnceDownloading, reinterpret_cast<void*>(intptr_t(signal)));
        g_Confirm_ButtonStart->do_callback();
        Fl::remove_timeout(SignalOnceDownloading);
        EXPECT_EQ(Ferry::StopSignals::Received(), signal);
        EXPECT_TRUE(ShownDialogs().empty());
        EXPECT_FALSE(g_Window->shown());
        EXPECT_EQ(g_Wizard->value(), g_PageConfirm);
        EXPECT_STREQ(g_Install_ProgressDownload->label(), "stopped");
        EXPECT_TRUE(Temporaries().empty()) << Temporaries()[0];
        EXPECT_FALSE(GuiDeactivateGuard::IsAnyActive());
        EXPECT_FALSE(testing_support::KeptDownloadHashes(cwd).empty());
        EXPECT_NE(Installed(), Expected("1.1"));
    }
    // With nothing under way, a signal closes the window at once.
    Ferry::StopSignals signals;
    WatchStopSignalsInWindow();
    g_Window->show();
    raise(SIGTERM);
    for (int i = 0; i < 100 && g_Window->shown(); i++) Fl::wait(0.01);
    EXPECT_FALSE(g_Window->shown());
    EXPECT_TRUE(ShownDialogs().empty());
}

TEST_F(GuiInstallFlow, CancelDuringDownloadThenStartAgain) {
    const std::unique_ptr<HostileUpdateServer> servers = HoldingHalfway();
    g_holdingMirror = &servers->Faults();
    PressSettingsNext(false);
    ASSERT_EQ(g_Wizard->value(), g_PageConfirm);
    std::string finalSize = g_Confirm_OutputFinalSize->value();

    g_observed = DownloadObservation();
    Fl::add_timeout(0.0, CancelOnceDownloading);
    AnswerNextDialog(DialogAnswer::Escape);  // the close request: go on
    AnswerNextDialog(DialogAnswer::Return);  // Cancel: stop
    g_Confirm_ButtonStart->do_callback();
    Fl::remove_timeout(CancelOnceDownloading);
    ASSERT_TRUE(g_observed.seen);
    EXPECT_TRUE(g_observed.windowStayed);
    EXPECT_EQ(g_observed.activeControls, std::vector<std::string>{"Cancel"});
    // Two questions and no error: the Confirm page says the install stopped and what it kept.
    ASSERT_EQ(ShownDialogs().size(), 2u);
    EXPECT_EQ(ShownDialogs()[1].text, "Stop the installation? What was downloaded is kept.");
    EXPECT_EQ(g_Wizard->value(), g_PageConfirm);
    EXPECT_STREQ(g_Install_ProgressDownload->label(), "stopped");
    // What was kept, and only what is left to fetch.
    ASSERT_GT(Actions::KeptDownloadBytes(), 0u);
    EXPECT_EQ(TextOf(g_Confirm_TextReadyToInstall),
              "The installation was stopped. " + Actions::FormatKeptBytes(Actions::KeptDownloadBytes()) +
                  " already downloaded are kept. \nClick START to go on from there. \n");
    EXPECT_EQ(g_Confirm_OutputDownloadSize->value(), FormatSizeMB(Actions::RemainingDownloadBytes()));
    EXPECT_TRUE(g_Window->shown());
    EXPECT_EQ(g_Confirm_OutputFinalSize->value(), finalSize);
    EXPECT_TRUE(Temporaries().empty()) << Temporaries()[0];
    EXPECT_FALSE(GuiDeactivateGuard::IsAnyActive());

    // The flag was cleared by the new indicators: the second run goes through.
    servers->Faults().Release();
    ResetDialogDriver();
    g_Confirm_ButtonStart->do_callback();
    EXPECT_TRUE(ShownDialogs().empty());
    ASSERT_EQ(g_Wizard->value(), g_PageInstall);
    EXPECT_TRUE(g_Install_ButtonClose->active());
    EXPECT_FALSE(g_Install_ButtonCancel->active());
    EXPECT_EQ(Installed(), Expected("1.1"));
    EXPECT_TRUE(Temporaries().empty());
}

// Cancel once some files are kept: the second START says so and fetches none of them again.
std::string g_keptRoot;
bool g_cancelledWithKept = false;
void CancelOnceSomethingIsKept(void*) {
    if (!GuiDeactivateGuard::IsAnyActive() || !g_holdingMirror->Holding() ||
        testing_support::KeptDownloadBytes(g_keptRoot) == 0) {
        Fl::repeat_timeout(0.001, CancelOnceSomethingIsKept);
        return;
    }
    g_cancelledWithKept = true;
    g_Install_ButtonCancel->do_callback();
}

TEST_F(GuiInstallFlow, CancelKeepsWhatWasVerifiedForTheNextStart) {
    const std::unique_ptr<HostileUpdateServer> servers = HoldingHalfway();
    g_holdingMirror = &servers->Faults();
    PressSettingsNext(false);
    ASSERT_EQ(g_Wizard->value(), g_PageConfirm);
    g_keptRoot = cwd;
    g_cancelledWithKept = false;
    Fl::add_timeout(0.0, CancelOnceSomethingIsKept);
    AnswerNextDialog(DialogAnswer::Return);
    g_Confirm_ButtonStart->do_callback();
    Fl::remove_timeout(CancelOnceSomethingIsKept);
    ASSERT_TRUE(g_cancelledWithKept);
    ASSERT_EQ(ShownDialogs().size(), 1u);
    EXPECT_EQ(ShownDialogs()[0].text, "Stop the installation? What was downloaded is kept.");
    const std::set<std::string> kept = testing_support::KeptDownloadHashes(cwd);
    ASSERT_FALSE(kept.empty());

    servers->Faults().Release();
    ResetDialogDriver();
    OfficialServer& sound = servers->Sound();
    const std::vector<size_t> before = sound.RequestCounts();
    const size_t mirrorBefore = servers->Faults().Requests().size();
    g_Confirm_ButtonStart->do_callback();
    EXPECT_TRUE(ShownDialogs().empty());
    EXPECT_EQ(Installed(), Expected("1.1"));
    const std::string text = TextOf(g_Install_TextInstalling);
    EXPECT_NE(text.find("Resuming: "), std::string::npos) << text;
    // The holding mirror's paths are the official ones behind its mode ("/holdbyteafter-N@.pk4").
    std::vector<HttpRequestRecord> asked = sound.RequestsSince(before);
    const std::vector<HttpRequestRecord> mirrorAsked = servers->Faults().Requests();
    for (size_t i = mirrorBefore; i < mirrorAsked.size(); i++) {
        HttpRequestRecord request = mirrorAsked[i];
        request.path = request.path.substr(request.path.find('/', 1));
        asked.push_back(request);
    }
    EXPECT_EQ(testing_support::Refetched(testing_support::FilesRequested(asked, sound.PublishedRecords()), kept),
              std::vector<std::string>());
    EXPECT_FALSE(std::filesystem::exists(cwd + "/.ferry/downloads"));
}

TEST_F(GuiInstallFlow, FinishedPageAndItsAdditionalActions) {
    PressSettingsNext(false);
    ASSERT_EQ(g_Wizard->value(), g_PageConfirm);
    g_Confirm_ButtonStart->do_callback();
    ASSERT_TRUE(ShownDialogs().empty());
    ASSERT_EQ(g_Wizard->value(), g_PageInstall);
    EXPECT_EQ(Installed(), Expected("1.1"));

    EXPECT_FALSE(g_Install_TextInstalling->visible());
    for (Fl_Widget* shown : {(Fl_Widget*)g_Install_TextFinishedInstall, (Fl_Widget*)g_Install_TextAdditional,
                             (Fl_Widget*)g_Install_ButtonRestoreCfg, (Fl_Widget*)g_Install_ButtonCreateShortcut,
                             (Fl_Widget*)g_Install_ProgressRepack, (Fl_Widget*)g_Install_ProgressFinalize,
                             (Fl_Widget*)g_Install_ButtonPlay})
        EXPECT_TRUE(shown->visible()) << (shown->label() ? shown->label() : "");
    EXPECT_TRUE(g_Install_ButtonPlay->active());
    EXPECT_STREQ(g_Install_ProgressDownload->label(), "done");
    // The amount stays; the speed and the time left are gone.
    EXPECT_EQ(
        std::regex_search(g_Install_OutputRemainDownload->label(), std::regex("^[0-9.]+ [kM]B of [0-9.]+ [kM]B$")),
        true)
        << g_Install_OutputRemainDownload->label();
    EXPECT_TRUE(g_Install_ButtonClose->active());
    EXPECT_FALSE(g_Install_ButtonCancel->active());
    EXPECT_FALSE(g_Install_ButtonRestoreCfg->active());  // no game config was set aside
    EXPECT_STREQ(g_Install_ButtonCreateShortcut->label(), "Create shortcut");
    EXPECT_TRUE(g_Install_ButtonCreateShortcut->active());

    g_Install_ButtonCreateShortcut->do_callback();
    EXPECT_TRUE(ShownDialogs().empty());
    EXPECT_STREQ(g_Install_ButtonCreateShortcut->label(), "Recreate shortcut");
    EXPECT_FALSE(g_Install_ButtonCreateShortcut->active());
    EXPECT_TRUE(std::filesystem::is_regular_file(std::string(getenv("HOME")) +
                                                 "/.local/share/applications/Gloamreach.desktop"));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::string(getenv("HOME")) + "/Desktop/Gloamreach.desktop"));
}

using GuiInstallFlowDeathTest = GuiInstallFlow;

TEST_F(GuiInstallFlowDeathTest, CloseAfterTheInstallEndsWithZero) {
    // The Close handler ends the process, so it runs in a forked child and the parent looks at the
    // exit code. No install runs first: do_callback() calls the handler whether or not the button
    // is active.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(g_Install_ButtonClose->do_callback(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
