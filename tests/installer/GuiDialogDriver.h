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
    std::string text;    // the message of the dialog
    std::string answer;  // label of the button pressed, for DialogAnswer::Button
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

inline void Poll(void*) {
    Fl_Window* dialog = Fl::modal();
    if (Queue().empty())
        return;
    if (!dialog || !dialog->shown()) {
        Fl::repeat_timeout(0.01, Poll);
        return;
    }
    Pending pending = Queue().front();
    Queue().erase(Queue().begin());
    std::vector<Fl_Widget*> widgets;
    CollectLabels(dialog, widgets);
    ShownDialog shown;
    for (Fl_Widget* w : widgets)
        if (!w->as_group() && !dynamic_cast<Fl_Button*>(w) && w->label() && strlen(w->label()) > shown.text.size())
            shown.text = w->label();
    if (pending.answer == DialogAnswer::Escape) {
        SendKey(dialog, FL_Escape);
    } else if (pending.answer == DialogAnswer::Return) {
        SendKey(dialog, FL_Enter);
    } else {
        for (Fl_Widget* w : widgets)
            if (dynamic_cast<Fl_Button*>(w) && w->visible() && w->label() && pending.buttonLabel == w->label()) {
                shown.answer = w->label();
                w->do_callback();
                break;
            }
    }
    Shown().push_back(shown);
    if (!Queue().empty())
        Fl::repeat_timeout(0.01, Poll);
}

}  // namespace dialog_driver_detail

// Answers the next modal dialog (queued in order); its message is recorded in ShownDialogs().
inline void AnswerNextDialog(DialogAnswer answer, const std::string& buttonLabel = "") {
    bool idle = dialog_driver_detail::Queue().empty();
    dialog_driver_detail::Queue().push_back({answer, buttonLabel});
    if (idle)
        Fl::add_timeout(0.01, dialog_driver_detail::Poll);
}

inline std::vector<ShownDialog>& ShownDialogs() {
    return dialog_driver_detail::Shown();
}

// Forgets unanswered dialogs and what was shown.
inline void ResetDialogDriver() {
    Fl::remove_timeout(dialog_driver_detail::Poll);
    dialog_driver_detail::Queue().clear();
    dialog_driver_detail::Shown().clear();
}
