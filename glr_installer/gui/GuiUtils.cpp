/*
 * Gives the installer its flat look and its modal boxes: messages, questions, failures and the
 * directory chooser. Styling walks a widget tree once and sets boxes and colours by class. Errors
 * and failures are logged before anything else happens, and then either end an unattended process
 * or open a dialog. UnattendedMode is therefore read before a dialog is run for an error or a
 * flagged question. The directory chooser lives in a file-level pointer, since the path handed to
 * the caller belongs to it.
 */
#include "gui/GuiUtils.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_File_Browser.H>
#include <FL/Fl_File_Chooser.H>
#include <FL/Fl_File_Input.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Menu_Button.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Window.H>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "actions/FailureKind.h"
#include "ferry/base/Logging.h"
#include "gui/GuiDialog.h"
#include "gui/GuiGlobal.h"

Fl_Color ProgressFillColor() {
    static const Fl_Color colour = fl_rgb_color(0, 255, 0);
    return colour;
}

Fl_Color ButtonNormalColor() {
    static const Fl_Color colour = fl_rgb_color(225, 225, 225);
    return colour;
}

Fl_Color ButtonDownColor() {
    static const Fl_Color colour = fl_rgb_color(204, 228, 247);
    return colour;
}

// The first matching class decides: check buttons are buttons too but keep the toolkit's look,
// and outputs are inputs that must not get an input's treatment.
static void SetStyleRecursive(Fl_Widget* widget) {
    // A group is not styled itself, only its children are, hidden ones included. One call on a
    // window thus reaches the pages of a wizard that are not on show.
    if (Fl_Group* group = dynamic_cast<Fl_Group*>(widget)) {
        for (int i = 0; i < group->children(); i++) SetStyleRecursive(group->child(i));
    } else if (Fl_Progress* progress = dynamic_cast<Fl_Progress*>(widget)) {
        progress->selection_color(ProgressFillColor());
    } else if (dynamic_cast<Fl_Check_Button*>(widget)) {
    } else if (Fl_Button* button = dynamic_cast<Fl_Button*>(widget)) {
        button->box(FL_BORDER_BOX);
        button->down_box(FL_BORDER_BOX);
        button->color(ButtonNormalColor());
        button->selection_color(ButtonDownColor());
    } else if (Fl_Output* output = dynamic_cast<Fl_Output*>(widget)) {
        output->box(FL_BORDER_BOX);
        output->color(FL_BACKGROUND_COLOR);
    } else if (Fl_File_Input* fileInput = dynamic_cast<Fl_File_Input*>(widget)) {
        fileInput->box(FL_BORDER_BOX);
        fileInput->down_box(FL_BORDER_BOX);
    }
}

void GuiSetStyles(Fl_Widget* root) {
    // This changes the colour table entry, so widgets that use FL_BACKGROUND_COLOR follow it,
    // whether they were made before or after this call.
    Fl::set_color(FL_BACKGROUND_COLOR, 240, 240, 240);
    SetStyleRecursive(root);
}

void GuiSetIcon(Fl_Widget*) {}

int GuiMessageBox(GuiMessageBoxFlags flags, const char* message, const char* firstChoice, const char* secondChoice) {
    // The lowest four bits hold the kind and the next four the icon. GuiShowError passes 0x1 |
    // 0x10 | 0x8000 = 0x8011, which gives kind 0x1, icon 0x10 and the stop flag set. Icons must be
    // compared whole, because mbfWarning (0x30) contains the bits of both mbfError and mbfInfo.
    int kind = flags & 0xF;
    int icon = flags & 0xF0;
    bool stopsUnattended = (flags & mbfStopsUnattended) != 0;
    if (kind == mbfMessage) {
        if (icon == mbfError) {
            // Logged first, so that the log of an unattended run always holds why it ended.
            Ferry::g_logger->warningf("Showing error message: %s", message);
            if (UnattendedMode)
                exit(EXIT_CODE_UNATTENDED_ERROR);
            GuiRunDialog("!", std::string("ERROR: ") + message, "Close", nullptr);
        } else if (icon == mbfInfo) {
            GuiRunDialog("i", message, "Close", nullptr);
        } else {
            FERRY_ASSERT(icon == mbfError || icon == mbfInfo);
        }
        return 0;
    }
    FERRY_ASSERT(kind == mbfQuestion);
    FERRY_ASSERT(icon == mbfWarning);
    Ferry::g_logger->warningf("Showing warning message: %s", message);
    // The low-space warning for the chosen version is the only question that stops a run.
    if (UnattendedMode && stopsUnattended && UnattendedIgnoresSpaceWarning) {
        // The 0 returned below stands for the first choice, which callers must keep as the answer
        // that proceeds.
        Ferry::g_logger->warningf("Going on past the warning as asked");
        return 0;
    }
    if (UnattendedMode && stopsUnattended)
        exit(EXIT_CODE_UNATTENDED_WARNING);
    // The escape button is rightmost; the default one, to its left, answers Return.
    if (stopsUnattended)
        return GuiRunDialog("?", message, firstChoice, secondChoice);
    // The choices are passed in swapped order to make the first one the default, so the dialog's
    // index is swapped back: its 0 means secondChoice and becomes 1.
    return GuiRunDialog("?", message, secondChoice, firstChoice) == 0 ? 1 : 0;
}

namespace {
// Owns the latest chooser, which outlives its dialog until the next GuiChooseDirectory call
// replaces it.
Fl_File_Chooser* g_directoryChooser = nullptr;

// The chooser reaches its top row, file list and preview box only privately; they are found
// from the public buttons and the class of each child.
template <class T>
T* FirstChildOf(Fl_Group* group) {
    // Looks at direct children only, in the order they were added.
    for (int i = 0; i < group->children(); i++)
        if (T* found = dynamic_cast<T*>(group->child(i)))
            return found;
    return nullptr;
}

void SimplifyDirectoryChooser(Fl_File_Chooser* chooser) {
    Fl_Group* topRow = chooser->newButton->parent();
    Fl_Group* window = topRow->parent();
    FERRY_ASSERT(window);
    if (Fl_Choice* filter = FirstChildOf<Fl_Choice>(topRow))
        filter->hide();
    if (Fl_Menu_Button* favourites = FirstChildOf<Fl_Menu_Button>(topRow))
        favourites->hide();
    chooser->newButton->hide();
    chooser->previewButton->hide();
    chooser->showHiddenButton->hide();

    // The group holding the file list grows into the place of the hidden top row.
    for (int i = 0; i < window->children(); i++) {
        // as_group gives null for a plain widget, which cannot hold the file list.
        Fl_Group* group = window->child(i)->as_group();
        if (!group)
            continue;
        Fl_File_Browser* list = FirstChildOf<Fl_File_Browser>(group);
        if (!list)
            continue;
        if (Fl_Box* preview = FirstChildOf<Fl_Box>(group))
            preview->hide();
        // Moving up by 30 and growing by 30 keeps the bottom edge: a group at y 40 with height 200
        // would go to y 10 with height 230 and still end at 240.
        group->resize(group->x(), group->y() - 30, group->w(), group->h() + 30);
        list->resize(list->x(), list->y(), list->w(), list->h() + 20);
        break;
    }
}
}  // namespace

void PopupDialogModal(Fl_File_Chooser* chooser) {
    chooser->show();
    // While a window holds the grab, FLTK sends events to it and the chooser could not be used.
    // The grab is lifted for the loop and given back to the same window afterwards.
    Fl_Window* grab = Fl::grab();
    if (grab)
        Fl::grab(nullptr);
    while (chooser->shown()) Fl::wait();
    if (grab)
        Fl::grab(grab);
}

const char* GuiChooseDirectory(const char* title) {
    Fl_File_Chooser* previous = g_directoryChooser;
    g_directoryChooser = new Fl_File_Chooser(".", "*", Fl_File_Chooser::CREATE | Fl_File_Chooser::DIRECTORY, title);
    // Deleted only after the pointer has moved on, so g_directoryChooser never refers to a
    // destroyed chooser.
    delete previous;
    // Fl_File_Chooser is not a widget, so its window is reached through one of its public buttons.
    GuiSetStyles(g_directoryChooser->newButton->window());
    g_directoryChooser->preview(0);
    SimplifyDirectoryChooser(g_directoryChooser);
    PopupDialogModal(g_directoryChooser);
    // FLTK counts chosen files from 1.
    return g_directoryChooser->value(1);
}

Fl_File_Chooser* GuiCurrentDirectoryChooser() {
    return g_directoryChooser;
}

void GuiShowError(const char* message) {
    GuiMessageBox(mbfMessage | mbfError | mbfStopsUnattended, message);
}

void GuiShowFailure(const std::exception& error, const std::string& retryButton, uint64_t keptBytes) {
    GuiShowFailure(error.what(), Actions::FactsOf(error), retryButton, keptBytes);
}

void GuiShowFailure(const std::string& details, const Actions::FailureFacts& facts, const std::string& retryButton,
                    uint64_t keptBytes) {
    const Actions::FailureKind kind = Actions::ClassifyFailure(facts, details);
    // The button's label becomes part of the advice: "Next" gives "press Next again".
    const Actions::PlayerMessage message = Actions::MessageFor(kind, keptBytes, "press " + retryButton + " again");
    if (message.headline.empty()) {
        GuiShowError(details.c_str());
        return;
    }
    Ferry::g_logger->warningf("Showing error message: %s", details.c_str());
    const std::string text = Actions::PlayerText(message, details);
    // The log holds what the player read too.
    Ferry::g_logger->infof("Told the player: %s / %s / %s", message.headline.c_str(), message.kept.c_str(),
                           message.advice.c_str());
    if (UnattendedMode) {
        fprintf(stderr, "Error: %s\n", text.c_str());
        exit(EXIT_CODE_UNATTENDED_ERROR);
    }
    GuiRunDialog("!", text, "Close", nullptr, details);
}
