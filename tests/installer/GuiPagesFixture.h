#pragma once

// The main window in its starting state with its handlers bound and the Settings page reset, shown on the private
// display, and a fresh dot-free working directory for each test.

#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Text_Display.H>
#include <FL/Fl_Tree.H>
#include <FL/Fl_Wizard.H>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gui/GuiGlobal.h"
#include "gui/GuiPages.h"
#include "gui/GuiWidgets.h"
#include "installer/GuiDialogDriver.h"
#include "installer/GuiTestWindow.h"
#include "state/State.h"
#include "support/TestSupport.h"

class GuiPagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        _previousDir = std::filesystem::current_path().string();
        cwd = std::filesystem::canonical(_dir.path()).string();
        ASSERT_EQ(chdir(cwd.c_str()), 0);
        ShownMainWindow();
        GuiToInitialState();
        ResetDialogDriver();
        GuiInstallCallbacks();
        g_Wizard->value(g_PageSettings);
        Fl::flush();
    }
    void TearDown() override {
        StopDialogDriver();
        g_state->Reset();
        ASSERT_EQ(chdir(_previousDir.c_str()), 0);
    }

    // Types `text` at the end of the input one character at a time, as a user would.
    static void Type(Fl_Input* input, const std::string& text) {
        for (char c : text) {
            std::string value = std::string(input->value()) + c;
            input->value(value.c_str());
            input->do_callback();
        }
    }
    static void Enter(Fl_Input* input, const std::string& text) {
        input->value(text.c_str());
        input->do_callback();
    }

    std::string cwd;

private:
    testing_support::ScopedTempDir _dir;
    std::string _previousDir;
};

template <class T>
std::vector<T*> WidgetsOf(Fl_Widget* root) {
    std::vector<T*> found;
    if (T* t = dynamic_cast<T*>(root))
        found.push_back(t);
    if (Fl_Group* group = root->as_group())
        for (int i = 0; i < group->children(); i++)
            for (T* t : WidgetsOf<T>(group->child(i))) found.push_back(t);
    return found;
}

// The text a display shows; FLTK hands out a copy that the caller must free.
inline std::string TextOf(Fl_Text_Display* display) {
    char* text = display->buffer()->text();
    std::string copy = text;
    free(text);
    return copy;
}
