/*
 * Sets the UI library's global style once: dark defaults, then sizes and rounding, then colours
 * taken from the palette.
 */
#include "ui/theme.h"

#include <initializer_list>

void apply_theme()
{
    // Dark defaults come first, so any colour slot not set below keeps its dark value.
    ImGui::StyleColorsDark();
    ImGuiStyle& s = ImGui::GetStyle();
    s.WindowPadding = ImVec2(16, 14);
    s.WindowRounding = 0;
    s.WindowBorderSize = 0;
    s.ChildRounding = 16;
    s.ChildBorderSize = 1;
    s.PopupRounding = 14;
    s.PopupBorderSize = 1;
    s.FramePadding = ImVec2(12, 8);
    s.FrameRounding = 10;
    s.FrameBorderSize = 0;
    s.ItemSpacing = ImVec2(12, 10);
    s.CellPadding = ImVec2(12, 10);
    s.ScrollbarSize = 8;
    s.ScrollbarRounding = 10;
    s.GrabMinSize = 14;
    s.GrabRounding = 10;
    s.TabRounding = 10;

    ImVec4* c = s.Colors;
    c[ImGuiCol_Text] = vec(Palette::text);
    c[ImGuiCol_TextDisabled] = vec(Palette::muted);
    c[ImGuiCol_WindowBg] = vec(Palette::bg);
    c[ImGuiCol_ChildBg] = vec(Palette::panel);
    c[ImGuiCol_PopupBg] = vec(Palette::panel);
    // One palette value feeds several slots, so changing Palette::border changes all of these
    // together.
    for (ImGuiCol i : {ImGuiCol_Border, ImGuiCol_Separator, ImGuiCol_ScrollbarGrab, ImGuiCol_TableBorderStrong,
                       ImGuiCol_TableBorderLight})
        c[i] = vec(Palette::border);
    // TabActive stands for the selected tab; this version has no selected-tab overline.
    for (ImGuiCol i : {ImGuiCol_FrameBg, ImGuiCol_Button, ImGuiCol_Header, ImGuiCol_TabHovered, ImGuiCol_TabActive})
        c[i] = vec(Palette::card);
    for (ImGuiCol i : {ImGuiCol_FrameBgHovered, ImGuiCol_ButtonHovered, ImGuiCol_HeaderActive})
        c[i] = vec(rgb255(38, 41, 48));
    for (ImGuiCol i : {ImGuiCol_FrameBgActive, ImGuiCol_ButtonActive})
        c[i] = vec(rgb255(44, 48, 56));
    c[ImGuiCol_HeaderHovered] = vec(rgb255(26, 28, 33));
    c[ImGuiCol_CheckMark] = vec(Palette::accent);
    c[ImGuiCol_SliderGrab] = vec(Palette::accent);
    c[ImGuiCol_SliderGrabActive] = vec(rgb255(91, 141, 247));
    c[ImGuiCol_Tab] = vec(Palette::panel);
    c[ImGuiCol_TableHeaderBg] = vec(Palette::panel);
    // Fully transparent, so the panel colour behind scrollbars and table rows shows through.
    for (ImGuiCol i : {ImGuiCol_ScrollbarBg, ImGuiCol_TableRowBg, ImGuiCol_TableRowBgAlt})
        c[i] = ImVec4(0, 0, 0, 0);
    // Translucent, so selected text stays readable over it.
    c[ImGuiCol_TextSelectedBg] = vec(rgb255(55, 115, 245, 0.35f));
    // Black at 60% opacity behind modal windows such as "Update completed".
    c[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 0.6f);
}
