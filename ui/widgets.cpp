// [SECTION] Texts
// [SECTION] Cards and badges
// [SECTION] Sidebar and buttons
// [SECTION] Switch and money fields
#include "ui/widgets.h"

#include <cfloat>
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

//-----------------------------------------------------------------------------
// [SECTION] Texts
//-----------------------------------------------------------------------------

static std::string format_text(const char* fmt, ...) IM_FMTARGS(1);
// Output longer than 127 characters is cut off by vsnprintf.
static std::string format_text(const char* fmt, ...)
{
    char buf[128];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

std::string time_ago(double s)
{
    // "!(s >= 0)" also catches NaN; negative ages and ages over 100 million seconds read "never"
    // as well.
    if (!(s >= 0) || s > 100000000)
        return "never";
    // Example: 45 gives "45s ago", 600 gives "10m ago", 5399 gives "90m ago" and 7200 gives "2.0h
    // ago".
    if (s < 90)
        return format_text("%.0fs ago", s);
    if (s < 5400)
        return format_text("%.0fm ago", s / 60);
    return format_text("%.1fh ago", s / 3600);
}

std::string money_text(double amount, bool plus)
{
    // The sign is written separately from the magnitude: -3.5 gives "-$3.50", 3.5 with plus gives
    // "+$3.50", and -0.001 gives "-$0.00".
    const char* sign = amount < 0 ? "-" : plus ? "+" : "";
    return format_text("%s$%.2f", sign, std::fabs(amount));
}

uint32_t coin_color(const std::string& coin)
{
    // Ascending keys; the first one the symbol starts with wins.
    static const struct {
        const char* key;
        uint32_t color;
    } table[] = {
        {"ADA", 0x2A5ADA},  {"BCH", 0x0AC18E},    {"BNB", 0xF3BA2F},    {"BTC", 0xF7931A},  {"DOGE", 0xC2A633},
        {"ETH", 0x627EEA},  {"EURUSD", 0x3773F5}, {"GBPUSD", 0xC2456A}, {"HYPE", 0x2BB8A5}, {"NEAR", 0x00A37A},
        {"SOL", 0x9945FF},  {"TON", 0x0098EA},    {"USDJPY", 0xB0283A}, {"XRP", 0x5D6670},  {"ZEC", 0xD9A033},
    };
    // This is a prefix match, so a symbol such as "BTCUSD" takes the "BTC" row.
    for (const auto& row : table)
        if (coin.compare(0, std::strlen(row.key), row.key) == 0)
            return row.color;
    // Symbols with no row get a hash that wraps modulo 2^32; the mask keeps each channel between
    // 64 and 127, the same symbol always gets the same colour, and the empty string gives
    // 0x404040.
    uint32_t h = 0;
    for (unsigned char b : coin)
        h = h * 131 + b;
    return (h & 0x3F3F3F) | 0x404040;
}

std::string coin_initials(const std::string& coin)
{
    // "BTC" gives "B", "EURUSD" gives "EUR", and an empty symbol gives "".
    return coin.size() <= 4 ? coin.substr(0, 1) : coin.substr(0, 3);
}

Rgba tile_state_color(TileState state)
{
    switch (state) {
    case TileState::off:
        return Rgba{0.42f, 0.45f, 0.5f, 1.0f};
    case TileState::in_bet:
        return Rgba{0.98f, 0.8f, 0.08f, 1.0f};
    case TileState::buy_zone:
        return Palette::green;
    case TileState::wait:
        break;
    }
    return Palette::amber;
}

bool parse_dollars(const char* text, double& out)
{
    // Skips leading blanks and one "$"; strtod then skips any further whitespace and ignores
    // trailing text, so "$ 40abc" reads as 40.
    while (*text == ' ' || *text == '\t')
        text++;
    if (*text == '$')
        text++;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    // Infinity and NaN cannot be stored in the state file.
    if (end == text || !std::isfinite(v))
        return false;
    // "out" is written only on success, so callers keep their old value when the text is rejected.
    out = v;
    return true;
}

double stepper_value(double typed, double min, double max)
{
    // Rounding happens before clamping: with min 10 and max 500, 2.5 becomes 3 and is then raised
    // to 10, while 600.4 becomes 600 and is then lowered to 500.
    double v = std::round(typed);  // halves away from zero
    if (v < min)
        return min;
    if (v > max)
        return max;
    return v;
}

//-----------------------------------------------------------------------------
// [SECTION] Cards and badges
//-----------------------------------------------------------------------------

void begin_card(const char* id, ImVec2 size, float padding, Rgba border, ImGuiWindowFlags flags)
{
    // Pushes one style var and two colours; end_card pops exactly that many, so every begin_card
    // needs its own end_card.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(padding, padding));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, vec(Palette::panel));
    ImGui::PushStyleColor(ImGuiCol_Border, vec(border));
    ImGui::BeginChild(id, size, true, ImGuiWindowFlags_AlwaysUseWindowPadding | flags);
}

void end_card()
{
    ImGui::EndChild();
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar();
}

void pill(const char* text, Rgba text_color, Rgba fill)
{
    ImGui::PushFont(ui_font(font_small));
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImVec2 ts = ImGui::CalcTextSize(text);
    // 9 px of padding on each side and 4 px above and below; a corner radius of half the height
    // rounds the ends fully.
    ImVec2 size(ts.x + 18, ts.y + 8);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(p, ImVec2(p.x + size.x, p.y + size.y), u32(fill), size.y * 0.5f);
    dl->AddText(ImVec2(p.x + 9, p.y + 4), u32(text_color), text);
    ImGui::Dummy(size);
    ImGui::PopFont();
}

void coin_avatar(const std::string& coin, float d)
{
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImVec2 c(p.x + d * 0.5f, p.y + d * 0.5f);
    uint32_t rgb = coin_color(coin);
    // Unpacks the 0xRRGGBB value into its three bytes.
    Rgba fill = rgb255((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddCircleFilled(c, d * 0.5f, u32(fill), 32);
    std::string initials = coin_initials(coin);
    if (!initials.empty()) {
        ImFont* font = ui_font(font_bold);
        // A single initial is drawn at full font size; longer initials shrink to 62% so they fit
        // the circle.
        float size = font->FontSize * (initials.size() < 2 ? 1.0f : 0.62f);
        ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, 0.0f, initials.c_str());
        dl->AddText(font, size, ImVec2(c.x - ts.x * 0.5f, c.y - ts.y * 0.5f), IM_COL32_WHITE, initials.c_str());
    }
    ImGui::Dummy(ImVec2(d, d));
}

//-----------------------------------------------------------------------------
// [SECTION] Sidebar and buttons
//-----------------------------------------------------------------------------

bool nav_item(const char* label, bool selected)
{
    // The label doubles as the button's ID, so sidebar labels must be unique.
    const float h = 44;
    float w = ImGui::GetContentRegionAvail().x;
    ImVec2 p = ImGui::GetCursorScreenPos();
    bool clicked = ImGui::InvisibleButton(label, ImVec2(w, h));
    bool hovered = ImGui::IsItemHovered();

    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (selected) {
        dl->AddRectFilled(p, ImVec2(p.x + w, p.y + h), u32(Palette::card), 12);
        // The 3 px accent bar runs from 10 to 34 px down, centred in the 44 px row.
        dl->AddRectFilled(ImVec2(p.x, p.y + 10), ImVec2(p.x + 3, p.y + 34), u32(Palette::accent), 2);
    } else if (hovered) {
        dl->AddRectFilled(p, ImVec2(p.x + w, p.y + h), u32(rgb255(20, 21, 25)), 12);
    }
    ImFont* font = ui_font(selected ? font_bold : font_body);
    dl->AddText(font, font->FontSize, ImVec2(p.x + 16, p.y + (h - font->FontSize) * 0.5f),
                u32(selected ? Palette::text : Palette::muted), label);
    return clicked;
}

bool styled_button(const char* label, ButtonKind kind, ImVec2 size)
{
    // Any kind other than primary or danger gets the card face.
    Rgba face, lit, text = Palette::text;
    if (kind == button_primary) {
        face = Palette::accent;
        lit = rgb255(91, 141, 247);
    } else if (kind == button_danger) {
        face = with_alpha(Palette::red, 0.12f);
        lit = with_alpha(Palette::red, 0.22f);
        text = Palette::red;
    } else {
        face = Palette::card;
        lit = rgb255(42, 45, 53);
    }
    ImGui::PushStyleColor(ImGuiCol_Button, vec(face));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, vec(lit));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, vec(lit));
    ImGui::PushStyleColor(ImGuiCol_Text, vec(text));
    // A rounding of 100 exceeds half of any button's height here, so the button is drawn as a
    // pill.
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 100.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(20, 10));
    ImGui::PushFont(ui_font(font_bold));
    bool clicked = ImGui::Button(label, size);
    ImGui::PopFont();
    // Pop counts match the two style vars and four colours pushed above.
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(4);
    return clicked;
}

void muted_text(const char* fmt, ...)
{
    ImGui::PushStyleColor(ImGuiCol_Text, vec(Palette::muted));
    va_list args;
    va_start(args, fmt);
    ImGui::TextV(fmt, args);
    va_end(args);
    ImGui::PopStyleColor();
}

void wrapped_muted(const char* text)
{
    // A wrap position of 0 wraps at the right edge of the window.
    ImGui::PushTextWrapPos(0.0f);
    // Passed through "%s" so a "%" in the text is printed as is rather than read as a format.
    muted_text("%s", text);
    ImGui::PopTextWrapPos();
}

void colored_text(Rgba color, const char* text)
{
    ImGui::PushStyleColor(ImGuiCol_Text, vec(color));
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
}

void separator_text(const char* label)
{
    ImGuiStyle& style = ImGui::GetStyle();
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImVec2 ts = ImGui::CalcTextSize(label);
    float w = ImGui::GetContentRegionAvail().x;
    float h = ts.y + separator_text_padding_y * 2;
    ImGui::Dummy(ImVec2(w, h));

    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImVec2 text_pos(p.x + separator_text_padding_x, p.y + separator_text_padding_y);
    dl->AddText(text_pos, ImGui::GetColorU32(ImGuiCol_Text), label);
    // Adding 0.99999 before floor rounds the midline up to a whole pixel: p.y 100 and h 29 give
    // 114.5, so the line is drawn at 115.
    float line_y = std::floor(p.y + h * 0.5f + 0.99999f);
    // A gap of ItemSpacing.x follows a non-empty label; with an empty label the line starts at the
    // left edge.
    float x1 = text_pos.x + ts.x + (ts.x > 0 ? style.ItemSpacing.x : 0.0f);
    // No line is drawn when the label already fills the available width.
    if (x1 < p.x + w)
        dl->AddLine(ImVec2(x1, line_y), ImVec2(p.x + w, line_y), ImGui::GetColorU32(ImGuiCol_Separator),
                    separator_text_border_size);
}

//-----------------------------------------------------------------------------
// [SECTION] Switch and money fields
//-----------------------------------------------------------------------------

bool toggle_switch(const char* id, bool on, bool enabled, bool warn)
{
    const float tw = 46, th = 26;
    // The height is at least the frame height, so the switch lines up with framed widgets beside
    // it; the 26 px track is centred within that height.
    float h = std::max(ImGui::GetFrameHeight(), th);
    ImVec2 p = ImGui::GetCursorScreenPos();
    float top = p.y + (h - th) * 0.5f;

    ImGui::PushID(id);
    // Disabled items ignore clicks; the hover query below passes AllowWhenDisabled so hover is
    // still reported.
    if (!enabled)
        ImGui::BeginDisabled();
    bool clicked = ImGui::InvisibleButton("##t", ImVec2(tw, h));
    if (!enabled)
        ImGui::EndDisabled();
    bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
    ImGui::PopID();

    // Priority: disabled first, then warn, which shows amber whether on or off, then on, then off.
    Rgba track = !enabled ? rgb255(30, 32, 37) : warn ? Palette::amber : on ? Palette::accent : rgb255(58, 62, 71);
    // Each channel is lifted by 0.06 on hover and capped at 1.
    if (hovered && enabled) {
        track.r = std::min(track.r + 0.06f, 1.0f);
        track.g = std::min(track.g + 0.06f, 1.0f);
        track.b = std::min(track.b + 0.06f, 1.0f);
    }
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(ImVec2(p.x, top), ImVec2(p.x + tw, top + th), u32(track), 13);
    // The knob's centre sits 13 px from the track's end, equal to the corner radius, so the 10 px
    // knob stays inside the rounded end.
    float knob_x = on ? p.x + tw - 13 : p.x + 13;
    dl->AddCircleFilled(ImVec2(knob_x, top + 13), 10, IM_COL32(255, 255, 255, enabled ? 255 : 90), 24);
    return clicked && enabled;
}

bool dollar_field(const char* id, double& value, float width)
{
    char buf[64];
    // Shown in whole dollars, so 12.6 appears as "$13".
    snprintf(buf, sizeof buf, "$%.0f", value);
    ImGui::SetNextItemWidth(width);
    // Read the typed text ourselves: this UI library's float field cannot read back its own "$".
    if (!ImGui::InputText(id, buf, sizeof buf, ImGuiInputTextFlags_AutoSelectAll))
        return false;
    double typed = 0;
    // Text that does not parse, or that equals the current value, leaves value unchanged and
    // returns false.
    if (!parse_dollars(buf, typed) || typed == value)
        return false;
    value = typed;
    return true;
}

float money_stepper_width(const char* label)
{
    const ImGuiStyle& style = ImGui::GetStyle();
    // A small button is its text plus FramePadding.x on each side.
    float small_button = 2 * style.FramePadding.x;
    // The sum mirrors money_stepper's row: label, "-" button, the 90 px field, "+" button and the
    // three gaps between them.
    return ImGui::CalcTextSize(label).x + ImGui::CalcTextSize("-").x + small_button + 90 +
           ImGui::CalcTextSize("+").x + small_button + 3 * style.ItemSpacing.x;
}

bool money_stepper(const char* label, const char* id, double& value, double min, double max, double step)
{
    bool changed = false;
    // Scopes the "-", "+" and "##v" IDs so several steppers can share one window.
    ImGui::PushID(id);
    ImGui::BeginGroup();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(label);
    ImGui::SameLine();
    if (ImGui::SmallButton("-")) {
        // Clamped at min: with value 15, step 10 and min 10 the result is 10, and further clicks
        // leave it there and report no change.
        double v = std::max(value - step, min);
        changed = v != value;
        value = v;
    }
    ImGui::SameLine();
    // The field edits a copy, so stepper_value can round and clamp it before value changes: with
    // min 10, typing "$7" stores 10.
    double typed = value;
    if (dollar_field("##v", typed, 90)) {
        double v = stepper_value(typed, min, max);
        changed = changed || v != value;
        value = v;
    }
    ImGui::SameLine();
    if (ImGui::SmallButton("+")) {
        double v = std::min(value + step, max);
        changed = changed || v != value;
        value = v;
    }
    ImGui::EndGroup();
    ImGui::PopID();
    return changed;
}
