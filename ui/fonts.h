// The four font slots every page draws with.
#pragma once
#include <string>

struct ImFont;

enum FontSlot { font_body = 0, font_bold = 1, font_small = 2, font_heading = 3 };

// Folder searched for DejaVuSans.ttf and DejaVuSans-Bold.ttf. Read by load_fonts only.
extern std::string font_folder;

struct FontFiles {
    std::string regular;  // empty: no usable face, every slot takes the built-in font
    std::string bold;     // the regular file when there is no bold one
};

FontFiles find_font_files(const std::string& folder);

// Adds the four slots to the current UI context's font atlas. Main thread, before the first frame.
void load_fonts();

// The slot's font, or the current font when the slot holds none.
ImFont* ui_font(FontSlot slot);
