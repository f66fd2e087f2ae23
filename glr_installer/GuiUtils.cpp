/*
 * Gives the installer's widgets a flat look by walking a widget tree. GuiSetStyles redefines the
 * shared background colour, then the walk picks boxes and colours by widget class, using the
 * colour functions for progress bars and buttons.
 */
#include "GuiUtils.h"

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_File_Input.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Progress.H>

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
    // Groups are only descended into, not styled themselves; a null widget fails each cast and is
    // skipped.
    if (Fl_Group* group = dynamic_cast<Fl_Group*>(widget)) {
        for (int i = 0; i < group->children(); i++) SetStyleRecursive(group->child(i));
    } else if (Fl_Progress* progress = dynamic_cast<Fl_Progress*>(widget)) {
        progress->selection_color(ProgressFillColor());
    } else if (dynamic_cast<Fl_Check_Button*>(widget)) {
    } else if (Fl_Button* button = dynamic_cast<Fl_Button*>(widget)) {
        // box and color apply while the button is released, down_box and selection_color while it
        // is pressed.
        button->box(FL_BORDER_BOX);
        button->down_box(FL_BORDER_BOX);
        button->color(ButtonNormalColor());
        button->selection_color(ButtonDownColor());
    } else if (Fl_Output* output = dynamic_cast<Fl_Output*>(widget)) {
        output->box(FL_BORDER_BOX);
        // This is a colour map index, so outputs follow the grey set by GuiSetStyles.
        output->color(FL_BACKGROUND_COLOR);
    } else if (Fl_File_Input* fileInput = dynamic_cast<Fl_File_Input*>(widget)) {
        fileInput->box(FL_BORDER_BOX);
        fileInput->down_box(FL_BORDER_BOX);
    }
}

void GuiSetStyles(Fl_Widget* root) {
    Fl::set_color(FL_BACKGROUND_COLOR, 240, 240, 240);
    SetStyleRecursive(root);
}

void GuiSetIcon(Fl_Widget*) {}
