// gtest first: X11 headers define None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <FL/Fl_Check_Button.H>
#include <FL/Fl_File_Chooser.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Return_Button.H>
#include <FL/fl_ask.H>

#include <filesystem>
#include <string>
#include <vector>

#include "gui/GuiUtils.h"
#include "installer/GuiPagesFixture.h"

using testing_support::WriteFile;

namespace {

using GuiSettingsPage = GuiPagesTest;

// Depends on the order in the fixture's SetUp: it changes into the canonical temporary directory
// first and only then sets the initial state, so the page picks up the same string as `cwd`.
// Without canonical(), a symbolic link in the temporary path could make the two differ.
TEST_F(GuiSettingsPage, StartsOnTheWorkingDirectory) {
    EXPECT_EQ(std::string(g_Settings_InputInstallDirectory->value()), cwd);
    EXPECT_NE(g_Settings_InputInstallDirectory->color(), FL_RED);
    EXPECT_FALSE(g_Settings_ButtonRestartNewDir->visible());
    EXPECT_TRUE(g_Settings_ButtonNext->active());
    EXPECT_FALSE(g_Settings_CheckCustomVersion->value());
}

// Validated on every change: only the working directory allows Next, anything else a restart there.
TEST_F(GuiSettingsPage, DirectoryEntryValidation) {
    // These entries tell three cases apart: `games` is a usable directory, `release2.10` exists
    // but has a dot in its name, and `file` exists without being a directory, so it still gets the
    // "Create and Restart" label.
    std::filesystem::create_directory(cwd + "/games");
    std::filesystem::create_directory(cwd + "/release2.10");
    WriteFile(cwd + "/file", "x");
    struct Case {
        std::string typed;
        std::string shown;  // the input afterwards
        bool valid;
        const char* restartLabel;  // null: the Restart button is hidden and Next active
    };
    // A ".." path component that can be resolved is replaced in the input: "/tmp/.." becomes "/".
    // Two dots inside a name, as in "/opt/a..b", are left as typed and turn the input red, and so
    // does a single dot, as in "/./games". The comparison with the working directory is textual:
    // `cwd` plus a trailing slash is valid but still asks for a restart.
    const std::vector<Case> cases = {
        {cwd, cwd, true, nullptr},
        {"/tmp/..", "/", true, "Restart"},
        {"/tmp/../tmp", std::filesystem::canonical("/tmp").string(), true, "Restart"},
        {cwd + "/games/../games", cwd + "/games", true, "Restart"},
        {"/opt/a..b", "/opt/a..b", false, "Create and Restart"},
        {"games", "games", false, "Restart"},  // an existing directory, relative to the working one
        {"nothere", "nothere", false, "Create and Restart"},
        {cwd + "/file", cwd + "/file", false, "Create and Restart"},
        {cwd + "/new/place", cwd + "/new/place", true, "Create and Restart"},
        {cwd + "/games", cwd + "/games", true, "Restart"},
        {cwd + "/", cwd + "/", true, "Restart"},
        {cwd + "/release2.10", cwd + "/release2.10", false, "Restart"},
        {cwd + "/./games", cwd + "/./games", false, "Restart"},
        {"", "", false, "Create and Restart"},
        // The file system refuses to say what is there: invalid, not a crash.
        {"/" + std::string(300, 'a'), "/" + std::string(300, 'a'), false, "Create and Restart"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("typed " + c.typed);
        Enter(g_Settings_InputInstallDirectory, c.typed);
        EXPECT_EQ(std::string(g_Settings_InputInstallDirectory->value()), c.shown);
        EXPECT_EQ(g_Settings_InputInstallDirectory->color() == FL_RED, !c.valid);
        // active() and visible() each read the widget's own flag, so the two are independent: in
        // the first row the Restart button is hidden and its active flag must still be set.
        EXPECT_EQ(g_Settings_ButtonRestartNewDir->active() != 0, c.valid);
        EXPECT_EQ(g_Settings_ButtonRestartNewDir->visible() != 0, c.restartLabel != nullptr);
        // Next follows the choice of directory and not its validity: a valid path elsewhere, such
        // as `cwd`/games, turns it off as well.
        EXPECT_EQ(g_Settings_ButtonNext->active() != 0, c.restartLabel == nullptr);
        if (c.restartLabel) {
            EXPECT_STREQ(g_Settings_ButtonRestartNewDir->label(), c.restartLabel);
        }
    }
    // Back to the working directory: the default colour returns.
    Enter(g_Settings_InputInstallDirectory, cwd);
    // The loop only tells red from not red. This compares with a throwaway, unstyled input, so the
    // exact toolkit default must come back.
    EXPECT_EQ(g_Settings_InputInstallDirectory->color(), Fl_Input(0, 0, 1, 1).color());
}

TEST_F(GuiSettingsPage, TypingTwoDotsResolvesWhatIsTypedSoFar) {
    // Type() appends to what the input holds, so the working directory has to be cleared first.
    Enter(g_Settings_InputInstallDirectory, "");
    Type(g_Settings_InputInstallDirectory, "/tmp/.");
    EXPECT_EQ(g_Settings_InputInstallDirectory->color(), FL_RED);
    // Type() fires the callback after each character and rereads the value before the next one.
    // The second dot completes "/tmp/..", which the callback rewrites to "/"; further characters
    // would be added to that rewritten text.
    Type(g_Settings_InputInstallDirectory, ".");
    EXPECT_STREQ(g_Settings_InputInstallDirectory->value(), "/");
    EXPECT_NE(g_Settings_InputInstallDirectory->color(), FL_RED);
}

TEST_F(GuiSettingsPage, WorkingDirectoryWithADotStartsRedButNextStaysActive) {
    std::string dotted = cwd + "/v1.5";
    std::filesystem::create_directory(dotted);
    // SetUp has already filled the page from `cwd`, so the new working directory shows up only
    // after the Reset below. TearDown leaves it again through the saved previous directory.
    ASSERT_EQ(chdir(dotted.c_str()), 0);
    g_Settings_ButtonReset->do_callback();
    EXPECT_EQ(g_Settings_InputInstallDirectory->color(), FL_RED);
    // The dotted path is red, yet it is the working directory, so there is nothing to restart into
    // and Next must not be blocked.
    EXPECT_TRUE(g_Settings_ButtonNext->active());
    EXPECT_FALSE(g_Settings_ButtonRestartNewDir->visible());
}

// Built anew on each call because ShownMainWindow() destroys and rebuilds the widgets for every
// test; a stored list would hold dangling pointers.
std::vector<Fl_Check_Button*> AdvancedOptions() {
    return {g_Settings_CheckSkipSelfUpdate, g_Settings_CheckSkipConfigDownload, g_Settings_CheckForceScan,
            g_Settings_CheckBitwiseExact, g_Settings_CheckNoMultipartByteranges};
}

TEST_F(GuiSettingsPage, AdvancedSettingsLockAndClearTheFiveOptions) {
    for (Fl_Check_Button* option : AdvancedOptions()) {
        EXPECT_FALSE(option->active());
        EXPECT_FALSE(option->value());
    }
    g_Settings_CheckAdvancedSettings->value(1);
    // Setting value() from code does not run the callback in FLTK, so the click's effect has to be
    // fired by hand.
    g_Settings_CheckAdvancedSettings->do_callback();
    for (Fl_Check_Button* option : AdvancedOptions()) {
        EXPECT_TRUE(option->active());
        // Ticked here so that the last loop proves the options are cleared; they started out
        // unticked and would pass it otherwise.
        option->value(1);
    }
    g_Settings_CheckAdvancedSettings->value(0);
    g_Settings_CheckAdvancedSettings->do_callback();
    for (Fl_Check_Button* option : AdvancedOptions()) {
        EXPECT_FALSE(option->active());
        EXPECT_FALSE(option->value());
    }
}

TEST_F(GuiSettingsPage, ResetRestoresThePageAndClearsTheVersionPage) {
    // Everything Reset must undo is first moved away from its starting value: "/opt" shows Restart
    // and blocks Next, and the advanced box has to be switched on through its callback before an
    // option under it counts as unlocked.
    Enter(g_Settings_InputInstallDirectory, "/opt");
    g_Settings_CheckCustomVersion->value(1);
    g_Settings_CheckAdvancedSettings->value(1);
    g_Settings_CheckAdvancedSettings->do_callback();
    g_Settings_CheckForceScan->value(1);
    g_Version_InputCustomManifestUrl->value("http://example.invalid/m.iniz");
    g_Version_OutputFinalSize->value("12 MB");
    // These two live in the shared state and not in a widget, so Reset has to clear them
    // separately from the page.
    g_state->refreshedVersion = "2.10";
    g_state->preferredMirror = "alpha";

    g_Settings_ButtonReset->do_callback();
    EXPECT_EQ(std::string(g_Settings_InputInstallDirectory->value()), cwd);
    EXPECT_FALSE(g_Settings_ButtonRestartNewDir->visible());
    EXPECT_TRUE(g_Settings_ButtonNext->active());
    EXPECT_FALSE(g_Settings_CheckCustomVersion->value());
    EXPECT_FALSE(g_Settings_CheckAdvancedSettings->value());
    EXPECT_FALSE(g_Settings_CheckForceScan->value());
    EXPECT_FALSE(g_Settings_CheckForceScan->active());
    EXPECT_STREQ(g_Version_InputCustomManifestUrl->value(), "");
    EXPECT_STREQ(g_Version_OutputFinalSize->value(), "");
    EXPECT_TRUE(g_state->refreshedVersion.empty());
    EXPECT_TRUE(g_state->preferredMirror.empty());
    EXPECT_FALSE(g_Version_TextCustomManifestMessage->visible());
}

// The chooser's own Cancel button, as a user would press it.
void PressCancel(Fl_File_Chooser* chooser) {
    // Accepting a directory normally closes the chooser, and then there is nothing to cancel. If
    // it is still open, Cancel ends its event loop so that the test cannot hang there.
    if (!chooser->shown())
        return;
    // The chooser does not expose its window, so it is reached through the public `newButton`.
    // Cancel is recognised by the toolkit's own label text; buttons without a label are skipped
    // because a std::string cannot be built from null.
    for (Fl_Button* button : WidgetsOf<Fl_Button>(chooser->newButton->window()))
        if (button->label() && std::string(button->label()) == fl_cancel)
            button->do_callback();
}

// Answers the directory chooser from inside its event loop: picks `dir`, or cancels when empty.
std::string g_chooserAnswer;

void PollChooser(void*) {
    Fl_File_Chooser* chooser = GuiCurrentDirectoryChooser();
    // The timer may fire before the chooser exists or is on screen. FLTK timeouts run once, so it
    // re-arms itself every 0.02 s until there is something to answer.
    if (!chooser || !chooser->shown()) {
        Fl::repeat_timeout(0.02, PollChooser);
        return;
    }
    if (!g_chooserAnswer.empty()) {
        chooser->value(g_chooserAnswer.c_str());
        for (Fl_Return_Button* ok : WidgetsOf<Fl_Return_Button>(chooser->newButton->window())) ok->do_callback();
    }
    PressCancel(chooser);
}

// Call this before the action that opens the chooser, because that action returns only once the
// chooser is closed. One call serves one chooser: the timer stops after answering. The answer
// travels in a global that the callback reads when it fires.
void AnswerChooser(const std::string& dir) {
    g_chooserAnswer = dir;
    Fl::add_timeout(0.02, PollChooser);
}

TEST_F(GuiSettingsPage, BrowseTakesTheChosenDirectoryAndIgnoresCancel) {
    std::filesystem::create_directory(cwd + "/games");
    // Cancel comes first, while the input still holds `cwd`, so an unchanged value shows that
    // nothing was taken over.
    AnswerChooser("");
    g_Settings_ButtonBrowseInstallDirectory->do_callback();
    EXPECT_EQ(std::string(g_Settings_InputInstallDirectory->value()), cwd);
    EXPECT_FALSE(g_Settings_ButtonRestartNewDir->visible());

    AnswerChooser(cwd + "/games");
    g_Settings_ButtonBrowseInstallDirectory->do_callback();
    EXPECT_EQ(std::string(g_Settings_InputInstallDirectory->value()), cwd + "/games");
    // The chosen path goes through the same validation as a typed one: it exists and is not the
    // working directory, hence "Restart" and no Next.
    EXPECT_TRUE(g_Settings_ButtonRestartNewDir->visible());
    EXPECT_STREQ(g_Settings_ButtonRestartNewDir->label(), "Restart");
    EXPECT_FALSE(g_Settings_ButtonNext->active());
}

// A directory that cannot be made: the error is shown and this installer keeps running.
TEST_F(GuiSettingsPage, RestartThatFailsStaysOnThePage) {
    // A regular file cannot have children, so `file/games` passes the page's validation, as the
    // active button below shows, and fails only when the directory is created.
    WriteFile(cwd + "/file", "x");
    Enter(g_Settings_InputInstallDirectory, cwd + "/file/games");
    ASSERT_TRUE(g_Settings_ButtonRestartNewDir->active());
    // Has to be queued before the callback, which does not return until its error box is answered.
    AnswerNextDialog(DialogAnswer::Return);
    g_Settings_ButtonRestartNewDir->do_callback();
    ASSERT_EQ(ShownDialogs().size(), 1u);
    // rfind() with position 0 can match only at the very start, which makes this a starts-with
    // test.
    EXPECT_EQ(ShownDialogs()[0].text.rfind("ERROR: ", 0), 0u) << ShownDialogs()[0].text;
    EXPECT_EQ(g_Wizard->value(), g_PageSettings);
    EXPECT_FALSE(std::filesystem::exists(cwd + "/file/games"));
}

}  // namespace
