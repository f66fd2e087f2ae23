// The Version page's evaluation of the selected version, and its Next.

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Tree.H>

#include <exception>
#include <string>
#include <vector>

#include "actions/Actions.h"
#include "ferry/base/Logging.h"
#include "gui/GuiPages.h"
#include "gui/GuiUtils.h"
#include "gui/GuiWidgets.h"
#include "gui/ProgressIndicatorGui.h"
#include "state/InstallerConfig.h"
#include "state/State.h"

namespace {
// Shown in every size when some target file is available nowhere.
const char IMPOSSIBLE[] = "MISS";

// The two arrays are paired by index, so their order must stay the same. A single missing file
// spoils every figure: with missingSize at 1, all five outputs show MISS, whatever the other sizes
// are.
void ShowSizes(const Actions::VersionInfo& info) {
    Fl_Output* outputs[] = {g_Version_OutputCurrentSize, g_Version_OutputFinalSize, g_Version_OutputAddedSize,
                            g_Version_OutputRemovedSize, g_Version_OutputDownloadSize};
    uint64_t sizes[] = {info.currentSize, info.finalSize, info.addedSize, info.removedSize, info.downloadSize};
    // The temporary string lives until the end of the statement, and value() copies the text, so
    // passing c_str() here is enough.
    for (int i = 0; i < 5; i++) outputs[i]->value(info.missingSize != 0 ? IMPOSSIBLE : FormatSizeMB(sizes[i]).c_str());
}
}  // namespace

// Evaluates the selected version and shows its sizes. Each early return leaves the previous sizes
// on the page; cb_Version_ButtonNext takes a button that is still visible afterwards as a sign
// that there is no usable evaluation.
void cb_Version_ButtonRefreshInfo(Fl_Widget*) {
    Fl_Tree_Item* selected = g_Version_TreeVersions->first_selected_item();
    try {
        // The button is only active with a selection; a failed assertion must not reach the toolkit.
        FERRY_ASSERT(selected);
    } catch (const std::exception& e) {
        GuiShowFailure(e, "Next");
        return;
    }
    // FillVersionTree puts the version name last in the item's path, so a leaf's label is the bare
    // name without its folders.
    std::string version = selected->label();
    std::string url = g_Version_InputCustomManifestUrl->value();
    // An empty URL means no custom manifest, and a trusted one needs no question.
    if (!url.empty() && !InstallerConfig::IsUrlTrusted(url)) {
        int answer = GuiMessageBox(mbfQuestion | mbfWarning,
                                   "The custom URL you entered does NOT belong to Gloamreach main server.\n"
                                   "Make sure you got this URL from a trusted source!",
                                   "Continue", "Stop");
        if (answer == 1)
            return;
    }

    // Declared outside the try block so that the sizes are shown after the guard has given the
    // page its controls back.
    Actions::VersionInfo info;
    try {
        GuiDeactivateGuard guard(g_PageVersion);
        g_Version_ProgressDownloadManifests->show();
        // Paints the bar now, because the evaluation blocks the event loop.
        Fl::flush();
        ProgressIndicatorGui progress(g_Version_ProgressDownloadManifests);
        info = Actions::RefreshVersionInfo(version, url, g_Settings_CheckBitwiseExact->value() != 0, &progress);
        g_Version_ProgressDownloadManifests->hide();
    } catch (const std::exception& e) {
        // The guard and the indicator are already gone here, so the error box opens over a page
        // with its controls restored.
        GuiShowFailure(e, "Next");
        g_Version_ProgressDownloadManifests->hide();
        return;
    }
    ShowSizes(info);
    // Runs the tree's handler as if the selection had changed, so the page takes the new
    // evaluation into account.
    g_Version_TreeVersions->do_callback();
}

// Also run by the Settings page's Next when no custom version was asked for, so a return from here
// leaves the player on the Version page with the reason shown. The checks go from cheap to costly:
// evaluation, selection, updater, disk space.
void cb_Version_ButtonNext(Fl_Widget*) {
    Fl_Button* refresh = g_Version_ButtonRefreshInfo;
    // Evaluates on the player's behalf if that is still to be done. If the button stays visible,
    // the evaluation failed or was declined and the player has already been told.
    if (refresh->visible() && refresh->active()) {
        refresh->do_callback();
        if (refresh->visible())
            return;
    }
    Fl_Tree_Item* selected = g_Version_TreeVersions->first_selected_item();
    // Unevaluated here means nothing evaluable: no single version selected (a folder, or the
    // default version missing from the tree), or a malformed URL. Never confirm a stale plan.
    if (refresh->visible()) {
        // Exactly one item is selected when the first and the last selected are the same, and an
        // item without children is a version, not a folder. If that holds, only the URL can be at
        // fault.
        bool oneVersion =
            selected && selected == g_Version_TreeVersions->last_selected_item() && selected->children() == 0;
        GuiShowError(oneVersion ? "The custom manifest URL must begin with http://"
                                : "Select one version of the game to install.");
        return;
    }
    // Here the evaluation is done but has left no updater, so there is nothing START could run.
    if (!g_state->updater) {
        char message[1024];
        snprintf(message, sizeof(message),
                 "Custom manifest URL cannot be used with base version %s.\nMake sure you select correct base version.",
                 selected->label());
        GuiShowError(message);
        return;
    }

    // The low-space question needs the plan: its download and the archives it rebuilds.
    std::vector<std::string> warnings;
    try {
        warnings = Actions::CheckSpaceForPlan();
    } catch (const std::exception& e) {
        GuiShowFailure(e, "Next");
        return;
    }
    // Each warning is a separate question, and the first Stop leaves the Confirm page untouched.
    for (const std::string& warning : warnings)
        if (GuiMessageBox(mbfQuestion | mbfWarning | mbfStopsUnattended, warning.c_str(), "I know what I'm doing",
                          "Stop") == 1)
            return;

    g_Confirm_OutputInstallDirectory->value(g_Settings_InputInstallDirectory->value());
    g_Confirm_OutputLastInstalledVersion->value(g_Version_OutputLastInstalledVersion->value());
    // Takes the version that was evaluated, not the tree's selection, so the page names what the
    // plan was made for.
    g_Confirm_OutputVersionToInstall->value(g_state->refreshedVersion.c_str());
    Fl_Output* from[] = {g_Version_OutputCurrentSize, g_Version_OutputFinalSize, g_Version_OutputAddedSize,
                         g_Version_OutputRemovedSize, g_Version_OutputDownloadSize};
    Fl_Output* to[] = {g_Confirm_OutputCurrentSize, g_Confirm_OutputFinalSize, g_Confirm_OutputAddedSize,
                       g_Confirm_OutputRemovedSize, g_Confirm_OutputDownloadSize};
    // Copies the displayed texts, not the numbers, so both pages agree and a MISS carries over.
    for (int i = 0; i < 5; i++) to[i]->value(from[i]->value());
    WizardGoNext();
}
