// gtest first: X11 headers define None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_File_Chooser.H>
#include <FL/Fl_File_Input.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_JPEG_Image.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>
#include <FL/Fl_Tree.H>
#include <FL/Fl_Wizard.H>
#include <FL/fl_draw.H>
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "gui/GuiGlobal.h"
#include "gui/GuiHelp.h"
#include "gui/GuiPhaseMark.h"
#include "gui/GuiUtils.h"
#include "gui/GuiWidgets.h"
#include "gui/LeftPanelImage.h"
#include "installer/GuiTestWindow.h"

namespace {

// Pins down the widget tree of the installer's main window and help window, along with wizard
// navigation, label placement, title text and the left-panel picture. The page tests pass tables
// of expected rows to one comparer, which reads class, geometry and texts from the live widgets.
// Tests on the main window run through a fixture that fetches it first, because the rows copy
// global widget pointers at the moment a table is built. The title, picture and help tests stand
// alone and prepare what they need themselves.
std::string ClassName(const Fl_Widget* widget) {
    int status = 0;
    // The demangler returns a malloc'd buffer, so the smart pointer releases it with free instead
    // of delete. typeid on the dereferenced pointer gives the dynamic class, which is how a
    // GuiPhaseMark is told apart from a plain Fl_Widget.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(*widget).name(), nullptr, nullptr, &status),
                                                std::free);
    // A nonzero status means there is no demangled buffer to read, so the raw type name is
    // returned and the comparison fails with a readable value.
    return status == 0 ? name.get() : typeid(*widget).name();
}

// Turns a C string into something EXPECT_EQ compares by content instead of by address. Null
// becomes a visible marker, so a missing label differs from an empty one: the remaining-download
// box on the Install page must have "" while the text displays must have null.
std::string Text(const char* text) {
    return text ? text : "<none>";
}

// One table row, filled by position, so the field order here must match the order of values in the
// tables. The first two fields come from NAMED or UNNAMED.
struct Expected {
    const char* global;  // empty for unnamed widgets
    Fl_Widget* widget;   // the global's value; null for unnamed widgets
    const char* className;
    int x, y, w, h;
    const char* label;
    const char* tooltip;
};
// Expands to two initialisers, the global's spelling for failure messages and its current pointer
// value. The pointer is read when the row is built, so the window must have been created by then.
#define NAMED(global) #global, global
#define UNNAMED "", nullptr

// Compares a group's children, in child order, with the rows of a table.
void ExpectChildren(Fl_Group* group, const std::vector<Expected>& rows) {
    // A wrong count ends this function before child() could be asked for an index past the end.
    // ASSERT returns only from here, so the calling test goes on with its next statement.
    ASSERT_EQ(group->children(), (int)rows.size()) << Text(group->label());
    for (size_t i = 0; i < rows.size(); i++) {
        const Expected& row = rows[i];
        Fl_Widget* child = group->child((int)i);
        // Numbers children from 1 in failure messages, while child() and the child(3) style
        // lookups in the tests count from 0. Rows without a global show only the number.
        SCOPED_TRACE(std::string("child ") + std::to_string(i + 1) + " " + row.global);
        // Unnamed rows hold a null pointer, so identity is left out for them and they are matched
        // by position, class, geometry and texts.
        if (row.widget) {
            EXPECT_EQ(child, row.widget);
        }
        EXPECT_EQ(ClassName(child), row.className);
        EXPECT_EQ(child->x(), row.x);
        EXPECT_EQ(child->y(), row.y);
        EXPECT_EQ(child->w(), row.w);
        EXPECT_EQ(child->h(), row.h);
        EXPECT_EQ(Text(child->label()), Text(row.label));
        EXPECT_EQ(Text(child->tooltip()), Text(row.tooltip));
    }
}

class GuiLayout : public ::testing::Test {
protected:
    // gtest calls this before the body of each GuiLayout test, so the g_ pointers used in the
    // bodies and their tables are read after the window has been requested.
    void SetUp() override { ShownMainWindow(); }
};

TEST_F(GuiLayout, WindowWizardAndLeftPanel) {
    EXPECT_EQ(ClassName(g_Window), "Fl_Double_Window");
    // The window checked here carries a placeholder title with question marks. The formatted
    // version and build date are covered separately through GuiWindowTitle.
    EXPECT_STREQ(g_Window->label(), "Gloamreach installer v?.??");
    EXPECT_EQ(g_Window->w(), 1025);
    EXPECT_EQ(g_Window->h(), 550);
    EXPECT_EQ(g_Window->align(), Fl_Align(FL_ALIGN_CLIP | FL_ALIGN_INSIDE));
    // Without a resizable child FLTK does not stretch the contents with the window, which keeps
    // the fixed coordinates in the tables meaningful.
    EXPECT_EQ(g_Window->resizable(), nullptr);
    ExpectChildren(g_Window, {
                                 {NAMED(g_Wizard), "Fl_Wizard", 325, 0, 720, 550, nullptr, nullptr},
                                 {UNNAMED, "Fl_Box", 0, 0, 325, 550, nullptr, nullptr},
                             });
    // Index 1 is the unnamed box from the table just above, so this lookup depends on the wizard
    // staying the first child and the box the second.
    Fl_Image* picture = g_Window->child(1)->image();
    // Fatal because the size checks below dereference the picture.
    ASSERT_NE(picture, nullptr);
    // Compares addresses, not pixels: the box must show the same image object that
    // GetLeftPanelImage hands out, not a second decoded copy.
    EXPECT_EQ(picture, GetLeftPanelImage());
    EXPECT_EQ(picture->w(), 325);
    EXPECT_EQ(picture->h(), 550);

    // Child order is the page order, since the wizard's forward and backward steps follow it.
    // Swapping two rows would change where Next and Back lead.
    ExpectChildren(g_Wizard,
                   {
                       {NAMED(g_PageSettings), "Fl_Group", 325, 0, 720, 550, "Page 1: Settings", nullptr},
                       {NAMED(g_PageVersion), "Fl_Group", 325, 0, 700, 550, "Page 2: Choose Version", nullptr},
                       {NAMED(g_PageConfirm), "Fl_Group", 325, 0, 700, 550, "Page 3: Confirmation", nullptr},
                       {NAMED(g_PageInstall), "Fl_Group", 325, 0, 700, 550, "Page 4: Installing", nullptr},
                   });
}

TEST_F(GuiLayout, WizardStartsOnSettingsAndMovesWithPlaceholderHandlers) {
    // Fatal because the clicks that follow count their steps from the Settings page. From another
    // start every later expectation would be off.
    ASSERT_EQ(g_Wizard->value(), g_PageSettings);
    EXPECT_TRUE(g_PageSettings->visible());
    EXPECT_FALSE(g_PageVersion->visible());
    EXPECT_FALSE(g_PageConfirm->visible());
    EXPECT_FALSE(g_PageInstall->visible());

    // Next, START and Close go forward; Back, Reset and Cancel go back.
    g_Settings_ButtonNext->do_callback();
    // do_callback runs the button's handler directly, without a mouse event, so this test covers
    // the wiring of the buttons and not their hit areas.
    EXPECT_EQ(g_Wizard->value(), g_PageVersion);
    g_Version_ButtonNext->do_callback();
    EXPECT_EQ(g_Wizard->value(), g_PageConfirm);
    g_Confirm_ButtonStart->do_callback();
    EXPECT_EQ(g_Wizard->value(), g_PageInstall);
    g_Install_ButtonClose->do_callback();
    // Close asks for the next page too, but Install is the last child and the wizard does not wrap
    // around, so the page stays the same.
    EXPECT_EQ(g_Wizard->value(), g_PageInstall);
    g_Install_ButtonCancel->do_callback();
    EXPECT_EQ(g_Wizard->value(), g_PageConfirm);
    g_Confirm_ButtonBack->do_callback();
    EXPECT_EQ(g_Wizard->value(), g_PageVersion);
    g_Version_ButtonBack->do_callback();
    EXPECT_EQ(g_Wizard->value(), g_PageSettings);
    g_Settings_ButtonReset->do_callback();
    // The mirror case at the other end: Reset steps back from the first page, and the wizard stays
    // on Settings.
    EXPECT_EQ(g_Wizard->value(), g_PageSettings);
    // After the round trip the Version page must be hidden again, because a page left visible
    // would draw and take keys alongside the current one.
    EXPECT_FALSE(g_PageVersion->visible());
}

// Return presses the shown page's forward button (only that one: the other pages are hidden).
TEST_F(GuiLayout, EnterPressesThePagesDefaultButton) {
    // Builds a Return key event by hand. Fl::handle takes the key, modifiers and text from FLTK's
    // static event fields, so these must be filled in before the call.
    auto pressEnter = [] {
        Fl::e_keysym = FL_Enter;
        // Clears modifier bits left by an earlier event, so that the key counts as a plain Return
        // and not as a combination such as Ctrl+Return.
        Fl::e_state = 0;
        // Fl::e_text is a non-const pointer that still points here after the lambda returns, so
        // the buffer is a writable array with static lifetime.
        static char text[] = "\r";
        Fl::e_text = text;
        Fl::e_length = 1;
        Fl::handle(FL_KEYBOARD, g_Window);
    };
    // Starting on Settings, each press must advance exactly one page: Version, then Confirm, then
    // Install. Each iteration depends on the page reached by the one before.
    for (Fl_Group* next : {g_PageVersion, g_PageConfirm, g_PageInstall}) {
        pressEnter();
        EXPECT_EQ(g_Wizard->value(), next);
    }
    // Close is inactive during the install: Return does nothing then.
    g_Install_ButtonClose->deactivate();
    pressEnter();
    EXPECT_EQ(g_Wizard->value(), g_PageInstall);
}

// The engraved box comes before the checkboxes it frames, because FLTK draws children in order and
// a later box would be painted over them. It spans x 395 to 900 and y 311 to 405, and the lowest
// framed checkbox ends at 373 + 20 = 393.
TEST_F(GuiLayout, SettingsPage) {
    ExpectChildren(
        g_PageSettings,
        {
            {NAMED(g_Settings_TextGreetings), "Fl_Text_Display", 340, 35, 660, 70, nullptr, nullptr},
            {NAMED(g_Settings_InputInstallDirectory), "Fl_Input", 470, 125, 460, 20, "Install directory: ",
             "This is where the game will be installed. Choose a directory your user can write to, like "
             "~/Games/Gloamreach; system directories such as /usr or /opt belong to root."},
            {NAMED(g_Settings_ButtonBrowseInstallDirectory), "Fl_Button", 940, 125, 60, 20, "Browse", nullptr},
            {UNNAMED, "Fl_Box", 395, 311, 505, 94, nullptr, nullptr},
            {NAMED(g_Settings_CheckAdvancedSettings), "Fl_Check_Button", 395, 283, 205, 20, "Advanced settings",
             "Unlock settings shown below. Using them is not recommended."},
            {NAMED(g_Settings_CheckCustomVersion), "Fl_Check_Button", 395, 245, 200, 20, "Get custom version",
             "Click this checkbox if you want to install custom version of GLR. Otherwise, the most recent "
             "official release will be installed."},
            {NAMED(g_Settings_CheckSkipSelfUpdate), "Fl_Check_Button", 415, 323, 225, 20, "Skip installer self-update",
             "Do not download new version of this installer."},
            {NAMED(g_Settings_CheckSkipConfigDownload), "Fl_Check_Button", 415, 348, 225, 20,
             "Skip config file download",
             "Do not download up-to-date configuration file. Use information from glr_installer.ini in the "
             "install directory instead."},
            {NAMED(g_Settings_CheckForceScan), "Fl_Check_Button", 415, 373, 220, 20, "Force scan",
             "Be sure to reanalyze all pk4 and zip files in the install directory before proceeding. This can be "
             "useful if local version is suspected to be corrupted."},
            {NAMED(g_Settings_CheckBitwiseExact), "Fl_Check_Button", 680, 323, 210, 20, "Bitwise exact zips",
             "Make zip files bitwise the same as on server, possible at the cost of more download."},
            {NAMED(g_Settings_CheckNoMultipartByteranges), "Fl_Check_Button", 680, 348, 210, 20,
             "No multipart byteranges",
             "Never use multipart byterange HTTP requests, use only single-range requests. This makes downloads "
             "slower, but can help in case of network issues."},
            {NAMED(g_Settings_ProgressScanning), "Fl_Progress", 335, 480, 680, 20, "scanning...", nullptr},
            {NAMED(g_Settings_ButtonNext), "Fl_Button", 935, 510, 80, 30, "Next", nullptr},
            {NAMED(g_Settings_ButtonReset), "Fl_Button", 335, 510, 80, 30, "Reset",
             "Reset all settings on this page to defaults."},
            {NAMED(g_Settings_ButtonRestartNewDir), "Fl_Button", 590, 155, 150, 30, "Create_and_Restart", nullptr},
        });
    // Index 3 is the unnamed box in the table above. A widget inserted before it shifts the index,
    // so both places must change together.
    EXPECT_EQ(g_PageSettings->child(3)->box(), FL_ENGRAVED_BOX);
}

// The pieces are packed closely, so moving one usually means moving its neighbours. The tree ends
// at y 40 + 390 = 430, the message runs from 432 to 448 and the URL field starts at 450. The five
// size fields are 50 pixels apart, which leaves 30 between them for the labels drawn above.
TEST_F(GuiLayout, VersionPage) {
    ExpectChildren(
        g_PageVersion,
        {
            {NAMED(g_Version_OutputLastInstalledVersion), "Fl_Output", 610, 10, 390, 20,
             "Version installed during last update: ",
             "This version was installed in this directory the last time. It does not affect the installation "
             "procedure in any way, and is displayed only for information."},
            {NAMED(g_Version_TreeVersions), "Fl_Tree", 345, 40, 540, 390, nullptr, nullptr},
            {NAMED(g_Version_InputCustomManifestUrl), "Fl_Input", 505, 450, 495, 20, "Custom manifest URL:",
             "Do not enter anything here unless you know what you are doing! This is only used to share quick "
             "test patches and unofficial versions."},
            {NAMED(g_Version_TextCustomManifestMessage), "Fl_Box", 345, 432, 670, 16,
             "In the GUI tree above, select the base version from which the custom one was branched.", nullptr},
            {NAMED(g_Version_OutputCurrentSize), "Fl_Output", 895, 60, 120, 20, "Current Size:", nullptr},
            {NAMED(g_Version_OutputFinalSize), "Fl_Output", 895, 110, 120, 20, "Final Size:", nullptr},
            {NAMED(g_Version_OutputAddedSize), "Fl_Output", 895, 160, 120, 20, "Added Size:", nullptr},
            {NAMED(g_Version_OutputRemovedSize), "Fl_Output", 895, 210, 120, 20, "Removed Size:", nullptr},
            {NAMED(g_Version_OutputDownloadSize), "Fl_Output", 895, 260, 120, 20, "Download Size:", nullptr},
            {NAMED(g_Version_ButtonRefreshInfo), "Fl_Button", 895, 300, 120, 30, "Refresh Info",
             "Click to update the numbers shown above. It can trigger downloading a bit of data, but it will be "
             "downloaded sooner or later anyway."},
            {NAMED(g_Version_ProgressDownloadManifests), "Fl_Progress", 335, 480, 680, 20, "downloading...", nullptr},
            {NAMED(g_Version_ButtonNext), "Fl_Button", 935, 510, 80, 30, "Next",
             "To unlock it, select one version of the game to install."},
            {NAMED(g_Version_ButtonBack), "Fl_Button", 335, 510, 80, 30, "Back", nullptr},
            {NAMED(g_Version_ChoiceMirror), "Fl_Choice", 895, 380, 120, 20, "Prefer Mirror:",
             "If you select a mirror here, then it will be used for all downloads. If you don't, then mirrors will "
             "be chosen randomly for better distribution of traffic among mirror hosters."},
        });
}

// Trailing spaces in the labels count in the comparison. A label drawn to the left ends right
// beside its field, so the spaces form the visible gap: two here, against one for the directory
// field on the Settings page.
TEST_F(GuiLayout, ConfirmPage) {
    ExpectChildren(
        g_PageConfirm,
        {
            {NAMED(g_Confirm_TextReadyToInstall), "Fl_Text_Display", 340, 35, 660, 55, nullptr, nullptr},
            {NAMED(g_Confirm_OutputInstallDirectory), "Fl_Output", 470, 115, 530, 20, "Install directory:  ", nullptr},
            {NAMED(g_Confirm_OutputLastInstalledVersion), "Fl_Output", 610, 150, 390, 20,
             "Version installed during last update:  ", nullptr},
            {NAMED(g_Confirm_OutputVersionToInstall), "Fl_Output", 610, 185, 390, 20,
             "Version to be installed:  ", nullptr},
            {NAMED(g_Confirm_OutputCurrentSize), "Fl_Output", 610, 245, 105, 20,
             "Current Size:", "The full size of currently installed GLR files."},
            {NAMED(g_Confirm_OutputFinalSize), "Fl_Output", 610, 280, 105, 20,
             "Final Size:", "The full size of the version being installed."},
            {NAMED(g_Confirm_OutputAddedSize), "Fl_Output", 610, 315, 105, 20,
             "Added Size:", "How much data will be added to the installation."},
            {NAMED(g_Confirm_OutputRemovedSize), "Fl_Output", 610, 350, 105, 20,
             "Removed Size:", "How much existing data will be removed from installation."},
            {NAMED(g_Confirm_OutputDownloadSize), "Fl_Output", 610, 385, 105, 20,
             "Download Size:", "The installer will download approximately this amount of data."},
            {NAMED(g_Confirm_ButtonStart), "Fl_Button", 935, 510, 80, 30, "START", "Note: there is no turning back!"},
            {NAMED(g_Confirm_ButtonBack), "Fl_Button", 335, 510, 80, 30, "Back", nullptr},
        });
}

// Each phase mark shares its y with the matching progress bar. Marks end at 335 + 195 = 530 and
// bars start at 535, and the remaining-download text sits one pixel under the first bar, at 120 +
// 20 + 1 = 141. The installing and finished texts start at the same spot, 340, 35.
TEST_F(GuiLayout, InstallPage) {
    ExpectChildren(
        g_PageInstall,
        {
            {NAMED(g_Install_TextInstalling), "Fl_Text_Display", 340, 35, 660, 75, nullptr, nullptr},
            {NAMED(g_Install_PhaseDownload), "GuiPhaseMark", 335, 120, 195, 20, "Downloading", nullptr},
            {NAMED(g_Install_PhaseVerify), "GuiPhaseMark", 335, 170, 195, 20, "Checking", nullptr},
            {NAMED(g_Install_PhaseRepack), "GuiPhaseMark", 335, 220, 195, 20, "Rebuilding archives", nullptr},
            {NAMED(g_Install_PhaseFinalize), "GuiPhaseMark", 335, 270, 195, 20, "Finishing", nullptr},
            {NAMED(g_Install_ProgressDownload), "Fl_Progress", 535, 120, 480, 20, "Downloading...", nullptr},
            {NAMED(g_Install_OutputRemainDownload), "Fl_Box", 535, 141, 480, 20, "", nullptr},
            {NAMED(g_Install_ProgressVerify), "Fl_Progress", 535, 170, 480, 20, "Verifying...", nullptr},
            {NAMED(g_Install_ProgressRepack), "Fl_Progress", 535, 220, 480, 20, "Repacking...", nullptr},
            {NAMED(g_Install_ProgressFinalize), "Fl_Progress", 535, 270, 480, 20, "Finalizing...", nullptr},
            {NAMED(g_Install_TextFinishedInstall), "Fl_Text_Display", 340, 35, 660, 55, nullptr, nullptr},
            {NAMED(g_Install_ButtonClose), "Fl_Button", 935, 510, 80, 30, "Close", nullptr},
            {NAMED(g_Install_ButtonPlay), "Fl_Button", 845, 510, 80, 30, "Play",
             "Starts the game and closes the installer."},
            {NAMED(g_Install_ButtonCancel), "Fl_Button", 335, 510, 80, 30, "Cancel",
             "WARNING: This will stop the installation! What was downloaded and verified is kept for the next start."},
            {NAMED(g_Install_ButtonRestoreCfg), "Fl_Button", 380, 390, 190, 30, "Restore old gloam.cfg",
             "NOT RECOMMENDED! File gloam.cfg contains most of user settings, like antialiasing level, play music "
             "in menu, etc. Installer has deleted this config file because it can conflict with the new version "
             "of the game. Click this button to restore deleted config file."},
            {NAMED(g_Install_TextAdditional), "Fl_Text_Display", 340, 345, 660, 40, nullptr, nullptr},
            {NAMED(g_Install_ButtonCreateShortcut), "Fl_Button", 790, 390, 145, 30, "Create shortcut",
             "Creates desktop shortcut for GLR executable (for the current user)."},
        });
}

// Where a label outside its widget is drawn, by the toolkit's rules: left of the widget ending
// one pixel before it, or centred above or below it. Measured in the widget's own label font.
struct LabelExtent {
    // Horizontal pixel positions in window coordinates. The text covers left up to, but not
    // including, right.
    int left = 0, right = 0;
};

// Expects a widget accepted by HasOutsideLabel: the label must not be null, and a side bit must be
// set for the branches below to mean anything.
LabelExtent OutsideLabelExtent(const Fl_Widget* widget) {
    // fl_measure uses whatever font is current, so the widget's label font has to be selected
    // first or the width would belong to some other text.
    fl_font(widget->labelfont(), widget->labelsize());
    // The width is an input as well as an output: a nonzero value would make fl_measure wrap the
    // text at that width. Zero asks for the natural width.
    int textW = 0, textH = 0;
    fl_measure(widget->label(), textW, textH, 0);
    Fl_Align align = widget->align();
    LabelExtent extent;
    // Top and bottom are tested before left, because a top-left alignment carries both bits and
    // belongs above the widget, not beside it. For a centred label 90 pixels wide over a field at
    // x 895 with width 120, left is 895 + 15 = 910 and right is 1000.
    if (align & (FL_ALIGN_TOP | FL_ALIGN_BOTTOM)) {
        if (align & FL_ALIGN_LEFT)
            extent.left = widget->x();
        else if (align & FL_ALIGN_RIGHT)
            extent.left = widget->x() + widget->w() - textW;
        else
            extent.left = widget->x() + (widget->w() - textW) / 2;
    } else if (align & FL_ALIGN_LEFT) {
        // For a field at x 610 and a label 200 pixels wide, left is 610 - 1 - 200 = 409 and right
        // becomes 609.
        extent.left = widget->x() - 1 - textW;
    } else {
        // With top, bottom and left ruled out, the side bit that remains is right, so the text
        // starts one pixel past the widget.
        extent.left = widget->x() + widget->w() + 1;
    }
    extent.right = extent.left + textW;
    return extent;
}

// The mask 15 covers the four side bits. With none of them set the label is centred inside the
// widget, and FL_ALIGN_INSIDE keeps it inside even when a side is given. Null is tested before the
// first character is read.
bool HasOutsideLabel(const Fl_Widget* widget) {
    const char* label = widget->label();
    return label && *label && (widget->align() & 15) != 0 && !(widget->align() & FL_ALIGN_INSIDE);
}

// Every label drawn outside its widget lies within the right-hand panel, past the margin that
// the pages' bars and buttons keep from its left edge, and within the window.
TEST_F(GuiLayout, LabelsStayInsideTheRightHandPanel) {
    const int panelLeft = g_Wizard->x();
    // Taken from the layout itself: Reset starts at 335 and the wizard at 325, so the margin is 10
    // and no label may begin left of 335.
    const int margin = g_Settings_ButtonReset->x() - panelLeft;
    // Counts the labels actually measured. Without it, a filter that skipped every widget would
    // leave the loop with nothing to check and the test would pass.
    int checked = 0;
    // Three of these pages are hidden, which does not matter here: measuring needs only the font,
    // the label and the stored geometry, not a drawn widget.
    for (Fl_Group* page : {g_PageSettings, g_PageVersion, g_PageConfirm, g_PageInstall}) {
        for (int i = 0; i < page->children(); i++) {
            const Fl_Widget* widget = page->child(i);
            if (!HasOutsideLabel(widget))
                continue;
            LabelExtent extent = OutsideLabelExtent(widget);
            SCOPED_TRACE(std::string(page->label()) + ": \"" + widget->label() + "\" from " +
                         std::to_string(extent.left) + " to " + std::to_string(extent.right));
            EXPECT_GE(extent.left, panelLeft + margin);
            // The right bound is the window's width of 1025 and not the wizard's edge, which lies
            // further out at 325 + 720 = 1045.
            EXPECT_LE(extent.right, g_Window->w());
            checked++;
        }
    }
    EXPECT_GE(checked, 14);  // the pages' labelled fields: a table row missing its label shows here
}

TEST_F(GuiLayout, WidgetSettings) {
    for (Fl_Text_Display* text : {g_Settings_TextGreetings, g_Confirm_TextReadyToInstall, g_Install_TextInstalling,
                                  g_Install_TextFinishedInstall, g_Install_TextAdditional}) {
        SCOPED_TRACE(text->y());
        // With no frame and the window's background colour, these displays look like plain text on
        // the page and not like editable fields.
        EXPECT_EQ(text->box(), FL_NO_BOX);
        EXPECT_EQ(text->color(), FL_BACKGROUND_COLOR);
        EXPECT_EQ(text->align(), FL_ALIGN_LEFT);
    }
    for (Fl_Check_Button* check :
         {g_Settings_CheckAdvancedSettings, g_Settings_CheckCustomVersion, g_Settings_CheckSkipSelfUpdate,
          g_Settings_CheckSkipConfigDownload, g_Settings_CheckForceScan, g_Settings_CheckBitwiseExact,
          g_Settings_CheckNoMultipartByteranges})
        EXPECT_EQ(check->down_box(), FL_DOWN_BOX) << check->label();
    // These labels go above their fields because there is no room beside them: the version tree
    // ends at x 345 + 540 = 885 and the fields start at 895.
    for (Fl_Output* size : {g_Version_OutputCurrentSize, g_Version_OutputFinalSize, g_Version_OutputAddedSize,
                            g_Version_OutputRemovedSize, g_Version_OutputDownloadSize})
        EXPECT_EQ(size->align(), FL_ALIGN_TOP) << size->label();
    // Labels without an explicit alignment sit left of the field.
    EXPECT_EQ(g_Settings_InputInstallDirectory->align(), FL_ALIGN_LEFT);
    EXPECT_EQ(g_Confirm_OutputInstallDirectory->align(), FL_ALIGN_LEFT);
    EXPECT_EQ(g_Version_ChoiceMirror->down_box(), FL_BORDER_BOX);
    EXPECT_EQ(g_Version_ChoiceMirror->align(), FL_ALIGN_TOP);
}

// The argument has the form of the compiler's __DATE__, which pads a one-digit day with a space.
// The second case requires that space to become a zero, so "Dec  1" turns into "Dec 01". The
// version number is written out here and must be updated together with the program's.
TEST(GuiTitle, VersionAndBuildDate) {
    EXPECT_EQ(GuiWindowTitle("Mar 17 2022"), "Gloamreach installer v1.10 (built on Mar 17 2022)");
    EXPECT_EQ(GuiWindowTitle("Dec  1 2026"), "Gloamreach installer v1.10 (built on Dec 01 2026)");
}

// Walks the JPEG segments in the embedded bytes by hand, then checks what FLTK decodes from them,
// so a replaced picture of the wrong size or encoding fails with a precise message.
TEST(GuiLeftPanel, BaselineJpegOfPanelSizeDecodedOnce) {
    // Fatal, so the byte reads below stay within the array.
    ASSERT_GT(LEFT_PANEL_JPEG_SIZE, 4u);
    EXPECT_EQ(LEFT_PANEL_JPEG[0], 0xFF);
    EXPECT_EQ(LEFT_PANEL_JPEG[1], 0xD8);
    // The first frame header must be SOF0 (baseline) with 8-bit samples, 550 rows, 325 columns, 3 components.
    bool foundFrame = false;
    // Offset 2 is the first marker after the two-byte start of image. The furthest byte read in
    // the body is frame[5], at i + 4 + 5 = i + 9, which is exactly what the bound protects.
    for (unsigned i = 2; i + 9 < LEFT_PANEL_JPEG_SIZE && !foundFrame;) {
        // Every segment must begin with 0xFF. If the walk lands anywhere else, the offsets below
        // would be meaningless, so the test stops and reports where.
        ASSERT_EQ(LEFT_PANEL_JPEG[i], 0xFF) << "at offset " << i;
        unsigned marker = LEFT_PANEL_JPEG[i + 1];
        // Big-endian, as JPEG stores it. The shift binds tighter than the OR, so no parentheses
        // are needed: bytes 00 10 give 16.
        unsigned length = LEFT_PANEL_JPEG[i + 2] << 8 | LEFT_PANEL_JPEG[i + 3];
        // Frame headers occupy this marker range except for three values that introduce other
        // kinds of segment. Taking one of those for a frame would read unrelated bytes as the
        // picture's size.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            EXPECT_EQ(marker, 0xC0u);
            const unsigned char* frame = LEFT_PANEL_JPEG + i + 4;
            EXPECT_EQ(frame[0], 8);
            // Height comes before width in the frame header. 550 is stored as 02 26, since 2 * 256
            // + 38 = 550, and 325 as 01 45, since 256 + 69 = 325.
            EXPECT_EQ(frame[1] << 8 | frame[2], 550);
            EXPECT_EQ(frame[3] << 8 | frame[4], 325);
            EXPECT_EQ(frame[5], 3);
            foundFrame = true;
        }
        // The stored length includes its own two bytes but not the two marker bytes, hence the
        // extra 2. A length of 16 moves i by 18, and even a length of 0 moves it forward, so the
        // loop ends.
        i += 2 + length;
    }
    EXPECT_TRUE(foundFrame);

    Fl_JPEG_Image* image = GetLeftPanelImage();
    ASSERT_NE(image, nullptr);
    // FLTK reports decoding problems through fail() instead of a null pointer, so the null check
    // above is not enough. Zero means the image loaded.
    EXPECT_EQ(image->fail(), 0);
    EXPECT_EQ(image->w(), 325);
    EXPECT_EQ(image->h(), 550);
    EXPECT_EQ(image->d(), 3);
    // A second call must return the same object. The image is shared with the box in the main
    // window, so callers must not delete it.
    EXPECT_EQ(GetLeftPanelImage(), image);
}

// getline drops the line ends but keeps blank lines, so "a\n\nb\n" gives "a", "" and "b". A final
// newline adds no extra entry, which is why the help test checks for it separately.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(GuiHelpWindow, LayoutAndText) {
    // This test has no fixture, so it arranges the display itself, and does so before show() needs
    // a connection to it.
    testing_support::EnsureXvfbDisplay();
    Fl_Double_Window* window = BuildHelpWindow();
    GuiInitHelp();
    window->show();
    Fl::flush();
    EXPECT_EQ(window, g_HelpWindow);
    // Sized to its text (GuiFit checks that the text fits), the display filling it inside a margin.
    EXPECT_STREQ(window->label(), "Gloamreach installer: help");
    // The expected size is derived from the window, not fixed, so the help text may grow without
    // changing this row. The margin is 20 on each side: in a window 600 wide the display would run
    // from 20 to 580.
    ExpectChildren(window, {{NAMED(g_Help_TextParameters), "Fl_Text_Display", 20, 20, window->w() - 40,
                             window->h() - 40, nullptr, nullptr}});
    // Making the display the resizable child lets it take up any change in window size while the
    // margin stays constant.
    EXPECT_EQ(window->resizable(), g_Help_TextParameters);
    EXPECT_EQ(g_Help_TextParameters->box(), FL_NO_BOX);
    EXPECT_EQ(g_Help_TextParameters->color(), FL_BACKGROUND_COLOR);

    ASSERT_NE(g_Help_TextParameters->buffer(), nullptr);
    // text() returns a malloc'd copy that the caller owns. It is copied into a std::string before
    // being freed, because the checks below still need the contents.
    char* shown = g_Help_TextParameters->buffer()->text();
    std::string text = shown;
    free(shown);
    EXPECT_EQ(text, HELP_TEXT);
    EXPECT_EQ(text.back(), '\n');
    // Comparing line by line makes gtest point at the differing entries. The list repeats the help
    // text on purpose, so changing an option means editing both places.
    EXPECT_EQ(Lines(text), (std::vector<std::string>{
                               "List of command line parameters:",
                               "",
                               "--help, --installer-version",
                               "    Display this list of parameters, or this installer's version.",
                               "",
                               "--unattended",
                               "    Install game without any human intervention.",
                               "    The most recent stable version is installed by default",
                               "    into the directory where this installer is located.",
                               "    BEWARE: it won't ask for any confirmation!",
                               "    Make sure to look into glr_installer.log after it finishes.",
                               "    Without a display: no window, progress on standard output.",
                               "    Exit code 0 done, 2 low on space, 3 error or unknown option.",
                               "",
                               "--version {ver}",
                               "    Install the version {ver} instead of the default one.",
                               "    Only has effect when combined with --unattended.",
                               "-v, --verbose",
                               "    Without a display, print the log's lines too.",
                               "--ignore-space-warning",
                               "    Go on past the low-space warning instead of exit code 2.",
                               "",
                               "The Advanced settings, for --unattended runs:",
                               "",
                               "--mirror {name}",
                               "    Prefer the mirror {name} of the configuration.",
                               "--no-multipart",
                               "    Ask for one byte range per request (for servers and proxies",
                               "    that mishandle multipart answers; others are detected anyway).",
                               "--bitwise",
                               "    Make the archives byte-identical to the published ones.",
                               "--force-scan",
                               "    Analyse every archive even if the last scan seems current.",
                               "--skip-config-download",
                               "    Use the glr_installer.ini already in the install directory.",
                               "--skip-self-update",
                               "    Do not replace the installer by a newer one (unattended runs",
                               "    never do; the flag is accepted for scripts that pass it).",
                           }));
    // FLTK's window list is shared by the whole process, so the help window is hidden here to keep
    // it from staying shown during later tests.
    window->hide();
}

}  // namespace
