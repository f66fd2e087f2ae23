// gtest first: X11 headers define None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_File_Chooser.H>
#include <FL/Fl_File_Input.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Tree.H>
#include <FL/Fl_Wizard.H>
#include <FL/fl_draw.H>

#include <array>
#include <functional>
#include <vector>

#include "gui/GuiUtils.h"
#include "gui/GuiWidgets.h"
#include "installer/GuiTestWindow.h"

namespace {

using Rgb = std::array<int, 3>;

// Walks the widget tree depth first: the root, then each child's whole subtree in child order. The
// loop reads the child count afresh each round, so a visitor must not add or remove children on
// the way.
void ForEachWidget(Fl_Widget* root, const std::function<void(Fl_Widget*)>& visit) {
    visit(root);
    if (Fl_Group* group = root->as_group())
        for (int i = 0; i < group->children(); i++) ForEachWidget(group->child(i), visit);
}

// Returns the root and descendants that are a T or derive from T, in the order ForEachWidget meets
// them. Asking for Fl_Button therefore also yields check buttons, and Fl_Input also yields
// Fl_Output widgets. The pointers are borrowed and dangle once ShownMainWindow replaces the
// window.
template <class T>
std::vector<T*> WidgetsOf(Fl_Widget* root) {
    std::vector<T*> found;
    ForEachWidget(root, [&](Fl_Widget* w) {
        if (T* t = dynamic_cast<T*>(w))
            found.push_back(t);
    });
    return found;
}

// What the window shows on screen at (x, y). The server draws asynchronously, so the pixel is read
// again until it matches or a few seconds have passed; the last value read is returned.
Rgb PixelAt(Fl_Window* window, int x, int y, Rgb wanted) {
    // No channel can be -1, so this matches no wanted colour and at least one pixel is read.
    Rgb rgb = {-1, -1, -1};
    // 150 rounds of up to 0.02 seconds each allow about 3 seconds of waiting.
    for (int attempt = 0; attempt < 150 && rgb != wanted; attempt++) {
        Fl::wait(0.02);
        Fl::flush();
        // fl_read_image reads from the current window, and drawing during the flush can leave
        // another one current.
        window->make_current();
        // Given no buffer, fl_read_image allocates one with new[], here three bytes for red, green
        // and blue, which the caller has to free.
        uchar* pixel = fl_read_image(nullptr, x, y, 1, 1);
        rgb = {pixel[0], pixel[1], pixel[2]};
        delete[] pixel;
    }
    return rgb;
}

TEST(GuiStyles, ColoursOfTheFlatLook) {
    ShownMainWindow();
    // FL_BACKGROUND_COLOR is a palette index, so get_color first turns it into packed RGB, here
    // 0xF0F0F000, to compare like with like.
    EXPECT_EQ(Fl::get_color(FL_BACKGROUND_COLOR), fl_rgb_color(240, 240, 240));
    EXPECT_EQ(ProgressFillColor(), fl_rgb_color(0, 255, 0));
    EXPECT_EQ(ButtonNormalColor(), fl_rgb_color(225, 225, 225));
    EXPECT_EQ(ButtonDownColor(), fl_rgb_color(204, 228, 247));
}

TEST(GuiStyles, MainWindowWidgetsByClass) {
    ShownMainWindow();
    // Untouched reference widgets show what the toolkit default is.
    Fl_Check_Button defaultCheck(0, 0, 10, 10);
    Fl_Input defaultInput(0, 0, 10, 10);
    Fl_Choice defaultChoice(0, 0, 10, 10);
    Fl_Progress defaultProgress(0, 0, 10, 10);

    std::vector<Fl_Button*> plainButtons;
    for (Fl_Button* button : WidgetsOf<Fl_Button>(g_Window))
        if (!dynamic_cast<Fl_Check_Button*>(button))
            plainButtons.push_back(button);
    // The loop below would pass on an empty list, so the count is pinned; a button added to the
    // window has to be counted here too.
    EXPECT_EQ(plainButtons.size(), 14u);
    for (Fl_Button* button : plainButtons) {
        SCOPED_TRACE(button->label());
        EXPECT_EQ(button->box(), FL_BORDER_BOX);
        EXPECT_EQ(button->down_box(), FL_BORDER_BOX);
        EXPECT_EQ(button->color(), ButtonNormalColor());
        EXPECT_EQ(button->selection_color(), ButtonDownColor());
    }
    std::vector<Fl_Check_Button*> checks = WidgetsOf<Fl_Check_Button>(g_Window);
    EXPECT_EQ(checks.size(), 7u);
    for (Fl_Check_Button* check : checks) {
        SCOPED_TRACE(check->label());
        // A check button is also an Fl_Button, so this fails if the flat button style is applied
        // to it as well.
        EXPECT_EQ(check->box(), defaultCheck.box());
        EXPECT_EQ(check->down_box(), FL_DOWN_BOX);
        EXPECT_EQ(check->color(), defaultCheck.color());
        EXPECT_EQ(check->selection_color(), defaultCheck.selection_color());
    }
    std::vector<Fl_Output*> outputs = WidgetsOf<Fl_Output>(g_Window);
    EXPECT_EQ(outputs.size(), 14u);
    for (Fl_Output* output : outputs) {
        SCOPED_TRACE(output->label());
        EXPECT_EQ(output->box(), FL_BORDER_BOX);
        // The stored colour must be the palette index itself; an RGB value of the same grey would
        // not compare equal.
        EXPECT_EQ(output->color(), FL_BACKGROUND_COLOR);
    }
    for (Fl_Progress* progress : WidgetsOf<Fl_Progress>(g_Window)) {
        EXPECT_EQ(progress->selection_color(), ProgressFillColor()) << progress->label();
        EXPECT_EQ(progress->box(), defaultProgress.box());
    }
    // These two are named because WidgetsOf<Fl_Input> would also return the outputs, which are
    // styled differently.
    for (Fl_Input* input : {g_Settings_InputInstallDirectory, g_Version_InputCustomManifestUrl}) {
        EXPECT_EQ(input->box(), defaultInput.box());
        EXPECT_EQ(input->color(), defaultInput.color());
    }
    EXPECT_EQ(g_Version_ChoiceMirror->box(), defaultChoice.box());
    EXPECT_EQ(g_Version_ChoiceMirror->color(), defaultChoice.color());
}

TEST(GuiStyles, FileChooserButtonsAndFileInput) {
    // This test does not go through ShownMainWindow, so it has to provide the display itself.
    testing_support::EnsureXvfbDisplay();
    Fl_File_Chooser chooser(".", "*", Fl_File_Chooser::CREATE | Fl_File_Chooser::DIRECTORY, "Choose");
    Fl_Widget* window = chooser.newButton->window();
    ASSERT_NE(window, nullptr);
    GuiSetStyles(window);

    std::vector<Fl_Return_Button*> okButtons = WidgetsOf<Fl_Return_Button>(window);
    ASSERT_FALSE(okButtons.empty());
    for (Fl_Return_Button* ok : okButtons) {
        EXPECT_EQ(ok->box(), FL_BORDER_BOX);
        EXPECT_EQ(ok->color(), ButtonNormalColor());
    }
    std::vector<Fl_File_Input*> fileInputs = WidgetsOf<Fl_File_Input>(window);
    // Exactly one is required, and the test stops otherwise, because element 0 is read next.
    ASSERT_EQ(fileInputs.size(), 1u);
    EXPECT_EQ(fileInputs[0]->box(), FL_BORDER_BOX);
    EXPECT_EQ(fileInputs[0]->down_box(), FL_BORDER_BOX);
    EXPECT_EQ(chooser.newButton->box(), FL_BORDER_BOX);
    Fl_Check_Button defaultCheck(0, 0, 10, 10);
    EXPECT_EQ(chooser.showHiddenButton->box(), defaultCheck.box());
    EXPECT_EQ(chooser.showHiddenButton->color(), defaultCheck.color());
}

// What a player sees: outputs on the background grey, progress fill pure green.
TEST(GuiStyles, DrawnColoursOnScreen) {
    const Rgb GREY = {240, 240, 240};
    const Rgb GREEN = {0, 255, 0};
    Fl_Window* window = ShownMainWindow();
    g_Wizard->value(g_PageConfirm);
    // The first GREY only tells PixelAt when to stop polling. After a timeout the comparison fails
    // and reports the colour last read.
    EXPECT_EQ(PixelAt(window, 600, 255, GREY), GREY);  // inside the empty Current Size output
    g_Wizard->value(g_PageVersion);
    EXPECT_EQ(PixelAt(window, 960, 70, GREY), GREY);  // inside the Current Size output

    g_Wizard->value(g_PageInstall);
    g_Install_ProgressVerify->value(100);
    EXPECT_EQ(PixelAt(window, 545, 180, GREEN), GREEN);
    g_Install_ProgressVerify->value(0);
    g_Wizard->value(g_PageSettings);
}

}  // namespace
