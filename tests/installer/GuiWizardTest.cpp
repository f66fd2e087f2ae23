// gtest first: X11 headers define None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_File_Browser.H>
#include <FL/Fl_File_Chooser.H>
#include <FL/Fl_Menu_Button.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>
#include <FL/fl_ask.H>

#include <regex>
#include <string>

#include "gui/GuiUtils.h"
#include "gui/ProgressIndicatorGui.h"
#include "installer/GuiPagesFixture.h"

namespace {

using GuiWizard = GuiPagesTest;

TEST_F(GuiWizard, InitialState) {
    // The whole label has to match, and the day needs two digits: "Jan 05" passes, "Jan 5" does
    // not.
    EXPECT_TRUE(std::regex_match(std::string(g_Window->label()),
                                 std::regex(R"(Gloamreach installer v1\.10 \(built on [A-Z][a-z]{2} \d\d \d{4}\))")))
        << g_Window->label();
    // The window is centred with integer division: on a screen 1280 wide, x is (1280 - 1025) / 2 =
    // 127.
    EXPECT_EQ(g_Window->x(), (Fl::w() - 1025) / 2);
    EXPECT_EQ(g_Window->y(), (Fl::h() - 550) / 2);
    EXPECT_EQ(g_Wizard->value(), g_PageSettings);

    EXPECT_EQ(TextOf(g_Settings_TextGreetings),
              "This application will install Gloamreach, or update existing installation \n"
              "to the most recent version available. An active internet connection will be required. \n"
              "Review the settings below, then click Next to start. ");
    EXPECT_EQ(TextOf(g_Confirm_TextReadyToInstall),
              "Gloamreach is ready to install or update. \nCheck the information below and click START. \n");
    EXPECT_EQ(TextOf(g_Install_TextInstalling), "Gloamreach is being installed right now. \nPlease wait... \n");
    EXPECT_EQ(TextOf(g_Install_TextFinishedInstall),
              "Installation finished successfully! \nClick Play to start the game, or Close to exit. \n");
    EXPECT_EQ(TextOf(g_Install_TextAdditional), "Additional actions:\n");

    // The widgets are of different classes, so each is cast to give the braced list a single
    // element type.
    for (Fl_Widget* hidden :
         {(Fl_Widget*)g_Settings_ButtonRestartNewDir, (Fl_Widget*)g_Settings_ProgressScanning,
          (Fl_Widget*)g_Version_TextCustomManifestMessage, (Fl_Widget*)g_Version_ProgressDownloadManifests,
          (Fl_Widget*)g_Install_TextFinishedInstall, (Fl_Widget*)g_Install_ProgressDownload,
          (Fl_Widget*)g_Install_OutputRemainDownload, (Fl_Widget*)g_Install_ProgressRepack,
          (Fl_Widget*)g_Install_ProgressFinalize, (Fl_Widget*)g_Install_TextAdditional}) {
        SCOPED_TRACE(hidden->label() ? hidden->label() : "");
        // visible() reports the widget's own flag and ignores its parents, so it is meaningful
        // even for widgets on pages the wizard is not showing.
        EXPECT_FALSE(hidden->visible());
    }
    EXPECT_TRUE(g_Install_ProgressVerify->visible());
    // Reset ran: the Version page starts with nothing to evaluate.
    EXPECT_FALSE(g_Version_ButtonNext->active());
    EXPECT_FALSE(g_Version_ButtonRefreshInfo->active());
    EXPECT_FALSE(g_Version_OutputCurrentSize->active());
}

TEST_F(GuiWizard, CloseIsRefusedWhileAGuardLives) {
    ASSERT_TRUE(g_Window->shown());
    {
        // The inner scope sets how long the guard lives: the first close request comes while it
        // exists, the second after its destructor has run.
        GuiDeactivateGuard guard(g_PageSettings);
        g_Window->do_callback();
        EXPECT_TRUE(g_Window->shown());
    }
    g_Window->do_callback();
    EXPECT_FALSE(g_Window->shown());
    // The accepted close has hidden the window, so it is shown again to leave it as the test found
    // it.
    g_Window->show();
    Fl::flush();
}

TEST_F(GuiWizard, ConfirmBackFollowsGetCustomVersion) {
    // Setting the check box from code does not run its callback, and Confirm is entered directly
    // both times. Back therefore has to choose its page from the box's state: 0 leads to Settings,
    // 1 to Version.
    for (int custom : {0, 1}) {
        g_Settings_CheckCustomVersion->value(custom);
        g_Wizard->value(g_PageConfirm);
        g_Confirm_ButtonBack->do_callback();
        EXPECT_EQ(g_Wizard->value(), custom ? g_PageVersion : g_PageSettings);
    }
    g_Settings_CheckCustomVersion->value(0);
}

// Cancel, and the window's close request while the download runs, ask first; Return stops,
// Escape goes on. Once the stop is decided nothing asks again.
TEST_F(GuiWizard, CancelAndCloseAskBeforeRaisingTheInterruptFlag) {
    const std::string question = "Stop the installation? What was downloaded is kept.";
    // No download runs here; the page, the Cancel button and the guard are put in place by hand to
    // stand in for one.
    g_Wizard->value(g_PageInstall);
    g_Install_ButtonCancel->show();
    g_Install_ButtonCancel->activate();
    GuiDeactivateGuard guard(g_PageInstall, {g_Install_ButtonCancel});
    for (Fl_Widget* control : {(Fl_Widget*)g_Install_ButtonCancel, (Fl_Widget*)g_Window}) {
        SCOPED_TRACE(control == g_Window ? "close" : "Cancel");
        // Both rounds need a fresh start: with the flag still raised by the Cancel round, the
        // close request would count as already decided and ask nothing.
        ResetDialogDriver();
        ProgressIndicatorGui::Interrupt(0);
        g_closeAfterStop = false;
        // As from a click: the last event is not the Escape that answered the previous question.
        auto press = [control] {
            Fl::e_number = FL_RELEASE;
            control->do_callback();
        };
        // The answer is arranged before the press, because the callback returns only after its
        // question has been answered.
        AnswerNextDialog(DialogAnswer::Escape);
        press();
        EXPECT_EQ(ProgressIndicatorGui::InterruptFlag, 0);
        AnswerNextDialog(DialogAnswer::Return);
        press();
        EXPECT_EQ(ProgressIndicatorGui::InterruptFlag, 1);
        press();  // decided: no second question
        // Three presses give two dialogs, one answered with Escape and one with Return; the third
        // press finds the flag raised.
        ASSERT_EQ(ShownDialogs().size(), 2u);
        EXPECT_EQ(ShownDialogs()[0].text, question);
        // Both controls raise the same flag, but only the window's close request also records that
        // the window should close afterwards.
        EXPECT_EQ(g_closeAfterStop, control == g_Window);
        EXPECT_TRUE(g_Window->shown());  // it closes only once the download has stopped
    }
    // These are globals that outlive the test, so they are lowered again for whatever runs next in
    // the process.
    ProgressIndicatorGui::Interrupt(0);
    g_closeAfterStop = false;
}

// Timeout callback that runs inside the event loop of GuiChooseDirectory, which blocks until the
// chooser is dismissed. It polls until the chooser is on screen, checks its layout, then presses
// Cancel so that the blocked call can return.
void CloseChooserWhenShown(void*) {
    Fl_File_Chooser* chooser = GuiCurrentDirectoryChooser();
    if (!chooser || !chooser->shown()) {
        // An FLTK timeout fires once, so it has to be armed again for each further look.
        Fl::repeat_timeout(0.02, CloseChooserWhenShown);
        return;
    }
    Fl_Group* window = chooser->newButton->window();
    // What the player sees: one list that fills the place of the hidden top row, no preview.
    EXPECT_FALSE(chooser->newButton->visible());
    EXPECT_FALSE(chooser->previewButton->visible());
    EXPECT_FALSE(chooser->showHiddenButton->visible());
    EXPECT_FALSE(chooser->preview());
    for (Fl_Choice* filter : WidgetsOf<Fl_Choice>(window)) EXPECT_FALSE(filter->visible());
    // Only the menu button in the same row as the New button must be hidden; menu buttons
    // elsewhere in the chooser are not judged.
    for (Fl_Menu_Button* favourites : WidgetsOf<Fl_Menu_Button>(window))
        if (favourites->parent() == chooser->newButton->parent()) {
            EXPECT_FALSE(favourites->visible());
        }
    std::vector<Fl_File_Browser*> lists = WidgetsOf<Fl_File_Browser>(window);
    ASSERT_FALSE(lists.empty());
    // The list's container must start above the lower edge of the New button: were that button at
    // y 10 and 25 high, above 35.
    EXPECT_LT(lists[0]->parent()->y(), chooser->newButton->y() + chooser->newButton->h());
    EXPECT_EQ(chooser->type(), 6);
    EXPECT_STREQ(chooser->label(), "Pick one");
    // Cancel is found by comparing labels with fl_cancel, FLTK's own text for it, so a changed
    // text still matches. Unlabelled buttons are skipped first, since a std::string cannot be made
    // from null.
    for (Fl_Button* button : WidgetsOf<Fl_Button>(window))
        if (button->label() && std::string(button->label()) == fl_cancel)
            button->do_callback();
}

TEST_F(GuiWizard, DirectoryChooserCancelledAndRebuilt) {
    // The timeout has to be armed before the blocking call, and again before the second one,
    // because the callback does not rearm itself once it has handled a chooser.
    Fl::add_timeout(0.02, CloseChooserWhenShown);
    EXPECT_EQ(GuiChooseDirectory("Pick one"), nullptr);
    Fl_File_Chooser* first = GuiCurrentDirectoryChooser();
    Fl::add_timeout(0.02, CloseChooserWhenShown);
    EXPECT_EQ(GuiChooseDirectory("Pick one"), nullptr);
    // The new chooser is not compared with the first, because it may be allocated at the same
    // address.
    EXPECT_NE(GuiCurrentDirectoryChooser(), nullptr);
    (void)first;  // deleted by the second call: a sanitizer build catches any later use
}

}  // namespace
