/*
 * Picks a scale factor from the display and applies it to the main window. GuiDetectScale finds
 * the wanted factor, and GuiFitMainWindow lowers it until the window fits, narrows the left panel
 * if needed, then scales geometry, picture, fonts and tooltips. The factor really used is kept in
 * a file-level variable for GuiCurrentScale, so windows opened later match. Scaling multiplies
 * current sizes, so it must start from the unscaled layout.
 */
#include "gui/GuiScale.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Browser_.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Image.H>
#include <FL/Fl_Input_.H>
#include <FL/Fl_JPEG_Image.H>
#include <FL/Fl_Menu_.H>
#include <FL/Fl_Text_Display.H>
#include <FL/Fl_Tooltip.H>
#include <FL/Fl_Tree.H>
#include <FL/Fl_Wizard.H>
#include <FL/x.H>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "gui/GuiWidgets.h"
#include "gui/LeftPanelImage.h"

namespace {
// The geometry BuildMainWindow gives, in base pixels.
const int BASE_WIDTH = 1025;
const int BASE_HEIGHT = 550;
const int BASE_PANEL_WIDTH = 325;
// The panel is decoration; it may give up most of its width, never all of it.
const int MIN_PANEL_WIDTH = 100;
// Room left for the window manager's frame and title bar.
const int FRAME_WIDTH = 10;
const int FRAME_HEIGHT = 40;

double g_currentScale = 1.0;

// Rounds to the nearest pixel, so 14 at 1.25 becomes 18, and never returns 0, which would make a
// font or picture vanish.
int Scaled(int size, double factor) {
    return std::max(1, (int)std::lround(size * factor));
}

// The value of `name` in the X resource database text, or 0.
double ResourceNumber(const char* resources, const char* name) {
    size_t length = strlen(name);
    for (const char* line = resources; line && *line;) {
        // Matches only at the start of a line and with the colon right behind, so a longer name
        // with the same beginning is not taken for it.
        if (strncmp(line, name, length) == 0 && line[length] == ':')
            return atof(line + length + 1);
        line = strchr(line, '\n');
        if (line)
            line++;
    }
    return 0;
}
}  // namespace

// Takes the largest step the density reaches, with 1% tolerance: 120 dpi gives 1.25, 110 dpi gives
// 1.
double GuiScaleForDpi(double dpi) {
    const double steps[] = {2.0, 1.5, 1.25};
    for (double step : steps)
        if (dpi / 96.0 >= step * 0.99)  // 191 dpi screens count as 2
            return step;
    return 1.0;
}

double GuiDetectScale() {
    if (const char* forced = getenv("GLR_GUI_SCALE")) {
        // Text that is not a number reads as 0 and, like any value outside 0.5 to 4, falls through
        // to detection.
        double factor = atof(forced);
        if (factor >= 0.5 && factor <= 4)
            return factor;
    }
    fl_open_display();
    if (double dpi = ResourceNumber(XResourceManagerString(fl_display), "Xft.dpi"))
        return GuiScaleForDpi(dpi);
    // Some displays report no physical width, which would mean a division by zero below. Otherwise
    // 1920 pixels on 344 mm are about 142 dpi, which gives 1.25.
    int widthMm = DisplayWidthMM(fl_display, fl_screen);
    if (widthMm <= 0)
        return 1.0;
    return GuiScaleForDpi(DisplayWidth(fl_display, fl_screen) * 25.4 / widthMm);
}

double GuiCurrentScale() {
    return g_currentScale;
}

// Text size belongs to the specific widget classes, hence the casts. Trees and text displays are
// groups as well, so the recursion also reaches their scrollbars.
void GuiScaleFonts(Fl_Widget* root, double factor) {
    root->labelsize(Scaled(root->labelsize(), factor));
    if (Fl_Input_* input = dynamic_cast<Fl_Input_*>(root))
        input->textsize(Scaled(input->textsize(), factor));
    else if (Fl_Text_Display* display = dynamic_cast<Fl_Text_Display*>(root))
        display->textsize(Scaled(display->textsize(), factor));
    else if (Fl_Menu_* menu = dynamic_cast<Fl_Menu_*>(root))
        menu->textsize(Scaled(menu->textsize(), factor));
    else if (Fl_Browser_* browser = dynamic_cast<Fl_Browser_*>(root))
        browser->textsize(Scaled(browser->textsize(), factor));
    else if (Fl_Tree* tree = dynamic_cast<Fl_Tree*>(root))
        tree->item_labelsize(Scaled(tree->item_labelsize(), factor));
    if (Fl_Group* group = root->as_group())
        for (int i = 0; i < group->children(); i++) GuiScaleFonts(group->child(i), factor);
}

void GuiFitMainWindow(int screenW, int screenH, double factor) {
    const int availableW = screenW - FRAME_WIDTH;
    const int availableH = screenH - FRAME_HEIGHT;
    const int rightPart = BASE_WIDTH - BASE_PANEL_WIDTH;
    // Tests with the narrowest panel allowed, since narrowing the panel is preferred to going
    // below 1.
    auto fits = [&](double f) {
        return (rightPart + MIN_PANEL_WIDTH) * f <= availableW && BASE_HEIGHT * f <= availableH;
    };
    const double steps[] = {2.0, 1.5, 1.25, 1.0};
    // Steps down only while the window does not fit. On 1366 x 768 a factor of 2 is too wide, 1.5
    // too high (825 over 728), and 1.25 fits.
    for (double step : steps)
        if (step < factor && !fits(factor))
            factor = step;
    // On 800 x 600 even 1 is too wide, so the factor becomes 790 / 800, about 0.99.
    if (!fits(factor))
        factor = std::min((double)availableW / (rightPart + MIN_PANEL_WIDTH), (double)availableH / BASE_HEIGHT);

    // Narrowing the panel moves the wizard left; the pages follow their group.
    int panelW = BASE_PANEL_WIDTH;
    // On 1024 x 768 at factor 1 the panel shrinks from 325 to 314, filling the 1014 pixels
    // available.
    if (BASE_WIDTH * factor > availableW)
        panelW = std::max(MIN_PANEL_WIDTH, (int)std::floor(availableW / factor) - rightPart);
    // Relies on the panel being the window's second child; a change in the building order must be
    // matched here.
    Fl_Widget* panel = g_Window->child(1);
    panel->resize(0, 0, panelW, BASE_HEIGHT);
    // The picture keeps its proportions; a narrowed panel shows its middle.
    static std::unique_ptr<Fl_Image> scaledPicture;
    // The widget keeps only a pointer to its image, so the scaled copy must outlive this call.
    scaledPicture.reset(GetLeftPanelImage()->copy(Scaled(BASE_PANEL_WIDTH, factor), Scaled(BASE_HEIGHT, factor)));
    panel->image(scaledPicture.get());
    panel->align(FL_ALIGN_CENTER | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
    g_Wizard->resize(panelW, 0, g_Wizard->w(), g_Wizard->h());

    // Without a resizable the window changes size alone; with itself as resizable it scales
    // every child in proportion.
    g_Window->resizable(nullptr);
    g_Window->size(panelW + rightPart, BASE_HEIGHT);
    // Makes FLTK forget the recorded child positions, so the scaling below starts from the
    // narrowed layout.
    g_Window->init_sizes();
    g_Window->resizable(g_Window);
    g_Window->size(Scaled(panelW + rightPart, factor), Scaled(BASE_HEIGHT, factor));
    g_Window->resizable(nullptr);
    // Equal minimum and maximum keep the player from resizing the window.
    g_Window->size_range(g_Window->w(), g_Window->h(), g_Window->w(), g_Window->h());
    GuiScaleFonts(g_Window, factor);
    // Tooltips are not children of the window, so GuiScaleFonts does not reach them.
    Fl_Tooltip::size((Fl_Fontsize)Scaled(FL_NORMAL_SIZE, factor));
    g_currentScale = factor;
}
