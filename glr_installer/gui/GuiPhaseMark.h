#pragma once

#include <FL/Fl_Box.H>

// One phase of the installation on the Install page: its name, with a tick once it is done, an
// arrow while it runs, a cross when it failed and a square when it was stopped. Display only.
class GuiPhaseMark : public Fl_Box {
public:
    enum State { Pending, Current, Done, Failed, Stopped };

    // `previous` is the phase before this one, or null; it is done once this one runs.
    GuiPhaseMark(int x, int y, int w, int h, const char* label, GuiPhaseMark* previous);

    State state() const { return _state; }
    void SetState(State state);
    // Running: every earlier phase still running is done.
    void Begin();

    // The room the mark takes left of the label, for a label size.
    static int MarkWidth(int labelSize) { return labelSize + labelSize / 2; }

protected:
    void draw() override;

private:
    GuiPhaseMark* _previous;
    State _state = Pending;
};
