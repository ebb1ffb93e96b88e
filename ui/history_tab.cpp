/*
 * Draws the History page's trade table. Each trade's seven cell texts are formatted once per
 * frame. The widest text in each column, counting its header, sets that column's fixed width, and
 * history_column_widths shares out any spare room. The rows then draw with the money kind, result
 * and P&L coloured.
 */
#include "ui/history_tab.h"

#include "ui/widgets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

std::string trade_when_text(double ts)
{
    // The cast drops fractional seconds. If localtime_r fails, the buffer stays empty and the cell
    // is blank.
    time_t t = (time_t)ts;
    struct tm local {};
    char text[32] = "";
    if (localtime_r(&t, &local))
        strftime(text, sizeof text, "%m-%d %H:%M", &local);
    return text;
}

std::string trade_bought_text(const Trade& trade)
{
    char text[96];
    // Price is a fraction of a dollar shown in cents. For example, 3 on side "yes" at 0.42 prints
    // "3 YES @ 42c". Any side other than "yes" prints NO.
    snprintf(text, sizeof text, "%d %s @ %.0fc", trade.count, trade.side == "yes" ? "YES" : "NO", trade.price * 100);
    return text;
}

std::vector<float> history_column_widths(const std::vector<float>& widest, float room)
{
    float need = 0;
    for (float w : widest)
        need += w;
    // For example, widest {50, 70} with room 200 needs 120, so each column gets 40 spare: widths
    // 90 and 110. With room at or under the need, spare is 0 and the table scrolls sideways. An
    // empty input gives an empty result.
    float spare = (room > need && !widest.empty()) ? (room - need) / (float)widest.size() : 0;
    std::vector<float> widths;
    // Rounding each text width up keeps its last pixel, and flooring the share keeps the total
    // within room.
    for (float w : widest)
        widths.push_back(std::ceil(w) + std::floor(spare));
    return widths;
}

static const char* const column_names[7] = {"When", "Bot", "Money", "Market", "Bought", "Result", "P&L"};

struct TradeRowTexts {
    std::string texts[7];
};

static TradeRowTexts row_texts(const Trade& t)
{
    return {{trade_when_text(t.ts), t.bot, t.live ? "REAL" : "paper", t.ticker, trade_bought_text(t), t.result,
             money_text(t.pnl, true)}};
}

void history_tab()
{
    // Each column as wide as its widest text, so no cell is cut; what the page has to spare is
    // shared out, and a page too narrow for the texts scrolls the table sideways.
    const std::vector<Trade>& trades = ui_snapshot.trades;
    std::vector<TradeRowTexts> rows;
    rows.reserve(trades.size());
    std::vector<float> widest(7, 0.0f);
    for (int c = 0; c < 7; c++)
        widest[c] = ImGui::CalcTextSize(column_names[c]).x;
    for (const Trade& t : trades) {
        rows.push_back(row_texts(t));
        for (int c = 0; c < 7; c++)
            widest[c] = std::max(widest[c], ImGui::CalcTextSize(rows.back().texts[c].c_str()).x);
    }
    const ImGuiStyle& style = ImGui::GetStyle();
    // Room left after the vertical scrollbar and, per column, both cell paddings and one pixel.
    float room = ImGui::GetContentRegionAvail().x - style.ScrollbarSize - 7 * (2 * style.CellPadding.x + 1);
    std::vector<float> widths = history_column_widths(widest, room);

    const ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH | ImGuiTableFlags_ScrollY |
                                  ImGuiTableFlags_ScrollX;
    // A false return means the table is not drawn this frame, and EndTable must not be called
    // then.
    if (!ImGui::BeginTable("hist", 7, flags, ImVec2(0, 0)))
        return;
    ImGui::TableSetupScrollFreeze(0, 1);  // the header row stays while the rows scroll
    for (int c = 0; c < 7; c++)
        ImGui::TableSetupColumn(column_names[c], ImGuiTableColumnFlags_WidthFixed, widths[c]);
    ImGui::TableHeadersRow();

    for (size_t i = 0; i < trades.size(); i++) {
        const Trade& t = trades[i];
        // rows was filled in the same order as trades, so index i names the same trade in both.
        const std::string* text = rows[i].texts;
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(text[0].c_str());
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(text[1].c_str());
        ImGui::TableNextColumn();
        if (t.live)
            colored_text(Palette::amber, text[2].c_str());
        else
            ImGui::TextDisabled("%s", text[2].c_str());
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(text[3].c_str());
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(text[4].c_str());
        ImGui::TableNextColumn();
        // Any result other than "WIN" shows red.
        colored_text(t.result == "WIN" ? Palette::green : Palette::red, text[5].c_str());
        ImGui::TableNextColumn();
        colored_text(t.pnl >= 0 ? Palette::green : Palette::red, text[6].c_str());
    }
    ImGui::EndTable();
}
