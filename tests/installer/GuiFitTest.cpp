// gtest first: X11 headers define None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input_.H>
#include <FL/Fl_Menu_.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>
#include <FL/Fl_Wizard.H>
#include <FL/fl_draw.H>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gui/GuiDialog.h"
#include "gui/GuiGlobal.h"
#include "gui/GuiHelp.h"
#include "gui/GuiPhaseMark.h"
#include "gui/GuiScale.h"
#include "gui/GuiWidgets.h"
#include "gui/ProgressIndicatorGui.h"
#include "installer/GuiTestWindow.h"
#include "support/InstallDirFixture.h"

namespace {

// Passing 0 as the width to fl_measure turns wrapping off, so the result is the width of the
// widest line as written; the last 0 keeps "@" from being drawn as a symbol. The font set here
// stays current after the call.
int TextWidth(const std::string& text, Fl_Font font, Fl_Fontsize size) {
    fl_font(font, size);
    int w = 0, h = 0;
    fl_measure(text.c_str(), w, h, 0);
    return w;
}

// Text displays usually carry no label, and streaming a null char pointer is not allowed, so
// "<text>" stands in for it.
std::string Describe(Fl_Widget* widget, const std::string& what) {
    std::ostringstream out;
    out << (widget->label() ? widget->label() : "<text>") << " at " << widget->x() << "," << widget->y() << " "
        << widget->w() << "x" << widget->h() << ": " << what;
    return out.str();
}

// Every line of a text panel within its width, and all lines within its height, so that the
// panel neither clips nor grows scrollbars.
void CheckTextPanel(Fl_Text_Display* display, std::vector<std::string>& problems) {
    if (!display->buffer())
        return;
    // text() hands out a malloc'ed copy that the caller owns, so it is copied into a string and
    // then released with free, not delete.
    char* raw = display->buffer()->text();
    std::string text = raw;
    free(raw);
    std::istringstream lines(text);
    // A final line break starts a line of its own, which the display makes room for.
    int count = !text.empty() && text.back() == '\n' ? 1 : 0;
    // getline yields no extra empty line after a final break, which is why count may start at 1:
    // "a\nb\n" gives 1 + 2 = 3 lines, "a\nb" gives 2, and an empty text 0.
    for (std::string line; std::getline(lines, line); count++) {
        // Each line is measured alone, so that every line wider than the display less 8 px is
        // reported with its own text.
        int width = TextWidth(line, display->textfont(), display->textsize());
        if (width > display->w() - 8)
            problems.push_back(Describe(display, "line \"" + line + "\" is " + std::to_string(width) + " px wide"));
    }
    // fl_height() reads the current font, and an empty text never entered the loop that sets it,
    // so the font is set again here.
    fl_font(display->textfont(), display->textsize());
    if (count * fl_height() + 3 > display->h())
        problems.push_back(Describe(display, std::to_string(count) + " lines do not fit"));
    // Its scrollbars are its children; drawn, the display shows them only when the text does not fit.
    if (display->visible_r())
        for (int i = 0; i < display->children(); i++)
            if (display->child(i)->visible())
                problems.push_back(Describe(display, "shows a scrollbar"));
}

// Labels drawn inside their widget must fit it; those to the left of a field must fit between
// the page's edge and the field, those above it within the field's width.
void CheckLabels(Fl_Group* page, std::vector<std::string>& problems) {
    // Only direct children are looked at; widgets nested in a group inside the page are not
    // descended into.
    for (int i = 0; i < page->children(); i++) {
        Fl_Widget* widget = page->child(i);
        // This comes before the label check because a panel's content lives in its buffer, and a
        // panel without a label would otherwise be skipped.
        if (Fl_Text_Display* display = dynamic_cast<Fl_Text_Display*>(widget)) {
            CheckTextPanel(display, problems);
            continue;
        }
        if (!widget->label() || !*widget->label())
            continue;
        const int width = TextWidth(widget->label(), widget->labelfont(), widget->labelsize());
        // The whole width is the default, which also serves fields whose label sits above them.
        int room = widget->w();
        // Fl_Check_Button is itself an Fl_Button, so it must be tested first or the room for its
        // square would not be taken off. A 200 px wide check button with a 14 px label has 200 -
        // 14 - 8 = 178 px for text.
        if (dynamic_cast<Fl_Check_Button*>(widget))
            room = widget->w() - widget->labelsize() - 8;  // the check square and its spacing
        else if (dynamic_cast<GuiPhaseMark*>(widget))
            room = widget->w() - GuiPhaseMark::MarkWidth(widget->labelsize());
        else if (dynamic_cast<Fl_Button*>(widget))
            room = widget->w() - 6;
        else if ((dynamic_cast<Fl_Input_*>(widget) || dynamic_cast<Fl_Menu_*>(widget)) &&
                 !(widget->align() & FL_ALIGN_TOP))
            room = widget->x() - page->x() - 4;
        // A label exactly as wide as its room passes. For a field at x 150 with its label to the
        // left, on a page starting at x 30, the room is 150 - 30 - 4 = 116 px.
        if (width > room)
            problems.push_back(Describe(widget, std::to_string(width) + " px of label in " + std::to_string(room)));
    }
}

// Each widget of a page inside the window (the Settings page's own overhang excepted).
void CheckInsideWindow(Fl_Group* page, std::vector<std::string>& problems) {
    for (int i = 0; i < page->children(); i++) {
        Fl_Widget* widget = page->child(i);
        // FLTK positions count from the window's corner, not from the parent group's, so they
        // compare directly with the window's size. Touching the right or bottom edge is allowed.
        if (widget->x() < 0 || widget->y() < 0 || widget->x() + widget->w() > g_Window->w() ||
            widget->y() + widget->h() > g_Window->h())
            problems.push_back(Describe(widget, "outside the window"));
    }
}

struct Screen {
    int w, h;
    double factor;
};
const Screen SCREENS[] = {{1024, 768, 1}, {1024, 768, 2}, {1920, 1080, 1}, {1920, 1080, 2}, {1280, 800, 1.25}};

std::string Name(const Screen& screen) {
    return std::to_string(screen.w) + "x" + std::to_string(screen.h) + " at " + std::to_string(screen.factor);
}

TEST(GuiFit, FactorFromResolution) {
    // The pairs pin the steps from both sides: 110 still gives 1 while 120 gives 1.25, and 168
    // gives 1.5 while 191 already gives 2. Below 96 the factor stays at 1. All four factors are
    // exact in binary, so comparing doubles with EXPECT_EQ is sound.
    const std::pair<double, double> cases[] = {{72, 1},    {96, 1},    {110, 1}, {120, 1.25}, {140, 1.25},
                                               {144, 1.5}, {168, 1.5}, {191, 2}, {192, 2},    {300, 2}};
    for (const auto& c : cases) EXPECT_EQ(GuiScaleForDpi(c.first), c.second) << c.first << " dpi";
}

// The window fits each screen and, on every page, every label fits its place.
TEST(GuiFit, EveryPageFitsEveryScreen) {
    for (const Screen& screen : SCREENS) {
        SCOPED_TRACE(Name(screen));
        ShownMainWindow();
        GuiFitMainWindow(screen.w, screen.h, screen.factor);
        GuiToInitialState();
        EXPECT_LE(g_Window->w(), screen.w);
        EXPECT_LE(g_Window->h(), screen.h);
        // The scale in use may be lower than the one asked for when the screen is small: 1024x768
        // at 2 passes with anything from 1.25 up.
        EXPECT_GE(GuiCurrentScale(), screen.factor == 1 ? 1.0 : 1.25);
        // The Install page's longest texts: a resumed download and the finished page.
        ShowInstallingText("Resuming: 745 kB already downloaded");
        // Every text the page can show, the widest of each: the running phase is bold.
        for (Fl_Widget* hidden : {g_Install_TextFinishedInstall, g_Install_TextAdditional}) hidden->show();
        // All four phases are made current at once, a state chosen for measuring, so that one pass
        // sees each label in bold.
        for (GuiPhaseMark* phase :
             {g_Install_PhaseDownload, g_Install_PhaseVerify, g_Install_PhaseRepack, g_Install_PhaseFinalize})
            phase->SetState(GuiPhaseMark::Current);
        // copy_label keeps its own copy; label() would store only the pointer, which dangles once
        // this statement's temporary string is gone.
        g_Install_OutputRemainDownload->copy_label(FormatDownloadStats(888888888, 999999999, 3 * 3600 + 0.5).c_str());
        // The Confirm page after a failed download.
        ShowStoppedText(false, 888888888);
        // Problems are gathered over all four pages and reported together, so one bad label does
        // not hide the others.
        std::vector<std::string> problems;
        for (Fl_Group* page : {g_PageSettings, g_PageVersion, g_PageConfirm, g_PageInstall}) {
            // The page has to be the wizard's current one before it is checked, as CheckTextPanel
            // looks at scrollbars only on visible panels.
            g_Wizard->value(page);
            g_Window->redraw();
            // Draws at once without an event loop, so the scrollbars are in their final state when
            // CheckLabels reads them.
            Fl::flush();
            CheckLabels(page, problems);
            if (page != g_PageSettings)
                CheckInsideWindow(page, problems);
        }
        for (const std::string& problem : problems) ADD_FAILURE() << problem;
    }
}

TEST(GuiFit, NarrowScreenNarrowsTheLeftPanelOnly) {
    ShownMainWindow();
    GuiFitMainWindow(1024, 768, 1);
    EXPECT_EQ(GuiCurrentScale(), 1.0);
    EXPECT_LE(g_Window->w(), 1014);
    EXPECT_EQ(g_Window->h(), 550);
    EXPECT_EQ(g_Wizard->x(), g_Window->child(1)->w());
    // The part right of the left panel keeps its 700 px, so with a window of at most 1014 px the
    // left panel gets at most 314.
    EXPECT_EQ(g_Window->w() - g_Wizard->x(), 700);
    EXPECT_EQ(g_Settings_ButtonNext->w(), 80);
}

// The error of a server that went away mid-download, and a long question, at both widths.
TEST(GuiFit, MessageBoxesWrapAndKeepTheirButtons) {
    testing_support::EnsureXvfbDisplay();
    const std::string longError =
        "ERROR: Source http://127.0.0.1:41377/versions/1.0/ failed: Unexpected CURL error 18 on URL "
        "http://127.0.0.1:41377/versions/1.0/glr_base01.pk4: transfer closed with 2126797 bytes remaining to read";
    // With no space among the 400 letters, wrapping between words cannot help; this text fits only
    // if the word itself is broken.
    const std::string longWord = "ERROR: " + std::string(400, 'x');
    for (int screenW : {1024, 1920, 640}) {
        for (const std::string& text : {longError, longWord}) {
            SCOPED_TRACE(std::to_string(screenW) + " " + text.substr(0, 40));
            // The cast gives both list elements one type, without which the loop's list could not
            // be deduced. A null second label stands for a dialog with one button.
            for (const char* second : {(const char*)nullptr, "Stop"}) {
                // Deleting an Fl_Window deletes its children too, so each dialog is gone before
                // the next is built.
                std::unique_ptr<Fl_Window> box(GuiBuildDialog("!", text, "Close", second, screenW));
                // Integer arithmetic: the limits are 921, 1728 and 576 px for the three screens.
                EXPECT_LE(box->w(), screenW * 9 / 10);
                int buttons = 0;
                for (int i = 0; i < box->children(); i++) {
                    Fl_Widget* child = box->child(i);
                    EXPECT_GE(child->x(), 0);
                    EXPECT_LE(child->x() + child->w(), box->w());
                    EXPECT_LE(child->y() + child->h(), box->h());
                    if (dynamic_cast<Fl_Button*>(child)) {
                        buttons++;
                        EXPECT_LE(TextWidth(child->label(), child->labelfont(), child->labelsize()), child->w());
                    } else if (child->label() && strlen(child->label()) > 10) {
                        // The message, wrapped within its box.
                        fl_font(child->labelfont(), child->labelsize());
                        // w goes in as the wrapping width and comes back as the width really used,
                        // so a word too long to wrap shows up as w larger than the child.
                        int w = child->w(), h = 0;
                        fl_measure(child->label(), w, h, 0);
                        EXPECT_LE(w, child->w());
                        EXPECT_LE(h, child->h());
                    }
                }
                EXPECT_EQ(buttons, second ? 2 : 1);
            }
        }
    }
}

// A failure in the player's words with the library's text behind "Details": shown, the details
// fit inside the grown box, the buttons move below them, and hidden again all is as before.
TEST(GuiFit, DetailsToggleGrowsTheBoxAndKeepsItsButtons) {
    testing_support::EnsureXvfbDisplay();
    const std::string details =
        "No source is left: (1) Source http://127.0.0.1:41377/versions/1.0/ failed: Unexpected CURL error 18 on URL "
        "http://127.0.0.1:41377/versions/1.0/glr_base01.pk4: transfer closed with 2126797 bytes remaining to read "
        "(2) Source http://127.0.0.1:41378/versions/1.0/ failed: Unexpected CURL error 7 on URL "
        "http://127.0.0.1:41378/versions/1.0/glr_base01.pk4: Failed to connect to 127.0.0.1 port 41378";
    const std::string text =
        "The connection to the server was lost during the download.\n4.3 MB already downloaded are kept.\n"
        "Check the internet connection, then press START again: the download goes on where it stopped.";
    for (int screenW : {1024, 1920, 640}) {
        SCOPED_TRACE(screenW);
        std::unique_ptr<Fl_Window> box(GuiBuildDialog("!", text, "Close", nullptr, screenW, details));
        Fl_Button* toggle = nullptr;
        Fl_Box* detailsBox = nullptr;
        for (int i = 0; i < box->children(); i++) {
            Fl_Widget* child = box->child(i);
            if (child->label() && std::string(child->label()) == "Details")
                toggle = dynamic_cast<Fl_Button*>(child);
            // The details box is known only by being the hidden Fl_Box, so this search has to run
            // before the first toggle makes it visible.
            if (!child->visible() && dynamic_cast<Fl_Box*>(child))
                detailsBox = dynamic_cast<Fl_Box*>(child);
        }
        // These are fatal checks because both pointers are dereferenced right after.
        ASSERT_NE(toggle, nullptr);
        ASSERT_NE(detailsBox, nullptr);
        // Wrapped, the library's text keeps every character but the breaks put in.
        std::string joined;
        // Only line breaks are dropped, so the comparison holds only if breaks were added beside
        // the spaces and not in place of them.
        for (char c : std::string(detailsBox->label()))
            if (c != '\n')
                joined += c;
        EXPECT_EQ(joined, details);
        const int closedH = box->h();
        toggle->do_callback();
        EXPECT_TRUE(detailsBox->visible());
        EXPECT_STREQ(toggle->label(), "Hide details");
        EXPECT_GT(box->h(), closedH);
        EXPECT_LE(box->w(), screenW * 9 / 10);
        fl_font(detailsBox->labelfont(), detailsBox->labelsize());
        // Measured 8 px narrower than the box, so the text must fit its height even with a margin
        // at the sides.
        int w = detailsBox->w() - 8, h = 0;
        fl_measure(detailsBox->label(), w, h, 0);
        EXPECT_LE(w, detailsBox->w());
        EXPECT_LE(h, detailsBox->h());
        for (int i = 0; i < box->children(); i++) {
            Fl_Widget* child = box->child(i);
            EXPECT_LE(child->x() + child->w(), box->w());
            EXPECT_LE(child->y() + child->h(), box->h());
            if (dynamic_cast<Fl_Button*>(child)) {
                // Top edge at or below the details' bottom edge: a button left at its old place
                // would be covered by the details.
                EXPECT_GE(child->y(), detailsBox->y() + detailsBox->h());
                EXPECT_LE(TextWidth(child->label(), child->labelfont(), child->labelsize()), child->w());
            }
        }
        toggle->do_callback();
        EXPECT_FALSE(detailsBox->visible());
        EXPECT_EQ(box->h(), closedH);
    }
}

TEST(GuiFit, LongWordsAreBrokenOnlyWhereTooLong) {
    testing_support::EnsureXvfbDisplay();
    // GuiBreakLongWords takes no font and fl_width below uses the current one, so the font is set
    // once before both.
    fl_font(FL_HELVETICA, 14);
    EXPECT_EQ(GuiBreakLongWords("short words stay", 100), "short words stay");
    std::string broken = GuiBreakLongWords("see http://example.org/versions/1.0/glr_base01.pk4 now", 120);
    EXPECT_NE(broken.find('\n'), std::string::npos);
    std::string joined;
    for (char c : broken)
        if (c != '\n')
            joined += c;
    // Equal once the breaks are removed: no character is lost and no hyphen is added at a break.
    EXPECT_EQ(joined, "see http://example.org/versions/1.0/glr_base01.pk4 now");
    std::istringstream lines(broken);
    // The inner loop reuses line for the single words, which is fine since the stream holds its
    // own copy. The limit applies to each word; a line of several words may be wider than 120 px.
    for (std::string line; std::getline(lines, line);)
        for (std::istringstream words(line); words >> line;) EXPECT_LE(fl_width(line.c_str()), 120) << line;
}

TEST(GuiFit, HelpWindowShowsItsWholeText) {
    testing_support::EnsureXvfbDisplay();
    for (const Screen& screen : SCREENS) {
        SCOPED_TRACE(Name(screen));
        const std::string factor = std::to_string(screen.factor);
        // The calls below take no factor, so it reaches them through the environment and must be
        // set before the window is built.
        testing_support::ScopedEnv scale("GLR_GUI_SCALE", factor.c_str());
        // Drops the window of the previous round before a new one is built; on a null pointer
        // delete does nothing.
        delete g_HelpWindow;
        BuildHelpWindow();
        GuiInitHelp(screen.w, screen.h);
        std::vector<std::string> problems;
        CheckTextPanel(g_Help_TextParameters, problems);
        for (const std::string& problem : problems) ADD_FAILURE() << problem;
        // At most nine tenths of the screen each way, for example 1152x720 on the 1280x800 one.
        EXPECT_LE(g_HelpWindow->w(), screen.w * 9 / 10);
        EXPECT_LE(g_HelpWindow->h(), screen.h * 9 / 10);
    }
}

}  // namespace
