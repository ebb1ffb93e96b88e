#include "ui/history_tab.h"

#include "ui/widgets.h"

#include <cstdio>
#include <cstring>
#include <ctime>

std::string trade_when_text(double ts)
{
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
    snprintf(text, sizeof text, "%d %s @ %.0fc", trade.count, trade.side == "yes" ? "YES" : "NO", trade.price * 100);
    return text;
}

void history_tab()
{
    const ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH | ImGuiTableFlags_ScrollY;
    if (!ImGui::BeginTable("hist", 7, flags, ImVec2(0, 0)))
        return;
    ImGui::TableSetupScrollFreeze(0, 1);  // the header row stays while the rows scroll
    // A ticker is about twice as long as the other cells and an equal share cuts it off: the
    // market column fits its longest ticker, the others share the rest.
    for (const char* name : {"When", "Bot", "Money", "Market", "Bought", "Result", "P&L"})
        ImGui::TableSetupColumn(name, std::strcmp(name, "Market") == 0 ? ImGuiTableColumnFlags_WidthFixed
                                                                       : ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableHeadersRow();

    for (const Trade& t : ui_snapshot.trades) {
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(trade_when_text(t.ts).c_str());
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(t.bot.c_str());
        ImGui::TableNextColumn();
        if (t.live)
            colored_text(Palette::amber, "REAL");
        else
            ImGui::TextDisabled("paper");
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(t.ticker.c_str());
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(trade_bought_text(t).c_str());
        ImGui::TableNextColumn();
        colored_text(t.result == "WIN" ? Palette::green : Palette::red, t.result.c_str());
        ImGui::TableNextColumn();
        colored_text(t.pnl >= 0 ? Palette::green : Palette::red, money_text(t.pnl, true).c_str());
    }
    ImGui::EndTable();
}
