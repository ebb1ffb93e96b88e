// The program's own widgets on top of the UI library: cards, badges, avatars, buttons,
// switch, money fields, and the texts they show. Main thread, inside a frame, unless a
// function says it draws nothing.
#pragma once
#include "engine/tile_state.h"
#include "ui/fonts.h"
#include "ui/palette.h"
#include "ui/theme.h"

#include <cstdint>
#include <imgui.h>
#include <string>

enum ButtonKind { button_primary = 0, button_secondary = 1, button_danger = 2 };

// [SECTION] Texts (draw nothing)
std::string time_ago(double seconds);
std::string money_text(double amount, bool plus);
// 0xRRGGBB of a coin's avatar.
uint32_t coin_color(const std::string& coin);
// What the avatar shows: the first letter, or the first three of a symbol longer than 4.
std::string coin_initials(const std::string& coin);
// The colour of a tile's state word and of its safety bar.
Rgba tile_state_color(TileState state);
// Reads a typed dollar amount ("12", "$12.5", " -3"); false when the text starts with no
// finite number.
bool parse_dollars(const char* text, double& out);
// A typed stepper amount: rounded to whole dollars (halves away from zero), kept in min..max.
double stepper_value(double typed, double min, double max);

// [SECTION] Widgets
void begin_card(const char* id, ImVec2 size, float padding, Rgba border = Palette::border,
                ImGuiWindowFlags flags = 0);
void end_card();
void pill(const char* text, Rgba text_color, Rgba fill);
void coin_avatar(const std::string& coin, float diameter);
bool nav_item(const char* label, bool selected);
bool styled_button(const char* label, ButtonKind kind, ImVec2 size = ImVec2(0, 0));
void muted_text(const char* fmt, ...) IM_FMTARGS(1);
// Muted text that wraps at the right edge of the page or card.
void wrapped_muted(const char* text);
// Reports a click on an enabled switch; the caller flips the value.
bool toggle_switch(const char* id, bool on, bool enabled, bool warn);
bool money_stepper(const char* label, const char* id, double& value, double min, double max, double step);
// The width money_stepper takes with that label.
float money_stepper_width(const char* label);
// A field showing "$%.0f" of value; true when the user typed a new amount into it.
bool dollar_field(const char* id, double& value, float width);
// A section title: the label with a line running to the right edge.
void separator_text(const char* label);
// Text in another colour.
void colored_text(Rgba color, const char* text);
