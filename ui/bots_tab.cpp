// [SECTION] Layout helpers
// [SECTION] Tiles
// [SECTION] Detail and activity cards
// [SECTION] Confirmations
#include "ui/bots_tab.h"

#include "common/clock.h"
#include "ui/rules_tab.h"
#include "ui/shell.h"
#include "ui/status.h"
#include "ui/widgets.h"

#include <cmath>

int selected_tile = -1;
std::string confirm_real_money_bot;
bool confirm_stop_all = false;

//-----------------------------------------------------------------------------
// [SECTION] Layout helpers
//-----------------------------------------------------------------------------

std::vector<int> tile_order(const std::vector<BotStatus>& bots)
{
    std::vector<int> order;
    for (int pass = 0; pass < 2; pass++)
        for (size_t i = 0; i < bots.size(); i++)
            if (bots[i].on == (pass == 0))
                order.push_back((int)i);
    return order;
}

int repaired_tile_selection(int selected, const std::vector<int>& order, size_t bot_count)
{
    if (selected >= 0 && (size_t)selected < bot_count)
        return selected;
    return order.empty() ? 0 : order.front();
}

TileGrid tile_grid(float available_width)
{
    float x = available_width - 6;
    int columns = (int)(x / 196);
    if (columns < 2)
        columns = 2;
    if (columns > 5)
        columns = 5;
    return TileGrid{columns, (x - (columns - 1) * 12) / columns};
}

//-----------------------------------------------------------------------------
// [SECTION] Tiles
//-----------------------------------------------------------------------------

// Puts the text at the right edge r (window coordinates) of the current line.
static void right_aligned(float r, const char* text, Rgba color)
{
    ImGui::SameLine(r - ImGui::CalcTextSize(text).x - 2);
    colored_text(color, text);
}

static Rgba profit_color(double v)
{
    return v > 0 ? Palette::green : v < 0 ? Palette::red : Palette::muted;
}

static void tile(const BotStatus& b, int index, float w)
{
    TileState ts = tile_state(b);
    Rgba border = Palette::border;
    if (index == selected_tile)
        border = Palette::accent;
    else if (b.open_count > 0)
        border = Rgba{0.42f, 0.35f, 0.07f, 1};
    else if (std::string(ts.word) == "BUY ZONE")
        border = Rgba{0.11f, 0.42f, 0.24f, 1};
    ImGui::PushID(b.name.c_str());
    // The content runs a few pixels past the tile's bottom padding; a scroll bar there would
    // only cover the figures.
    begin_card("tile", ImVec2(w, 186), 14, border, ImGuiWindowFlags_NoScrollbar);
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
    colored_text(ts.color, ts.word);
    ImGui::PopFont();

    bool market = b.on && !b.market_ticker.empty();
    if (market) {
        if (b.minutes_left < 0) {
            ImGui::TextDisabled("-");
        } else {
            // A close far in the future (up to the year 2200) is more seconds than an int holds.
            long long seconds = (long long)(b.minutes_left * 60);
            ImGui::Text("%lld:%02lld left", seconds / 60, seconds % 60);
        }
        if (b.ask > 0) {
            char ask[32];
            snprintf(ask, sizeof ask, "%s %.0fc", b.side == "yes" ? "YES" : "NO", b.ask * 100);
            right_aligned(r, ask, Palette::text);
        }
        ImGui::PushFont(ui_font(font_small));
        muted_text("Safety");
        char z[32];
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
    dl->AddRectFilled(p, ImVec2(p.x + w - 28, p.y + 6), u32(Palette::border), 3);
    if (market) {
        float f = std::min(std::max((float)std::fabs(b.z) * 0.25f, 0.0f), 1.0f);
        if (f > 0.01f)
            dl->AddRectFilled(p, ImVec2(p.x + f * (w - 28), p.y + 6), u32(ts.color), 3);
    }
    ImGui::Dummy(ImVec2(w - 28, 10));

    double today = b.live ? b.today_real_pnl : b.today_paper_pnl;
    ImGui::PushFont(ui_font(font_small));
    muted_text("Today");
    right_aligned(r, money_text(today, true).c_str(), profit_color(today));
    ImGui::PopFont();

    if (ImGui::IsWindowHovered()) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Left))
            selected_tile = index;
    }
    end_card();
    ImGui::PopID();
}

static void tile_grid_child(const std::vector<BotStatus>& bots, const std::vector<int>& order)
{
    ImGui::BeginChild("tiles", ImVec2(0, -206), false);
    TileGrid grid = tile_grid(ImGui::GetContentRegionAvail().x);
    for (size_t j = 0; j < order.size(); j++) {
        if (j % grid.columns != 0)
            ImGui::SameLine(0, 12);
        tile(bots[order[j]], order[j], grid.tile_width);
    }
    ImGui::EndChild();
    ImGui::Dummy(ImVec2(0, 4));
}

//-----------------------------------------------------------------------------
// [SECTION] Detail and activity cards
//-----------------------------------------------------------------------------

static void detail_card(const BotStatus& b)
{
    TileState ts = tile_state(b);
    begin_card("detail", ImVec2(0.6f * ImGui::GetContentRegionAvail().x, 0), 16);
    ImGui::PushID(b.name.c_str());

    coin_avatar(b.coin, 34);
    ImGui::SameLine(0, 10);
    ImGui::BeginGroup();
    ImGui::PushFont(ui_font(font_bold));
    ImGui::Text("%s %s", b.coin.c_str(), b.hourly ? "hourly" : "15-minute");
    ImGui::PopFont();
    std::string line = (b.status_text.empty() ? std::string(ts.word) : b.status_text) +
                       (b.open_count != 0 ? "  (bet open)" : "");
    colored_text(ts.color, line.c_str());
    ImGui::EndGroup();
    ImGui::Dummy(ImVec2(0, 4));

    bool off = !b.on, paper = b.on && !b.live, live = b.on && b.live;
    if (styled_button("Off", off ? button_primary : button_secondary, ImVec2(84, 0)) && !off)
        app_engine->set_bot_on(b.name, false);
    ImGui::SameLine();
    if (styled_button("Paper", paper ? button_primary : button_secondary, ImVec2(84, 0)) && !paper) {
        if (live)
            app_engine->set_real_money(b.name, false);
        else
            app_engine->set_bot_on(b.name, true);
    }
    ImGui::SameLine();
    if (styled_button("Live", live ? button_primary : button_secondary, ImVec2(84, 0)) && !live)
        confirm_real_money_bot = b.name;
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("Real money (asks first).");

    ImGui::SameLine(0, 24);
    if (b.rules.stake_pct) {
        ImGui::AlignTextToFramePadding();
        ImGui::Text("Bets %.0f%% of cash", b.rules.pct);
    } else {
        double stake = b.rules.stake;
        if (money_stepper("$ per bet", "tilestake", stake, 1, 10000, 5)) {
            Rules rules = b.rules;
            rules.stake = stake;
            app_engine->set_bot_rules(b.name, rules);
        }
    }

    ImGui::Dummy(ImVec2(0, 2));
    if (styled_button("Edit rules", button_secondary, ImVec2(110, 0))) {
        rules_bot_index = selected_tile;
        rules_loaded = false;
        go_to_rules = true;
    }
    ImGui::SameLine(0, 20);
    ImGui::AlignTextToFramePadding();
    if (b.real_wins + b.real_losses > 0) {
        ImGui::Text("Real record %u-%u", b.real_wins, b.real_losses);
        ImGui::SameLine();
        colored_text(b.real_pnl >= 0 ? Palette::green : Palette::red, money_text(b.real_pnl, true).c_str());
    } else {
        muted_text("No real bets yet");
    }
    ImGui::SameLine(0, 20);
    muted_text("Today: real %s, paper %s", money_text(b.today_real_pnl, true).c_str(),
               money_text(b.today_paper_pnl, true).c_str());
    if (b.daily_stop_hit)
        colored_text(Palette::amber, "Daily stop reached - paper only until tomorrow.");

    ImGui::PopID();
    end_card();
    ImGui::SameLine(0, 12);
}

static void activity_card(const std::deque<std::string>& log)
{
    begin_card("log", ImVec2(0, 0), 16);
    ImGui::PushFont(ui_font(font_small));
    muted_text("ACTIVITY");
    ImGui::PopFont();
    size_t n = log.size() < 40 ? log.size() : 40;
    for (size_t i = 0; i < n; i++)
        ImGui::TextUnformatted(log[i].c_str());
    end_card();
}

//-----------------------------------------------------------------------------
// [SECTION] Confirmations
//-----------------------------------------------------------------------------

static void real_money_modal()
{
    if (confirm_real_money_bot.empty())
        return;
    if (!ImGui::IsPopupOpen("Real money?"))
        ImGui::OpenPopup("Real money?");
    if (!ImGui::BeginPopupModal("Real money?", nullptr, ImGuiWindowFlags_AlwaysAutoResize))
        return;
    ImGui::Text("Let %s bet REAL money with its current rules?", confirm_real_money_bot.c_str());
    ImGui::TextDisabled("You can lose money. Start small. You can switch it off any time.");
    if (styled_button("Yes, use real money", button_primary, ImVec2(190, 0))) {
        std::string reply = app_engine->set_real_money(confirm_real_money_bot, true);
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
    const std::vector<BotStatus>& bots = ui_snapshot.bots;

    muted_text("Click a tile to change its mode, bet size or rules. Green = ready to buy, gold = bet open.");
    bool any_live = false;
    for (const BotStatus& b : bots)
        any_live = any_live || b.live;
    if (any_live) {
        ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - 214);
        if (styled_button("Stop all real money", button_danger, ImVec2(210, 0)))
            confirm_stop_all = true;
    }
    ImGui::Dummy(ImVec2(0, 4));

    std::vector<int> order = tile_order(bots);
    selected_tile = repaired_tile_selection(selected_tile, order, bots.size());
    tile_grid_child(bots, order);

    if (!bots.empty())
        detail_card(bots[selected_tile]);
    activity_card(ui_snapshot.log);

    real_money_modal();
    stop_all_modal(bots);
}
