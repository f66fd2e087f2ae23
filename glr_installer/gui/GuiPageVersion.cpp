// The Version page's state: which controls the selection and the custom URL unlock.

#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Tree.H>

#include <string>

#include "actions/Actions.h"
#include "ferry/base/Path.h"
#include "gui/GuiPages.h"
#include "gui/GuiWidgets.h"
#include "state/State.h"

std::string FormatSizeMB(uint64_t bytes) {
    const uint64_t MB = 1000000;
    // The comparison adds 0 or 1, so a partial megabyte counts as a whole one: 2,500,000 bytes
    // give 2 + 1, "3 MB", while exactly 3,000,000 stay "3 MB".
    return std::to_string(bytes / MB + (bytes % MB != 0)) + " MB";
}

// Derives every control's state afresh from the widgets and g_state, so it can run after any
// change and in any order.
void Version_UpdateGui() {
    Fl_Tree* tree = g_Version_TreeVersions;
    Fl_Tree_Item* first = tree->first_selected_item();
    Fl_Tree_Item* last = tree->last_selected_item();
    // Both ends are the same item only when exactly one is selected; with none, both are null.
    bool one = first && first == last;
    bool leaf = one && first->children() == 0;

    std::string url = g_Version_InputCustomManifestUrl->value();
    bool hasUrl = !url.empty();
    bool badUrl = hasUrl && !Ferry::PathAR::IsHttp(url);
    // Testing leaf first keeps a null selection from being dereferenced. A change of either the
    // item or the URL breaks the match with the last refresh.
    bool evaluated = leaf && Actions::VersionDescription(first->label(), url) == g_state->refreshedVersion;

    for (Fl_Widget* button : {(Fl_Widget*)g_Version_ButtonNext, (Fl_Widget*)g_Version_ButtonRefreshInfo}) {
        if (leaf && !badUrl)
            button->activate();
        else
            button->deactivate();
    }
    // Sizes are live only while they describe exactly the selection shown.
    for (Fl_Output* size : {g_Version_OutputCurrentSize, g_Version_OutputFinalSize, g_Version_OutputAddedSize,
                            g_Version_OutputRemovedSize, g_Version_OutputDownloadSize}) {
        if (evaluated)
            size->activate();
        else
            size->deactivate();
    }
    // cb_Version_ButtonNext reads this visibility as its sign that the selection still needs
    // evaluating.
    if (evaluated)
        g_Version_ButtonRefreshInfo->hide();
    else
        g_Version_ButtonRefreshInfo->show();
    if (hasUrl)
        g_Version_TextCustomManifestMessage->show();
    else
        g_Version_TextCustomManifestMessage->hide();

    // Initialised on the first call, before any red is set, so it keeps the input's original
    // colour.
    static const Fl_Color DefaultColor = g_Version_InputCustomManifestUrl->color();
    g_Version_InputCustomManifestUrl->color(badUrl ? FL_RED : DefaultColor);
    g_Version_InputCustomManifestUrl->redraw();
    g_PageVersion->redraw();
}

void cb_Version_TreeVersions(Fl_Widget*) {
    Version_UpdateGui();
}

void cb_Version_InputCustomManifestUrl(Fl_Widget*) {
    Version_UpdateGui();
}

void cb_Version_ChoiceMirror(Fl_Widget*) {
    Fl_Choice* choice = g_Version_ChoiceMirror;
    // Entry 0 and FLTK's -1 for "nothing chosen" both mean no preference.
    Actions::SetPreferredMirror(choice->value() <= 0 ? "" : choice->text());
}
