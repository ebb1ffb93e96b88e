/*
 * Finds DejaVu regular and bold faces in font_folder, adds them to the font atlas at four sizes as
 * the body, bold, small and heading slots, and hands them out through ui_font. When no readable
 * regular face is found, each slot gets the atlas's built-in font instead, so ui_font still
 * returns a font for every slot.
 */
#include "ui/fonts.h"

#include <filesystem>
#include <fstream>
#include <imgui.h>

std::string font_folder = "/usr/share/fonts/truetype/dejavu";

static ImFont* ui_fonts[4] = {};

// The atlas aborts the process on a file it cannot read, so a face counts only when it opens.
static bool readable_file(const std::filesystem::path& p)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec) && std::ifstream(p, std::ios::binary).good();
}

FontFiles find_font_files(const std::string& folder)
{
    std::filesystem::path dir(folder);
    FontFiles f;
    if (readable_file(dir / "DejaVuSans.ttf"))
        f.regular = (dir / "DejaVuSans.ttf").string();
    // A missing bold face takes the regular file, so the bold and heading slots then draw in the
    // regular face.
    if (readable_file(dir / "DejaVuSans-Bold.ttf"))
        f.bold = (dir / "DejaVuSans-Bold.ttf").string();
    else
        f.bold = f.regular;
    return f;
}

void load_fonts()
{
    ImGuiIO& io = ImGui::GetIO();
    FontFiles f = find_font_files(font_folder);
    // A bold file with no regular one still fails this test and falls to the built-in font.
    if (!f.regular.empty() && !f.bold.empty()) {
        ui_fonts[font_body] = io.Fonts->AddFontFromFileTTF(f.regular.c_str(), 17.0f);
        ui_fonts[font_bold] = io.Fonts->AddFontFromFileTTF(f.bold.c_str(), 17.0f);
        ui_fonts[font_small] = io.Fonts->AddFontFromFileTTF(f.regular.c_str(), 14.5f);
        ui_fonts[font_heading] = io.Fonts->AddFontFromFileTTF(f.bold.c_str(), 22.0f);
        io.FontDefault = ui_fonts[font_body];
    } else {
        for (ImFont*& slot : ui_fonts)
            slot = io.Fonts->AddFontDefault();
        io.FontDefault = ui_fonts[font_body];
    }
}

ImFont* ui_font(FontSlot slot)
{
    // An out-of-range slot, or one that load_fonts has not filled yet, yields the current font.
    ImFont* f = (slot >= 0 && slot < 4) ? ui_fonts[slot] : nullptr;
    return f ? f : ImGui::GetFont();
}
