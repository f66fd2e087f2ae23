// gtest first: X11 headers define None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_File_Browser.H>
#include <FL/Fl_File_Chooser.H>
#include <FL/Fl_File_Input.H>
#include <FL/Fl_Menu_Button.H>
#include <FL/Fl_Return_Button.H>

#include <string>

#include "gui/GuiGlobal.h"
#include "gui/GuiUtils.h"
#include "installer/GuiDialogDriver.h"
#include "installer/GuiTestWindow.h"
#include "support/TestSupport.h"

using testing_support::CapturingLogger;
using testing_support::ErrorOf;
using testing_support::ScopedTempDir;

namespace {

// Runs GuiMessageBox with real modal dialogs, which the dialog driver answers from a timer inside
// their event loops. A test queues its answer first, because the call does not return while the
// box is open, then checks the returned number and what ShownDialogs() recorded. The driver's
// queue and records are static and UnattendedMode is global, so both outlive a test unless they
// are reset.
class GuiDialogs : public ::testing::Test {
protected:
    void SetUp() override {
        ShownMainWindow();
        ResetDialogDriver();
    }
    void TearDown() override { StopDialogDriver(); }
};

const GuiMessageBoxFlags ERROR_FLAGS = mbfMessage | mbfError | mbfStopsUnattended;
const GuiMessageBoxFlags DIRECTORY_WARNING = mbfQuestion | mbfWarning | mbfStopsUnattended;
// Differs from DIRECTORY_WARNING only in mbfStopsUnattended, yet that flag also swaps what Escape
// and Return answer.
const GuiMessageBoxFlags URL_WARNING = mbfQuestion | mbfWarning;

// ImpossibleCombinationsFailTheAssertion passes raw numbers, which keep their meaning only while
// these values hold. The stop flag accounts for 0x8000, the difference between 0x8032 and 0x32.
TEST_F(GuiDialogs, FlagValuesOfTheCombinationsInUse) {
    EXPECT_EQ(ERROR_FLAGS, 0x8011);
    EXPECT_EQ(mbfMessage | mbfInfo, 0x21);
    EXPECT_EQ(DIRECTORY_WARNING, 0x8032);
    EXPECT_EQ(URL_WARNING, 0x32);
}

// Escape takes the dialog's first button, Return its default; which answer that is depends on the flag.
TEST_F(GuiDialogs, QuestionAnswersByKey) {
    struct Case {
        GuiMessageBoxFlags flags;
        DialogAnswer key;
        int answer;
    };
    const Case cases[] = {
        {URL_WARNING, DialogAnswer::Escape, 1},        // Escape stops
        {URL_WARNING, DialogAnswer::Return, 0},        // Return continues
        {DIRECTORY_WARNING, DialogAnswer::Escape, 0},  // Escape proceeds
        {DIRECTORY_WARNING, DialogAnswer::Return, 1},  // Return stops
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.flags) + (c.key == DialogAnswer::Escape ? " Escape" : " Return"));
        // Clears the previous case's record, so that the size of 1 and index 0 below refer to this
        // case.
        ResetDialogDriver();
        CapturingLogger log;
        AnswerNextDialog(c.key);
        EXPECT_EQ(GuiMessageBox(c.flags, "Mind the gap", "Continue", "Stop"), c.answer);
        ASSERT_EQ(ShownDialogs().size(), 1u);
        EXPECT_EQ(ShownDialogs()[0].text, "Mind the gap");
        EXPECT_TRUE(log.Contains("Showing warning message: Mind the gap"));
    }
}

TEST_F(GuiDialogs, QuestionAnswersByButton) {
    for (GuiMessageBoxFlags flags : {URL_WARNING, DIRECTORY_WARNING}) {
        SCOPED_TRACE(flags);
        // The driver matches the label exactly. With no such button it presses nothing, and its
        // fallback Return closes the box about three seconds later.
        AnswerNextDialog(DialogAnswer::Button, "Continue");
        EXPECT_EQ(GuiMessageBox(flags, "Sure?", "Continue", "Stop"), 0);
        AnswerNextDialog(DialogAnswer::Button, "Stop");
        EXPECT_EQ(GuiMessageBox(flags, "Sure?", "Continue", "Stop"), 1);
    }
}

TEST_F(GuiDialogs, MessagesOnScreen) {
    CapturingLogger log;
    AnswerNextDialog(DialogAnswer::Return);
    EXPECT_EQ(GuiMessageBox(ERROR_FLAGS, "disk on fire"), 0);
    AnswerNextDialog(DialogAnswer::Return);
    EXPECT_EQ(GuiMessageBox(mbfMessage | mbfInfo, "restarting soon"), 0);
    ASSERT_EQ(ShownDialogs().size(), 2u);
    // The "ERROR: " prefix is only on screen; the logged line below goes without it.
    EXPECT_EQ(ShownDialogs()[0].text, "ERROR: disk on fire");
    EXPECT_EQ(ShownDialogs()[1].text, "restarting soon");
    // Only errors are logged; the line comes before the dialog.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].text, "Showing error message: disk on fire");
    EXPECT_EQ(log.lines[0].severity, Ferry::sevWarning);
}

// A box with one button closes on Return and on Escape alike.
TEST_F(GuiDialogs, MessagesCloseByEitherKey) {
    for (DialogAnswer key : {DialogAnswer::Return, DialogAnswer::Escape}) {
        for (GuiMessageBoxFlags flags : {ERROR_FLAGS, mbfMessage | mbfInfo}) {
            ResetDialogDriver();
            AnswerNextDialog(key);
            EXPECT_EQ(GuiMessageBox(flags, "the server went away"), 0);
            // A key that did not close the box would leave it to the driver's fallback Return,
            // which adds a second record.
            ASSERT_EQ(ShownDialogs().size(), 1u);
            EXPECT_NE(ShownDialogs()[0].answer, "<unexpected>");
        }
    }
}

TEST_F(GuiDialogs, ImpossibleCombinationsFailTheAssertion) {
    CapturingLogger log;
    // Going by the values checked above, 0x31 joins a message's low digit to a warning's high
    // digit, 0x1 has no high digit, and 0x14 has a low digit none of them uses.
    for (int flags : {0x31, 0x1, 0x12, 0x22, 0x14}) {
        SCOPED_TRACE(flags);
        // No answer is queued, since the assertion must throw before a dialog opens.
        EXPECT_NE(ErrorOf([&] { GuiMessageBox(GuiMessageBoxFlags(flags), "x", "a", "b"); }).find("Assertion"),
                  std::string::npos);
    }
}

using GuiDialogsDeathTest = GuiDialogs;

// Unattended, nothing may wait for a user: errors end with 3, stop-flagged questions with 2.
TEST_F(GuiDialogsDeathTest, UnattendedExits) {
    // The fast style forks without starting the binary again, so UnattendedMode is set only in the
    // child and stays unchanged here.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            UnattendedMode = true;
            GuiMessageBox(ERROR_FLAGS, "no mirror answered");
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(
        {
            UnattendedMode = true;
            GuiMessageBox(DIRECTORY_WARNING, "low on space", "I know what I'm doing", "Stop");
        },
        ::testing::ExitedWithCode(2), "");
}

TEST_F(GuiDialogs, UnattendedStillShowsInformationAndUnflaggedQuestions) {
    UnattendedMode = true;
    AnswerNextDialog(DialogAnswer::Return);
    EXPECT_EQ(GuiMessageBox(mbfMessage | mbfInfo, "new installer"), 0);
    AnswerNextDialog(DialogAnswer::Escape);
    EXPECT_EQ(GuiMessageBox(URL_WARNING, "untrusted", "Continue", "Stop"), 1);
    // Set in the test process itself this time, so it must be put back for later tests. The EXPECT
    // checks above do not return early, so a failed one still gets here.
    UnattendedMode = false;
    // Two records prove that both boxes were really shown and not answered by a default.
    EXPECT_EQ(ShownDialogs().size(), 2u);
}

}  // namespace
