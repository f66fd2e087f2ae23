// The Settings page's directory entry, its options and Reset.

#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Tree.H>

#include "actions/Actions.h"
#include "ferry/base/StdFilesystem.h"
#include "gui/GuiPages.h"
#include "gui/GuiUtils.h"
#include "gui/GuiWidgets.h"
#include "platform/ExecutablePath.h"

#include <string>
#include <vector>

namespace {

// Canonical form of a typed path with ".." in it; false when it cannot be resolved.
bool ResolveDotDot(std::string& text) {
    // Text without ".." is left exactly as typed, so plain typing never gets rewritten here.
    if (text.find("..") == std::string::npos)
        return true;
    try {
        // Resolving needs a path that exists: "/games/a/../b" becomes "/games/b" if it can be
        // followed. When this throws, the assignment has not happened and the text keeps its typed
        // form.
        text = stdext::canonical(text).string();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

struct PathKind {
    bool exists = false;
    bool directory = false;
    bool unknown = false;  // the file system refused to tell (no search permission, ...)
};

// Turns file system errors into the unknown flag, so the handler that runs on each keystroke does
// not throw because of an unreadable path.
PathKind ExamineTypedPath(const std::string& text) {
    PathKind kind;
    try {
        kind.exists = stdext::exists(text);
        kind.directory = kind.exists && stdext::is_directory(text);
    } catch (const std::exception&) {
        kind.unknown = true;
    }
    return kind;
}

// Unlocked by "Advanced settings".
std::vector<Fl_Check_Button*> AdvancedOptions() {
    return {g_Settings_CheckSkipSelfUpdate, g_Settings_CheckSkipConfigDownload, g_Settings_CheckForceScan,
            g_Settings_CheckBitwiseExact, g_Settings_CheckNoMultipartByteranges};
}

}  // namespace

void cb_Settings_InputInstallDirectory(Fl_Widget*) {
    Fl_Input* input = g_Settings_InputInstallDirectory;
    std::string typed = input->value();
    std::string text = typed;
    bool resolved = ResolveDotDot(text);
    // Written back only when it was rewritten, because setting the value moves the cursor and
    // would disturb the typing.
    if (text != typed)
        input->value(text.c_str());

    // Static, so the colour is taken once, on the first call, before this handler has turned the
    // field red. Read on each call, it could take red for the default.
    static const Fl_Color DefaultColor = input->color();
    PathKind kind = ExamineTypedPath(text);
    // A dot that remains after resolving makes the path invalid, so "/games/v1.2" is refused. A
    // path that does not exist yet is accepted, as it can be created; an existing one must be a
    // directory.
    bool invalid = !resolved || text.find('.') != std::string::npos || !stdext::path(text).is_absolute() ||
                   kind.unknown || (kind.exists && !kind.directory);
    if (invalid) {
        input->color(FL_RED);
        g_Settings_ButtonRestartNewDir->deactivate();
    } else {
        input->color(DefaultColor);
        g_Settings_ButtonRestartNewDir->activate();
    }
    input->redraw();

    // Only the current directory can be installed into; another one needs a restart there.
    if (text != OsUtils::GetCwd()) {
        g_Settings_ButtonRestartNewDir->label(kind.directory ? "Restart" : "Create and Restart");
        g_Settings_ButtonRestartNewDir->show();
        g_Settings_ButtonNext->deactivate();
    } else {
        g_Settings_ButtonRestartNewDir->hide();
        g_Settings_ButtonNext->activate();
    }
}

void cb_Settings_ButtonBrowseInstallDirectory(Fl_Widget*) {
    const char* dir = GuiChooseDirectory("Choose where to install Gloamreach");
    // A null result leaves the field and the page as they were.
    if (!dir)
        return;
    g_Settings_InputInstallDirectory->value(dir);
    // Setting the value from code does not trigger the callback, so the checks on the new path are
    // started by hand.
    g_Settings_InputInstallDirectory->do_callback();
}

void cb_Settings_CheckAdvancedSettings(Fl_Widget*) {
    bool unlocked = g_Settings_CheckAdvancedSettings->value() != 0;
    for (Fl_Check_Button* option : AdvancedOptions()) {
        if (unlocked) {
            option->activate();
        } else {
            // Cleared as well as locked, so an option ticked earlier cannot still take effect
            // after the advanced settings are switched off.
            option->value(0);
            option->deactivate();
        }
    }
}

// Setting a widget's value does not run its handler, so each value that others depend on is
// followed by an explicit callback. The one for the advanced check box is what clears and locks
// its five options.
void cb_Settings_ButtonReset(Fl_Widget*) {
    Actions::ResetRunState();
    g_Settings_InputInstallDirectory->value(OsUtils::GetCwd().c_str());
    g_Settings_InputInstallDirectory->do_callback();
    g_Settings_CheckCustomVersion->value(0);
    g_Settings_CheckAdvancedSettings->value(0);
    g_Settings_CheckAdvancedSettings->do_callback();
    g_Version_InputCustomManifestUrl->value("");
    g_Version_TreeVersions->do_callback();
    // Emptied last, after the version tree's handler has run.
    for (Fl_Output* size : {g_Version_OutputCurrentSize, g_Version_OutputFinalSize, g_Version_OutputAddedSize,
                            g_Version_OutputRemovedSize, g_Version_OutputDownloadSize})
        size->value("");
}
