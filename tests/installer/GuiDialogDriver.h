#pragma once

// Answers the modal dialogs that the code under test opens, from inside their event loops, the way
// a user would: by key or by button.

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Window.H>

#include <cstring>
#include <string>
#include <vector>

enum class DialogAnswer { Escape, Return, Button };

struct ShownDialog {
    std::string text;      // the message of the dialog
    std::string answer;    // label of the button pressed, for DialogAnswer::Button
    bool details = false;  // it has a "Details" button
};

namespace dialog_driver_detail {

struct Pending {
    DialogAnswer answer;
    std::string buttonLabel;
};

inline std::vector<Pending>& Queue() {
    static std::vector<Pending> queue;
    return queue;
}
inline std::vector<ShownDialog>& Shown() {
    static std::vector<ShownDialog> shown;
    return shown;
}

inline void CollectLabels(Fl_Widget* widget, std::vector<Fl_Widget*>& out) {
    out.push_back(widget);
    if (Fl_Group* group = widget->as_group())
        for (int i = 0; i < group->children(); i++) CollectLabels(group->child(i), out);
}

inline void SendKey(Fl_Window* window, int key) {
    Fl::e_keysym = key;
    Fl::e_state = 0;
    static char empty[] = "";
    Fl::e_text = empty;
    Fl::e_length = 0;
    Fl::handle(FL_KEYBOARD, window);
}

// Polls as long as the driver runs. A dialog nobody queued an answer for is answered with Return
// after a while and recorded, so that a test fails on it instead of waiting forever.
inline void Poll(void*) {
    static int unexpectedPolls = 0;
    Fl::repeat_timeout(0.01, Poll);
    Fl_Window* dialog = Fl::modal();
    if (!dialog || !dialog->shown()) {
        unexpectedPolls = 0;
        return;
    }
    Pending pending{DialogAnswer::Return, "<unexpected>"};
    if (!Queue().empty()) {
        pending = Queue().front();
        Queue().erase(Queue().begin());
    } else if (++unexpectedPolls < 300) {
        return;
    }
    unexpectedPolls = 0;
    std::vector<Fl_Widget*> widgets;
    CollectLabels(dialog, widgets);
    ShownDialog shown;
    for (Fl_Widget* w : widgets)
        if (!w->as_group() && !dynamic_cast<Fl_Button*>(w) && w->visible() && w->label() &&
            strlen(w->label()) > shown.text.size())
            shown.text = w->label();
    shown.answer = pending.buttonLabel;
    for (Fl_Widget* w : widgets)
        if (dynamic_cast<Fl_Button*>(w) && w->label() && strcmp(w->label(), "Details") == 0)
            shown.details = true;
    if (pending.answer == DialogAnswer::Escape) {
        SendKey(dialog, FL_Escape);
    } else if (pending.answer == DialogAnswer::Return) {
        SendKey(dialog, FL_Enter);
    } else {
        for (Fl_Widget* w : widgets)
            if (dynamic_cast<Fl_Button*>(w) && w->visible() && w->label() && pending.buttonLabel == w->label()) {
                w->do_callback();
                break;
            }
    }
    Shown().push_back(shown);
}

}  // namespace dialog_driver_detail

// Answers the next modal dialog (queued in order); its message is recorded in ShownDialogs().
inline void AnswerNextDialog(DialogAnswer answer, const std::string& buttonLabel = "") {
    dialog_driver_detail::Queue().push_back({answer, buttonLabel});
}

inline std::vector<ShownDialog>& ShownDialogs() {
    return dialog_driver_detail::Shown();
}

// Forgets unanswered dialogs and what was shown, and starts watching for dialogs.
inline void ResetDialogDriver() {
    Fl::remove_timeout(dialog_driver_detail::Poll);
    dialog_driver_detail::Queue().clear();
    dialog_driver_detail::Shown().clear();
    Fl::add_timeout(0.01, dialog_driver_detail::Poll);
}

inline void StopDialogDriver() {
    Fl::remove_timeout(dialog_driver_detail::Poll);
    dialog_driver_detail::Queue().clear();
}
