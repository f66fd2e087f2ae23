// gtest first: X11 headers define None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>

#include <cstdlib>
#include <string>

#include "actions/Actions.h"
#include "installer/GuiPagesFixture.h"
#include "support/OfficialServer.h"

using testing_support::OfficialServer;

namespace {

// The wizard against loopback servers slow enough (per connection) that a download is surely
// under way when the test ends them.
class GuiServerGone : public GuiPagesTest {
protected:
    GuiServerGone() : server(Slow()) {}
    static OfficialServer::Options Slow() {
        OfficialServer::Options options;
        options.limitRate = 200000;
        return options;
    }
    void PressSettingsNext() {
        g_Settings_CheckCustomVersion->value(0);
        g_Settings_CheckAdvancedSettings->value(1);
        g_Settings_CheckAdvancedSettings->do_callback();
        g_Settings_CheckSkipSelfUpdate->value(1);
        g_Settings_ButtonNext->do_callback();
    }

    OfficialServer server;
};

OfficialServer* g_servers = nullptr;

// Every server goes away once some of the download has come.
void StopServersOnceDownloading(void*) {
    if (!g_Install_ProgressDownload->visible() || g_Install_ProgressDownload->value() < 2.0f) {
        Fl::repeat_timeout(0.001, StopServersOnceDownloading);
        return;
    }
    g_servers->Official().Stop();
    for (int i = 0; i < OfficialServer::MIRROR_COUNT; i++) g_servers->Mirror(i).Stop();
}

std::string ConfirmText() {
    char* raw = g_Confirm_TextReadyToInstall->buffer()->text();
    std::string text = raw;
    free(raw);
    return text;
}

TEST_F(GuiServerGone, ServerStoppedMidDownloadIsToldInThePlayersWords) {
    PressSettingsNext();
    ASSERT_EQ(g_Wizard->value(), g_PageConfirm);
    ASSERT_TRUE(ShownDialogs().empty());
    const uint64_t fullDownload = Actions::RemainingDownloadBytes();

    g_servers = &server;
    AnswerNextDialog(DialogAnswer::Return);
    Fl::add_timeout(0.0, StopServersOnceDownloading);
    g_Confirm_ButtonStart->do_callback();
    Fl::remove_timeout(StopServersOnceDownloading);

    ASSERT_EQ(ShownDialogs().size(), 1u);
    const ShownDialog& box = ShownDialogs()[0];
    SCOPED_TRACE(box.text);
    // What happened, what is kept, what to do; the library's text only behind Details.
    const bool lost = box.text.rfind("The connection to the server was lost during the download.\n", 0) == 0;
    const bool unreachable = box.text.rfind("The game's server could not be reached.\n", 0) == 0;
    EXPECT_TRUE(lost || unreachable);
    EXPECT_NE(box.text.find(" already downloaded are kept.\n"), std::string::npos);
    EXPECT_NE(box.text.find("Check the internet connection, then press START again"), std::string::npos);
    EXPECT_EQ(box.text.find("CURL"), std::string::npos);
    EXPECT_EQ(box.text.find("ERROR"), std::string::npos);
    EXPECT_TRUE(box.details);

    // Back on the Confirm page, which says what was kept and shows only what is left to fetch.
    EXPECT_EQ(g_Wizard->value(), g_PageConfirm);
    EXPECT_EQ(ConfirmText().rfind("The installation did not finish. ", 0), 0u) << ConfirmText();
    EXPECT_NE(ConfirmText().find(" already downloaded are kept."), std::string::npos) << ConfirmText();
    const uint64_t left = Actions::RemainingDownloadBytes();
    EXPECT_GT(Actions::KeptDownloadBytes(), 0u);
    EXPECT_LT(left, fullDownload);
    EXPECT_EQ(g_Confirm_OutputDownloadSize->value(), FormatSizeMB(left));
    EXPECT_STREQ(g_Install_ProgressDownload->label(), "failed");
}

}  // namespace
