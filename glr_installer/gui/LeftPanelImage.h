#pragma once

class Fl_JPEG_Image;

// The left-panel picture: a baseline JPEG of 325 x 550 pixels, generated at build time.
extern const unsigned char LEFT_PANEL_JPEG[];
extern const unsigned LEFT_PANEL_JPEG_SIZE;

// Decoded on first use and kept for the life of the process.
Fl_JPEG_Image* GetLeftPanelImage();
