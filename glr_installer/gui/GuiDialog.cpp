/*
 * Lays out and runs a modal message box whose size follows from its measured text. GuiBuildDialog
 * breaks overlong words, measures text and buttons, and only then sizes the window and places the
 * widgets; GuiRunDialog centres the result and handles events until a callback hides it. The
 * callbacks report through the answer stored in the DialogWindow, which also holds the strings its
 * labels point to.
 */
#include "gui/GuiDialog.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Return_Button.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "gui/GuiScale.h"
#include "gui/GuiUtils.h"

namespace {
// Scales a design size to the current GUI scale, rounded to the nearest pixel: 25 at a scale of
// 1.25 is 31.25, so 31.
int Px(int size) {
    return (int)std::lround(size * GuiCurrentScale());
}

// The text of a box stays with it: labels are pointers.
struct DialogWindow : Fl_Double_Window {
    DialogWindow(int w, int h) : Fl_Double_Window(w, h) {}
    std::string text;
    std::string details;
    // Null when the box was built without details; OnDetails is bound only when they exist.
    Fl_Box* detailsBox = nullptr;
    std::vector<Fl_Widget*> buttons;  // moved down while the details show
    int answer = 0;
};

// Shows or hides the details: the box grows by their height and its buttons move below them.
void OnDetails(Fl_Widget* widget, void*) {
    DialogWindow* window = static_cast<DialogWindow*>(widget->window());
    Fl_Box* box = window->detailsBox;
    // The hidden box already lies where the button row starts, so the row moves by the box's
    // height plus one gap. At scale 1 with 50 pixels of text and 100 of details, the buttons go
    // from y 70 to 180 and the box ends at 170.
    const int shift = box->h() + Px(10);
    const bool show = !box->visible();
    if (show)
        box->show();
    else
        box->hide();
    for (Fl_Widget* button : window->buttons) button->position(button->x(), button->y() + (show ? shift : -shift));
    window->size(window->w(), window->h() + (show ? shift : -shift));
    widget->label(show ? "Hide details" : "Details");
    window->redraw();
}

void OnEscape(Fl_Widget* widget, void*) {
    // The window's own callback passes the window itself, whose window() is its parent and null
    // here; a button passes itself and needs the lookup.
    DialogWindow* window = static_cast<DialogWindow*>(widget->as_window() ? widget : widget->window());
    window->answer = 0;
    window->hide();
}

void OnDefault(Fl_Widget* widget, void*) {
    DialogWindow* window = static_cast<DialogWindow*>(widget->window());
    window->answer = 1;
    window->hide();
}

int LabelWidth(const char* label, int fontSize) {
    fl_font(FL_HELVETICA, fontSize);
    int w = 0, h = 0;
    // A width of 0 on entry tells fl_measure not to wrap.
    fl_measure(label, w, h, 0);
    return w;
}
}  // namespace

// Grows the current run byte by byte and cuts it as soon as it is too wide. Widths come from
// fl_width, so the caller must have set the font the text will be drawn in.
std::string GuiBreakLongWords(const std::string& text, int maxWidth) {
    std::string out;
    std::string line;  // the current unbroken run since the last space or line break
    for (char c : text) {
        if (c == ' ' || c == '\n') {
            out += line;
            out += c;
            line.clear();
            continue;
        }
        line += c;
        // The size test lets a single character wider than the limit through and keeps size() - 2
        // below from wrapping around.
        if (fl_width(line.c_str()) > maxWidth && line.size() > 1) {
            // Break after the last separator of the run if there is one, else before this character.
            size_t cut = line.find_last_of("/\\?&=,;-_.", line.size() - 2);
            // The search skips the character just added, since a cut after it would keep the whole
            // overlong run. If "aaa/bbb" overflows at its last b, the slash at 3 gives a cut of 4:
            // "aaa/" goes out and "bbb" starts the next line. A separator at index 0 is ignored,
            // or it would stand alone on its line.
            cut = cut == std::string::npos || cut == 0 ? line.size() - 1 : cut + 1;
            out += line.substr(0, cut);
            out += '\n';
            line.erase(0, cut);
        }
    }
    return out + line;
}

Fl_Window* GuiBuildDialog(const char* icon, const std::string& text, const char* escapeLabel, const char* defaultLabel,
                          int screenW, const std::string& details) {
    const int fontSize = Px(FL_NORMAL_SIZE);
    const int margin = Px(10), iconSize = Px(50), buttonH = Px(25), gap = Px(10);
    auto buttonWidth = [&](const char* label) { return std::max(Px(90), LabelWidth(label, fontSize) + Px(20)); };
    // The toggle is as wide as its longer label, so that the row never changes its width.
    const int detailsW = details.empty() ? 0 : buttonWidth("Hide details");
    const int buttonsW = buttonWidth(escapeLabel) + (defaultLabel ? gap + buttonWidth(defaultLabel) : 0) +
                         (detailsW ? gap + detailsW : 0);

    const int maxWindowW = screenW * 9 / 10;
    const int textX = margin + iconSize + margin;
    // The floor keeps the wrap width positive on a very narrow screen.
    const int maxTextW = std::max(Px(100), maxWindowW - textX - margin);
    fl_font(FL_HELVETICA, fontSize);
    // The size is a placeholder: the text must be stored in the window before it is measured, and
    // the real size depends on that measurement.
    std::unique_ptr<DialogWindow> window(new DialogWindow(1, 1));
    window->text = GuiBreakLongWords(text, maxTextW);
    int textW = maxTextW, textH = 0;
    // fl_measure reads textW as the wrapping width and replaces it with the width used.
    fl_measure(window->text.c_str(), textW, textH, 0);
    textW = std::min(textW, maxTextW);
    textH = std::max(textH, iconSize);
    int detailsH = 0;
    if (!details.empty()) {
        // The library's text in full, wrapped within the widest box; a smaller font, as asides are.
        // Measured with room for the frame of its box.
        const int frame = Px(4);
        fl_font(FL_HELVETICA, Px(FL_NORMAL_SIZE - 2));
        window->details = GuiBreakLongWords(details, maxWindowW - 2 * margin - 2 * frame);
        int w = maxWindowW - 2 * margin - 2 * frame;
        fl_measure(window->details.c_str(), w, detailsH, 0);
        detailsH += 2 * frame;
        fl_font(FL_HELVETICA, fontSize);
        // The details box starts at the left margin, not beside the icon, so its width is
        // converted into the text width that gives the same window. At scale 1, details of 508
        // pixels with the frame need a textW of 508 - 70 + 10 = 448; the window is then 528 wide,
        // and 508 between its margins.
        textW = std::max(textW, std::min(w + 2 * frame, maxWindowW - 2 * margin) - textX + margin);
    }

    // The button row can be wider than the text, and then it sets the width.
    const int windowW = std::max(textX + textW + margin, buttonsW + 2 * margin);
    const int windowH = margin + textH + gap + buttonH + margin;
    window->size(windowW, windowH);
    window->begin();
    // Widgets created between begin() and end() become children of the window, which deletes them
    // with itself.
    Fl_Box* iconBox = new Fl_Box(margin, margin, iconSize, iconSize, icon);
    iconBox->box(FL_THIN_UP_BOX);
    iconBox->labelfont(FL_TIMES_BOLD);
    iconBox->labelsize(Px(34));
    iconBox->color(FL_WHITE);
    iconBox->labelcolor(FL_BLUE);
    Fl_Box* message = new Fl_Box(textX, margin, windowW - textX - margin, textH, window->text.c_str());
    message->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
    message->labelsize(fontSize);
    if (!details.empty()) {
        window->detailsBox =
            new Fl_Box(margin, margin + textH + gap, windowW - 2 * margin, detailsH, window->details.c_str());
        window->detailsBox->align(FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
        window->detailsBox->labelsize(Px(FL_NORMAL_SIZE - 2));
        window->detailsBox->box(FL_THIN_DOWN_BOX);
        // Starts hidden, and windowH leaves its height out; OnDetails adds it when the box is
        // shown.
        window->detailsBox->hide();
    }

    const int buttonY = windowH - margin - buttonH;
    // Right edge of the next button: the row is filled from the right, and each button placed
    // moves this left by its width and a gap.
    int right = windowW - margin;
    Fl_Widget* defaultButton = nullptr;
    Fl_Button* escapeButton = nullptr;
    if (defaultLabel) {
        escapeButton =
            new Fl_Button(right - buttonWidth(escapeLabel), buttonY, buttonWidth(escapeLabel), buttonH, escapeLabel);
        right -= buttonWidth(escapeLabel) + gap;
        defaultButton = new Fl_Return_Button(right - buttonWidth(defaultLabel), buttonY, buttonWidth(defaultLabel),
                                             buttonH, defaultLabel);
        escapeButton->callback(OnEscape);
        defaultButton->callback(OnDefault);
    } else {
        // One button: Return and Escape both close the box.
        defaultButton = new Fl_Return_Button(right - buttonWidth(escapeLabel), buttonY, buttonWidth(escapeLabel),
                                             buttonH, escapeLabel);
        defaultButton->callback(OnEscape);
    }
    Fl_Button* detailsButton = nullptr;
    if (!details.empty()) {
        detailsButton = new Fl_Button(margin, buttonY, detailsW, buttonH, "Details");
        detailsButton->callback(OnDetails);
    }
    // The escape button is null in a one-button box and the details button without details. Those
    // collected here are the ones OnDetails moves.
    for (Fl_Widget* button : {(Fl_Widget*)escapeButton, defaultButton, (Fl_Widget*)detailsButton})
        if (button) {
            // The button widths were measured at this size, so the labels must be drawn at it.
            button->labelsize(fontSize);
            window->buttons.push_back(button);
        }
    window->end();
    window->callback(OnEscape);  // Escape and the close button
    window->set_modal();
    GuiSetStyles(window.get());
    defaultButton->take_focus();
    return window.release();
}

int GuiRunDialog(const char* icon, const std::string& text, const char* escapeLabel, const char* defaultLabel,
                 const std::string& details) {
    // The cast holds because GuiBuildDialog creates a DialogWindow and returns it as its base
    // type. The pointer frees the box after the answer has been read.
    std::unique_ptr<DialogWindow> window(
        static_cast<DialogWindow*>(GuiBuildDialog(icon, text, escapeLabel, defaultLabel, Fl::w(), details)));
    window->label("Gloamreach installer");
    window->position(std::max(0, (Fl::w() - window->w()) / 2), std::max(0, (Fl::h() - window->h()) / 2));
    // A window holding the grab would take the box's clicks.
    Fl_Window* grab = Fl::grab();
    // The grab is released before the box is shown and given back once it has closed.
    if (grab)
        Fl::grab(nullptr);
    window->show();
    while (window->shown()) Fl::wait();
    if (grab)
        Fl::grab(grab);
    return window->answer;
}
