/*
 * Draws the phase labels of the installation, each with a small mark for its state. The marks form
 * a chain through their pointers to the previous phase: when one begins, it settles those before
 * it, so callers only announce the phase that starts. State changes only request a redraw; the
 * mark itself is painted in draw().
 */
#include "gui/GuiPhaseMark.h"

#include <FL/Fl.H>
#include <FL/fl_draw.H>

GuiPhaseMark::GuiPhaseMark(int x, int y, int w, int h, const char* label, GuiPhaseMark* previous)
    : Fl_Box(x, y, w, h, label), _previous(previous) {
    box(FL_NO_BOX);
    align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
}

void GuiPhaseMark::SetState(State state) {
    _state = state;
    labelfont(state == Current ? FL_HELVETICA_BOLD : FL_HELVETICA);
    redraw();
}

void GuiPhaseMark::Begin() {
    // A phase skipped without ever beginning gets its tick too, while Failed and Stopped keep
    // their marks.
    for (GuiPhaseMark* earlier = _previous; earlier; earlier = earlier->_previous)
        if (earlier->_state == Current || earlier->_state == Pending)
            earlier->SetState(Done);
    SetState(Current);
}

void GuiPhaseMark::draw() {
    const int size = labelsize();
    const int markW = MarkWidth(size);
    // The mark is drawn in a square of the label's size, centred on the line.
    const int left = x() + 2, top = y() + (h() - size) / 2;
    // At least 2 pixels thick: size 11 gives 2, size 18 gives 3.
    fl_line_style(FL_SOLID, size / 6 > 1 ? size / 6 : 2);
    switch (_state) {
    case Pending:
        break;
    case Current:
        fl_color(FL_BLUE);
        fl_polygon(left + size / 4, top + size / 6, left + size * 3 / 4, top + size / 2, left + size / 4,
                   top + size * 5 / 6);
        break;
    case Done:
        fl_color(fl_rgb_color(0, 150, 0));
        fl_line(left + size / 8, top + size / 2, left + size * 3 / 8, top + size * 6 / 8, left + size * 7 / 8,
                top + size / 8);
        break;
    case Failed:
        fl_color(FL_RED);
        fl_line(left + size / 6, top + size / 6, left + size * 5 / 6, top + size * 5 / 6);
        fl_line(left + size * 5 / 6, top + size / 6, left + size / 6, top + size * 5 / 6);
        break;
    case Stopped:
        fl_color(FL_DARK3);
        fl_rectf(left + size / 4, top + size / 4, size / 2, size / 2);
        break;
    }
    // The line style is global in FLTK and would otherwise affect the widgets drawn next.
    fl_line_style(0);
    // The label is inset in every state, even without a mark, so it does not shift when the state
    // changes.
    draw_label(x() + markW, y(), w() - markW, h());
}
