// The window's fixed colours. No UI-library include, so any thread and any folder may use it.
#pragma once

// Channels are floats from 0 to 1; a default Rgba is opaque black.
struct Rgba {
    float r = 0, g = 0, b = 0, a = 1;
};

// Scales 0-255 channels to 0-1 at compile time, e.g. 255 becomes 1.0 and 138 about 0.541; alpha is
// passed through unscaled.
constexpr Rgba rgb255(int r, int g, int b, float a = 1.0f)
{
    return Rgba{r / 255.0f, g / 255.0f, b / 255.0f, a};
}

// Every member is a constexpr constant; bg and sidebar_bg hold the same value.
struct Palette {
    static constexpr Rgba bg = rgb255(10, 11, 13);
    static constexpr Rgba sidebar_bg = rgb255(10, 11, 13);
    static constexpr Rgba panel = rgb255(20, 21, 25);
    static constexpr Rgba card = rgb255(30, 32, 37);
    static constexpr Rgba border = rgb255(42, 45, 53);
    static constexpr Rgba text = rgb255(255, 255, 255);
    static constexpr Rgba muted = rgb255(138, 145, 158);
    static constexpr Rgba accent = rgb255(55, 115, 245);
    static constexpr Rgba green = rgb255(39, 173, 117);
    static constexpr Rgba red = rgb255(240, 97, 109);
    static constexpr Rgba amber = rgb255(244, 183, 64);
};
