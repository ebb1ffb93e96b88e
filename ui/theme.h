// The window's style: sizes and colours set once before the first frame.
#pragma once
#include "ui/palette.h"

#include <imgui.h>

inline ImVec4 vec(Rgba c)
{
    return ImVec4(c.r, c.g, c.b, c.a);
}
inline ImU32 u32(Rgba c)
{
    return ImGui::ColorConvertFloat4ToU32(vec(c));
}
inline Rgba with_alpha(Rgba c, float a)
{
    c.a = a;
    return c;
}

// Border and padding of a section title (separator_text in widgets.h); this UI library has
// no style fields for them.
constexpr float separator_text_border_size = 1.0f;
constexpr float separator_text_padding_x = 0.0f;
constexpr float separator_text_padding_y = 6.0f;

void apply_theme();
