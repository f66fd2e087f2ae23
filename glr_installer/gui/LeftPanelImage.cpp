/*
 * Decodes the embedded picture through a function-local static, so later calls return the same
 * object.
 */
#include "gui/LeftPanelImage.h"

#include <FL/Fl_JPEG_Image.H>

Fl_JPEG_Image* GetLeftPanelImage() {
    static Fl_JPEG_Image* image = new Fl_JPEG_Image("LeftPanelImage.jpg", LEFT_PANEL_JPEG);
    return image;
}
