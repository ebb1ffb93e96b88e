// [SECTION] Layout helpers
// [SECTION] Tiles
// [SECTION] Detail card layout
// [SECTION] Detail and activity cards
// [SECTION] Confirmations
#include "ui/bots_tab.h"

#include "common/clock.h"
#include "ui/rules_tab.h"
#include "ui/shell.h"
#include "ui/status.h"
#include "ui/widgets.h"

#include <algorithm>
#include <cmath>

// Index into ui_snapshot.bots of the bot shown in the detail card, not its grid position; -1 until
// bots_tab repairs it, which it does each frame before any use.
int selected_tile = -1;
// Name of the bot waiting for real-money confirmation; while it is non-empty, real_money_modal
// reopens the popup each frame until Yes or Cancel clears it.
std::string confirm_real_money_bot;
// Set by the "Stop all real money" button; stop_all_modal shows while it is true.
bool confirm_stop_all = false;

//-----------------------------------------------------------------------------
// [SECTION] Layout helpers
//-----------------------------------------------------------------------------

std::vector<int> tile_order(const std::vector<BotStatus>& bots)
{
    std::vector<int> order;
    // Two passes put the bots that are on first, then the ones that are off, each group in
    // snapshot order; on flags {false, true, true} give {1, 2, 0}.
    for (int pass = 0; pass < 2; pass++)
        for (size_t i = 0; i < bots.size(); i++)
            if (bots[i].on == (pass == 0))
                order.push_back((int)i);
    return order;
}

int repaired_tile_selection(int selected, const std::vector<int>& order, size_t bot_count)
{
    // A selection still inside the bot list is kept even if its bot moved in the order; otherwise
    // the first tile in order is chosen, or 0 when there are no bots.
    if (selected >= 0 && (size_t)selected < bot_count)
        return selected;
    return order.empty() ? 0 : order.front();
}

TileGrid tile_grid(float available_width)
{
    // 6 px is held back, columns of 196 px are counted and clamped to 2..5, then the 12 px gaps
    // are shared out: a width of 1006 gives x 1000, 5 columns and (1000 - 48) / 5 = 190.4 px
    // tiles.
    float x = available_width - 6;
    int columns = (int)(x / 196);
    if (columns < 2)
        columns = 2;
    if (columns > 5)
        columns = 5;
    return TileGrid{columns, (x - (columns - 1) * 12) / columns};
}

DetailBreaks detail_breaks(const DetailWidths& w, float avail)
{
    DetailBreaks b;
    // Each flag means the item starts a new row. The bet size goes 24 px after the mode buttons,
    // later items 20 px after the previous one, and x is the current row's right edge. Example at
    // avail 600 with modes 276, bet 150, edit 110, record 200, today 250: 450 fits, so bet stays;
    // edit breaks, x = 110; 330 fits, x = 330; 600 is not over 600, so today stays.
    b.bet = w.modes + 24 + w.bet > avail;
    // Beside a bet size that already went under the mode buttons, "Edit rules" saves a row.
    b.edit = !b.bet || w.bet + 20 + w.edit > avail;
    // After a break the row holds only "Edit rules"; otherwise it follows the bet size.
    float x = b.edit ? w.edit : w.bet + 20 + w.edit;
    b.record = x + 20 + w.record > avail;
    x = b.record ? w.record : x + 20 + w.record;
    b.today = x + 20 + w.today > avail;
    return b;
}

float detail_card_height(const DetailBreaks& b, const DetailMetrics& m)
{
    const float s = m.spacing;
    // A row with a button is a button high; the stepper and the texts aligned to it are lower.
    const float with_button = std::max(m.button, m.frame);
    // Padding, header, then the 4 px dummy under the header, with item spacing on both sides of
    // it.
    float h = m.padding + m.header + s + 4 + s;
    h += with_button;  // mode buttons, and the bet size unless it wrapped
    if (b.bet)
        h += s + (b.edit ? m.frame : with_button);  // bet size, and "Edit rules" beside it
    if (b.edit)
        h += s + 2 + s + with_button;  // "Edit rules" after its 2 px gap, and the figures that fit
    if (b.record)
        h += s + m.text;  // plain text rows
    if (b.today)
        h += s + m.text;
    // The daily-stop warning adds one text row.
    if (m.stop_line)
        h += s + m.text;
    // Rounded up so the card is never shorter than its content.
    return std::ceil(h + m.padding);
}

//-----------------------------------------------------------------------------
// [SECTION] Tiles
//-----------------------------------------------------------------------------

// Puts the text at the right edge r (window coordinates) of the current line.
static void right_aligned(float r, const char* text, Rgba color)
{
    // SameLine with an x sets the item's position on the current line; the text ends 2 px inside
    // r.
    ImGui::SameLine(r - ImGui::CalcTextSize(text).x - 2);
    colored_text(color, text);
}

static Rgba profit_color(double v)
{
    // Zero takes the muted colour.
    return v > 0 ? Palette::green : v < 0 ? Palette::red : Palette::muted;
}

static void tile(const BotStatus& b, int index, float w)
{
    TileState state = tile_state(b);
    Rgba color = tile_state_color(state);
    Rgba border = Palette::border;
    // Border precedence: selected tile, then an open bet, then the buy zone, else the plain
    // border.
    if (index == selected_tile)
        border = Palette::accent;
    else if (b.open_count > 0)
        border = Rgba{0.42f, 0.35f, 0.07f, 1};
    else if (state == TileState::buy_zone)
        border = Rgba{0.11f, 0.42f, 0.24f, 1};
    // The card's id "tile" repeats for every bot, so the bot name scopes it.
    ImGui::PushID(b.name.c_str());
    // The content runs a few pixels past the tile's bottom padding; a scroll bar there would
    // only cover the figures, and the wheel over a tile is meant for the grid.
    begin_card("tile", ImVec2(w, 186), 14, border, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    // Right edge for right-aligned text: the tile width less its 14 px padding.
    float r = w - 14;

    coin_avatar(b.coin, 26);
    ImGui::SameLine(0, 8);
    ImGui::AlignTextToFramePadding();
    ImGui::PushFont(ui_font(font_bold));
    ImGui::TextUnformatted(b.coin.c_str());
    ImGui::PopFont();
    ImGui::SameLine(0, 6);
    ImGui::PushFont(ui_font(font_small));
    muted_text(b.hourly ? "1h" : "15m");
    if (b.on && b.live)
        right_aligned(r, "LIVE", Palette::green);
    else if (b.on)
        right_aligned(r, "PAPER", Palette::accent);
    else
        right_aligned(r, "OFF", Palette::muted);
    ImGui::PopFont();

    ImGui::PushFont(ui_font(font_heading));
    colored_text(color, tile_state_word(state));
    ImGui::PopFont();

    // Figures show only for a bot that is on and has a market ticker; the else branch draws a dash
    // and the Safety label, so both branches fill the same two rows.
    bool market = b.on && !b.market_ticker.empty();
    if (market) {
        if (b.minutes_left < 0) {
            ImGui::TextDisabled("-");
        } else {
            // A close far in the future (up to the year 2200) is more seconds than an int holds.
            long long seconds = (long long)(b.minutes_left * 60);
            // minutes_left 2.5 gives 150 s, shown as "2:30 left"; fractional seconds are
            // truncated.
            ImGui::Text("%lld:%02lld left", seconds / 60, seconds % 60);
        }
        if (b.ask > 0) {
            char ask[32];
            // ask is a fraction of a dollar shown in whole cents: 0.57 prints "57c".
            snprintf(ask, sizeof ask, "%s %.0fc", b.side == "yes" ? "YES" : "NO", b.ask * 100);
            right_aligned(r, ask, Palette::text);
        }
        ImGui::PushFont(ui_font(font_small));
        muted_text("Safety");
        char z[32];
        // Only the size of z is shown; its sign is dropped.
        snprintf(z, sizeof z, "%.1f", std::fabs(b.z));
        right_aligned(r, z, Palette::muted);
        ImGui::PopFont();
    } else {
        ImGui::TextDisabled("-");
        ImGui::PushFont(ui_font(font_small));
        muted_text("Safety");
        ImGui::PopFont();
    }

    ImVec2 p = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The track spans the content width (w less both 14 px paddings) and is 6 px tall.
    dl->AddRectFilled(p, ImVec2(p.x + w - 28, p.y + 6), u32(Palette::border), 3);
    if (market) {
        // The fill is |z| / 4 clamped to 0..1, so a z of 2 fills half; a fill of 1% or less is not
        // drawn.
        float f = std::min(std::max((float)std::fabs(b.z) * 0.25f, 0.0f), 1.0f);
        if (f > 0.01f)
            dl->AddRectFilled(p, ImVec2(p.x + f * (w - 28), p.y + 6), u32(color), 3);
    }
    // The bar goes straight onto the draw list, so this dummy moves the cursor past it and leaves
    // 4 px below.
    ImGui::Dummy(ImVec2(w - 28, 10));

    // The Today figure follows the mode: real profit for live bots, paper otherwise.
    double today = b.live ? b.today_real_pnl : b.today_paper_pnl;
    ImGui::PushFont(ui_font(font_small));
    muted_text("Today");
    right_aligned(r, money_text(today, true).c_str(), profit_color(today));
    ImGui::PopFont();

    // A click anywhere on the card selects the tile; index is the snapshot index passed by
    // tile_grid_child.
    if (ImGui::IsWindowHovered()) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Left))
            selected_tile = index;
    }
    end_card();
    ImGui::PopID();
}

static void tile_grid_child(const std::vector<BotStatus>& bots, const std::vector<int>& order, float height)
{
    ImGui::BeginChild("tiles", ImVec2(0, height), false);
    TileGrid grid = tile_grid(ImGui::GetContentRegionAvail().x);
    // Tiles are laid out in order; every columns-th tile starts a new row and the others follow 12
    // px after the previous one.
    for (size_t j = 0; j < order.size(); j++) {
        if (j % grid.columns != 0)
            ImGui::SameLine(0, 12);
        tile(bots[order[j]], order[j], grid.tile_width);
    }
    ImGui::EndChild();
    // bots_tab counts this 4 px gap in under_grid.
    ImGui::Dummy(ImVec2(0, 4));
}

//-----------------------------------------------------------------------------
// [SECTION] Detail card layout
//-----------------------------------------------------------------------------
// The card is as tall as its controls: the page measures them before the tile grid takes its
// share of the height, and the card draws them with the same breaks.

static const float detail_padding = 16;
// Shared by measurement and drawing, so "Edit rules" wraps the same way in both.
static const float edit_width = 110;

// Measured once per frame in bots_tab; detail_card draws with it and its height also sizes the
// activity card.
struct DetailLayout {
    float width = 0, height = 0;
    DetailBreaks breaks;
};

static std::string detail_status_line(const BotStatus& b)
{
    // The engine's status text wins, else the state word; any open bet adds a suffix.
    return (b.status_text.empty() ? std::string(tile_state_word(tile_state(b))) : b.status_text) +
           (b.open_count != 0 ? "  (bet open)" : "");
}

static std::string today_line(const BotStatus& b)
{
    return "Today: real " + money_text(b.today_real_pnl, true) + ", paper " + money_text(b.today_paper_pnl, true);
}

static std::string bet_share_text(const BotStatus& b)
{
    char text[64];
    // pct is printed as a whole percent.
    snprintf(text, sizeof text, "Bets %.0f%% of cash", b.rules.pct);
    return text;
}

static std::string record_text(const BotStatus& b)
{
    char text[64];
    snprintf(text, sizeof text, "Real record %u-%u", b.real_wins, b.real_losses);
    return text;
}

static bool has_record(const BotStatus& b)
{
    // With no real bets the card shows "No real bets yet" instead of the record and profit.
    return b.real_wins + b.real_losses > 0;
}

static DetailLayout detail_layout(const BotStatus& b, float width)
{
    // Measures with the same fonts and strings detail_card draws, so the breaks and height match
    // what is drawn; it needs an active frame and the style in effect where the card is drawn.
    const ImGuiStyle& style = ImGui::GetStyle();
    DetailLayout layout;
    layout.width = width;
    float avail = width - 2 * detail_padding;

    ImGui::PushFont(ui_font(font_bold));
    float button = ImGui::GetFontSize() + 2 * 10;  // styled_button's frame padding
    float title = ImGui::GetTextLineHeight();
    ImGui::PopFont();

    DetailWidths w;
    // Three 84 px mode buttons with item spacing between them.
    w.modes = 3 * 84 + 2 * style.ItemSpacing.x;
    // Percent-stake bots show a text; fixed-stake bots a stepper.
    w.bet = b.rules.stake_pct ? ImGui::CalcTextSize(bet_share_text(b).c_str()).x : money_stepper_width("$ per bet");
    w.edit = edit_width;
    // Record text, item spacing, then the real profit beside it.
    w.record = has_record(b) ? ImGui::CalcTextSize(record_text(b).c_str()).x + style.ItemSpacing.x +
                                   ImGui::CalcTextSize(money_text(b.real_pnl, true).c_str()).x
                             : ImGui::CalcTextSize("No real bets yet").x;
    w.today = ImGui::CalcTextSize(today_line(b).c_str()).x;
    layout.breaks = detail_breaks(w, avail);

    DetailMetrics m;
    float status_width = avail - 34 - 10;  // beside the avatar
    // Status text wraps at this width, so its wrapped height feeds the header.
    float status = ImGui::CalcTextSize(detail_status_line(b).c_str(), nullptr, false, status_width).y;
    // The header is at least the 34 px avatar high.
    m.header = std::max(34.0f, title + style.ItemSpacing.y + status);
    m.button = button;
    m.frame = ImGui::GetFrameHeight();
    m.text = ImGui::GetTextLineHeight();
    m.spacing = style.ItemSpacing.y;
    m.padding = detail_padding;
    // The stop warning adds a row only while the daily stop is hit.
    m.stop_line = b.daily_stop_hit;
    layout.height = detail_card_height(layout.breaks, m);
    return layout;
}

//-----------------------------------------------------------------------------
// [SECTION] Detail and activity cards
//-----------------------------------------------------------------------------

static void detail_card(const BotStatus& b, const DetailLayout& layout)
{
    Rgba color = tile_state_color(tile_state(b));
    begin_card("detail", ImVec2(layout.width, layout.height), detail_padding);
    ImGui::PushID(b.name.c_str());

    coin_avatar(b.coin, 34);
    ImGui::SameLine(0, 10);
    ImGui::BeginGroup();
    ImGui::PushFont(ui_font(font_bold));
    ImGui::Text("%s %s", b.coin.c_str(), b.hourly ? "hourly" : "15-minute");
    ImGui::PopFont();
    // A wrap position of 0 wraps at the content's right edge, matching the wrapped height measured
    // for the header.
    ImGui::PushTextWrapPos(0.0f);
    colored_text(color, detail_status_line(b).c_str());
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    ImGui::Dummy(ImVec2(0, 4));

    // Exactly one of the three modes is true.
    bool off = !b.on, paper = b.on && !b.live, live = b.on && b.live;
    // Clicking the mode already active does nothing.
    if (styled_button("Off", off ? button_primary : button_secondary, ImVec2(84, 0)) && !off)
        app_engine->set_bot_on(b.name, false);
    ImGui::SameLine();
    // From live, Paper only switches real money off; from off it turns the bot on.
    if (styled_button("Paper", paper ? button_primary : button_secondary, ImVec2(84, 0)) && !paper) {
        if (live)
            app_engine->set_real_money(b.name, false);
        else
            app_engine->set_bot_on(b.name, true);
    }
    ImGui::SameLine();
    // Live never switches here: it names the bot for real_money_modal, which asks first.
    if (styled_button("Live", live ? button_primary : button_secondary, ImVec2(84, 0)) && !live)
        confirm_real_money_bot = b.name;
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("Real money (asks first).");

    const DetailBreaks& br = layout.breaks;
    // The same breaks as measured: without a break the bet follows the mode buttons 24 px on.
    if (!br.bet)
        ImGui::SameLine(0, 24);
    if (b.rules.stake_pct) {
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(bet_share_text(b).c_str());
    } else {
        double stake = b.rules.stake;
        // Range 1..10000 in steps of 5; a change sends a copy of the rules with the new stake to
        // the engine.
        if (money_stepper("$ per bet", "tilestake", stake, 1, 10000, 5)) {
            Rules rules = b.rules;
            rules.stake = stake;
            app_engine->set_bot_rules(b.name, rules);
        }
    }

    if (br.edit)
        ImGui::Dummy(ImVec2(0, 2));
    else
        ImGui::SameLine(0, 20);
    // Hands the selected snapshot index to the Rules page, clears rules_loaded and sets
    // go_to_rules.
    if (styled_button("Edit rules", button_secondary, ImVec2(edit_width, 0))) {
        rules_bot_index = selected_tile;
        rules_loaded = false;
        go_to_rules = true;
    }
    if (!br.record) {
        ImGui::SameLine(0, 20);
        // Lines the text up with the button it follows.
        ImGui::AlignTextToFramePadding();
    }
    if (has_record(b)) {
        ImGui::TextUnformatted(record_text(b).c_str());
        ImGui::SameLine();
        // Zero real profit shows green here.
        colored_text(b.real_pnl >= 0 ? Palette::green : Palette::red, money_text(b.real_pnl, true).c_str());
    } else {
        muted_text("No real bets yet");
    }
    if (!br.today)
        ImGui::SameLine(0, 20);
    muted_text("%s", today_line(b).c_str());
    if (b.daily_stop_hit)
        colored_text(Palette::amber, "Daily stop reached - paper only until tomorrow.");

    ImGui::PopID();
    end_card();
    // SameLine so the activity card follows on the same row.
    ImGui::SameLine(0, 12);
}

static void activity_card(const std::deque<std::string>& log, float height)
{
    // Width 0 takes the rest of the row; the height is the detail card's.
    begin_card("log", ImVec2(0, height), 16);
    ImGui::PushFont(ui_font(font_small));
    muted_text("ACTIVITY");
    ImGui::PopFont();
    // Wrapped: a line cut at the card's edge loses its end, often the part that matters.
    ImGui::PushTextWrapPos(0.0f);
    // At most the first 40 log entries are shown.
    size_t n = log.size() < 40 ? log.size() : 40;
    for (size_t i = 0; i < n; i++)
        ImGui::TextUnformatted(log[i].c_str());
    ImGui::PopTextWrapPos();
    end_card();
}

//-----------------------------------------------------------------------------
// [SECTION] Confirmations
//-----------------------------------------------------------------------------

static void real_money_modal()
{
    if (confirm_real_money_bot.empty())
        return;
    // The popup is opened from its name each frame; BeginPopupModal returns false while it is not
    // showing, and then nothing is drawn.
    if (!ImGui::IsPopupOpen("Real money?"))
        ImGui::OpenPopup("Real money?");
    if (!ImGui::BeginPopupModal("Real money?", nullptr, ImGuiWindowFlags_AlwaysAutoResize))
        return;
    ImGui::Text("Let %s bet REAL money with its current rules?", confirm_real_money_bot.c_str());
    ImGui::TextDisabled("You can lose money. Start small. You can switch it off any time.");
    if (styled_button("Yes, use real money", button_primary, ImVec2(190, 0))) {
        std::string reply = app_engine->set_real_money(confirm_real_money_bot, true);
        // The engine's non-empty reply becomes the status message; the request is cleared either
        // way.
        if (!reply.empty())
            set_status_message(reply);
        confirm_real_money_bot.clear();
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (styled_button("Cancel", button_secondary, ImVec2(110, 0))) {
        confirm_real_money_bot.clear();
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

static void stop_all_modal(const std::vector<BotStatus>& bots)
{
    if (!confirm_stop_all)
        return;
    if (!ImGui::IsPopupOpen("Stop all real money?"))
        ImGui::OpenPopup("Stop all real money?");
    if (!ImGui::BeginPopupModal("Stop all real money?", nullptr, ImGuiWindowFlags_AlwaysAutoResize))
        return;
    ImGui::TextUnformatted("Switch every bot back to paper money?");
    ImGui::TextDisabled("Bets already open are held to the end of their market.");
    if (styled_button("Yes, stop real money", button_danger, ImVec2(200, 0))) {
        // Only live bots are switched back to paper.
        for (const BotStatus& b : bots)
            if (b.live)
                app_engine->set_real_money(b.name, false);
        set_status_message("All bots are on paper money now.");
        confirm_stop_all = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (styled_button("Cancel", button_secondary, ImVec2(110, 0))) {
        confirm_stop_all = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void bots_tab()
{
    // A reference into ui_snapshot, used throughout this frame.
    const std::vector<BotStatus>& bots = ui_snapshot.bots;

    muted_text("Click a tile to change its mode, bet size or rules. Green = ready to buy, gold = bet open.");
    bool any_live = false;
    for (const BotStatus& b : bots)
        any_live = any_live || b.live;
    if (any_live) {
        // The 210 px button sits 214 px in from the content's right edge.
        ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - 214);
        if (styled_button("Stop all real money", button_danger, ImVec2(210, 0)))
            confirm_stop_all = true;
    }
    ImGui::Dummy(ImVec2(0, 4));

    std::vector<int> order = tile_order(bots);
    // Repaired before any use as an index, since the bot list may have shrunk.
    selected_tile = repaired_tile_selection(selected_tile, order, bots.size());

    // The cards under the grid are as tall as the detail card's controls need; the grid takes
    // the rest, at least 100 px (a window too short for both scrolls the page).
    DetailLayout layout;
    layout.height = 182;  // ACTIVITY alone, without bots to measure a card for
    if (!bots.empty())
        layout = detail_layout(bots[selected_tile], 0.6f * ImGui::GetContentRegionAvail().x);
    // The detail row's height, item spacing above and below, and the 4 px dummy after the grid.
    float under_grid = layout.height + 2 * ImGui::GetStyle().ItemSpacing.y + 4;
    tile_grid_child(bots, order, std::max(ImGui::GetContentRegionAvail().y - under_grid, 100.0f));

    if (!bots.empty())
        detail_card(bots[selected_tile], layout);
    // The activity card shares the layout height: 182 without bots.
    activity_card(ui_snapshot.log, layout.height);

    // Both modals are drawn after the cards each frame.
    real_money_modal();
    stop_all_modal(bots);
}
