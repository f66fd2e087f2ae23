// The Confirm page's Back; its START runs the installation (GuiPageInstall).

#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Wizard.H>

#include "gui/GuiPages.h"
#include "gui/GuiWidgets.h"

void cb_Confirm_ButtonBack(Fl_Widget*) {
    // Without a custom version the Version page was only passed through.
    g_Wizard->value(g_Settings_CheckCustomVersion->value() ? g_PageVersion : g_PageSettings);
}
