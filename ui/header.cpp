#include "ui/header.h"

#include "common/clock.h"
#include "common/trading_hours.h"
#include "common/detached.h"
#include "ui/settings_tab.h"
#include "ui/status.h"
#include "ui/widgets.h"

#include <algorithm>
#include <array>

HeaderFigures header_figures(const std::vector<BotStatus>& bots)
{
    HeaderFigures f;
    for (const BotStatus& b : bots) {
        if (b.live)
            f.live_count++;
        f.real_today += b.today_real_pnl;
    }
    return f;
}

std::vector<const Trade*> recent_wins_rows(const std::vector<Trade>& trades)
{
    std::vector<const Trade*> rows;
    for (const Trade& t : trades) {
        if (rows.size() == 4)
            break;
        if (t.result == "WIN")
            rows.push_back(&t);
    }
    return rows;
}

std::string bot_label(std::string name)
{
    std::replace(name.begin(), name.end(), '-', ' ');
    return name;
}

StatRowFit fit_stat_row(float text_width, float fixed_width, int gaps, float avail)
{
    StatRowFit fit;
    float over = text_width + fixed_width + gaps * fit.gap - avail;
    if (over <= 0)
        return fit;
    if (gaps > 0)
        fit.gap = std::max(16.0f, fit.gap - over / gaps);
    float left = avail - fixed_width - gaps * fit.gap;
    if (left < text_width)
        fit.scale = std::max(0.5f, left / text_width);
    return fit;
}

WinsColumns recent_wins_columns(const float widths[4], float avail)
{
    const float gap = 14;
    WinsColumns c;
    // At their usual places, each pushed right as far as the text before it needs...
    for (int i = 1; i < 4; i++)
        c.x[i] = std::max(c.x[i], c.x[i - 1] + widths[i - 1] + gap);
    if (c.x[3] + widths[3] <= avail)
        return c;
    // ...else packed, and smaller when even that does not fit.
    float text = widths[0] + widths[1] + widths[2] + widths[3];
    if (text + 3 * gap > avail)
        c.scale = std::max(0.5f, (avail - 3 * gap) / text);
    for (int i = 1; i < 4; i++)
        c.x[i] = c.x[i - 1] + widths[i - 1] * c.scale + gap;
    return c;
}

static const ImVec4 value_white(0.96f, 0.97f, 0.98f, 1.0f);
static const float value_scale = 1.3f;

struct StatGroup {
    const char* label;
    std::string value;
    ImVec4 color;
};

static float stat_group_width(const StatGroup& g)
{
    return std::max(ImGui::CalcTextSize(g.label).x, ImGui::CalcTextSize(g.value.c_str()).x * value_scale);
}

static void stat_group(const StatGroup& g, const StatRowFit& fit)
{
    ImGui::BeginGroup();
    ImGui::SetWindowFontScale(fit.scale);
    ImGui::TextDisabled("%s", g.label);
    ImGui::SetWindowFontScale(value_scale * fit.scale);
    ImGui::TextColored(g.color, "%s", g.value.c_str());
    ImGui::SetWindowFontScale(1.0f);
    ImGui::EndGroup();
    ImGui::SameLine(0, fit.gap);
}

// Window x that the stat row stays left of: as far from the RECENT WINS divider as the column
// keeps on its other side, or the content's right edge when the column is not shown.
static float stat_row_limit()
{
    float right = ImGui::GetWindowContentRegionMax().x;
    return right < 1000 ? right : right - 330 - 36;
}

// Returns the window x that the rest of the card stays left of: 18 px short of the column's
// divider, or the content's right edge when the card is too narrow for the column.
static float recent_wins(double now)
{
    float right = ImGui::GetWindowContentRegionMax().x;
    if (right < 1000)
        return right;
    ImVec2 saved = ImGui::GetCursorPos();
    float x0 = right - 330;
    float pad = ImGui::GetStyle().WindowPadding.y;
    ImVec2 wp = ImGui::GetWindowPos();
    ImVec2 ws = ImGui::GetWindowSize();
    ImGui::GetWindowDrawList()->AddLine(ImVec2(wp.x + x0 - 18, wp.y + pad), ImVec2(wp.x + x0 - 18, wp.y + ws.y - pad),
                                        u32(Palette::border), 1.0f);

    ImGui::SetCursorPos(ImVec2(x0, pad - 2));
    ImGui::PushFont(ui_font(font_small));
    muted_text("RECENT WINS");
    ImGui::PopFont();

    ImGui::PushFont(ui_font(font_body));
    std::vector<const Trade*> rows = recent_wins_rows(ui_snapshot.trades);
    std::vector<std::array<std::string, 4>> cells;
    float widths[4] = {0, 0, 0, 0};
    for (const Trade* t : rows) {
        cells.push_back({money_text(t->pnl, true), bot_label(t->bot), t->live ? "real" : "paper", time_ago(now - t->ts)});
        for (int c = 0; c < 4; c++)
            widths[c] = std::max(widths[c], ImGui::CalcTextSize(cells.back()[c].c_str()).x);
    }
    WinsColumns columns = recent_wins_columns(widths, right - x0);
    ImGui::SetWindowFontScale(columns.scale);
    for (size_t i = 0; i < rows.size(); i++) {
        float y = pad - 2 + 26 + 24 * (float)i;
        const Rgba colors[4] = {Palette::green, Palette::text, rows[i]->live ? Palette::accent : Palette::muted,
                                Palette::muted};
        for (int c = 0; c < 4; c++) {
            ImGui::SetCursorPos(ImVec2(x0 + columns.x[c], y));
            colored_text(colors[c], cells[i][c].c_str());
        }
    }
    ImGui::SetWindowFontScale(1.0f);
    if (rows.empty()) {
        ImGui::SetCursorPos(ImVec2(x0, pad - 2 + 26));
        muted_text("No wins yet - they show up here.");
    }
    ImGui::PopFont();
    ImGui::SetCursorPos(saved);
    return x0 - 36;
}

// Beside the title, in the small font, wrapped short of the RECENT WINS column: the stat row
// already fills the card's width, so after it the line would run under the column.
static void hours_line(const std::string& text, ImVec2 at, float limit)
{
    ImVec2 saved = ImGui::GetCursorPos();
    ImGui::SetCursorPos(at);
    ImGui::PushFont(ui_font(font_small));
    ImGui::PushTextWrapPos(limit);
    colored_text(Palette::amber, text.c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopFont();
    ImGui::SetCursorPos(saved);
}

void header()
{
    double now = now_seconds();
    const UiSnapshot& s = ui_snapshot;
    HeaderFigures f = header_figures(s.bots);

    // Fixed height: four RECENT WINS rows reach a few pixels into the bottom padding, which must
    // not give the card a scrollbar.
    begin_card("hdr", ImVec2(0, 150), 20, Palette::border, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::SetWindowFontScale(1.35f);
    ImGui::TextUnformatted("Veltrano");
    ImGui::SetWindowFontScale(1.0f);
    ImVec2 beside_title(ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x + 24,
                        ImGui::GetItemRectMin().y - ImGui::GetWindowPos().y);
    ImGui::Spacing();

    const StatGroup groups[] = {
        {"Kalshi cash", s.real_cash >= 0 ? money_text(s.real_cash, false) : "not connected", value_white},
        {"Real money today", money_text(f.real_today, true), vec(f.real_today >= 0 ? Palette::green : Palette::red)},
        {"Bots on real money", std::to_string(f.live_count), vec(f.live_count > 0 ? Palette::green : Palette::muted)},
        {"Paper money", money_text(s.paper_cash, false), value_white},
    };
    // At the window's default width the row at full size would run into RECENT WINS.
    float text_width = 0;
    for (const StatGroup& g : groups)
        text_width += stat_group_width(g);
    float fixed_width = 0;
    int gaps = 3;
    if (s.has_client) {
        text_width += ImGui::CalcTextSize("Refresh").x;
        fixed_width += ImGui::GetStyle().FramePadding.x * 2;
        gaps++;
    }
    StatRowFit fit = fit_stat_row(text_width, fixed_width, gaps, stat_row_limit() - ImGui::GetCursorPosX());

    stat_group(groups[0], fit);
    if (s.has_client) {
        ImGui::SetWindowFontScale(fit.scale);
        if (ImGui::SmallButton("Refresh")) {
            run_detached(test_connection_job);
            status_message = "Checking your Kalshi balance...";
            status_message_time = steady_now();
        }
        ImGui::SetWindowFontScale(1.0f);
        ImGui::SameLine(0, fit.gap);
    }
    for (int i = 1; i < 4; i++)
        stat_group(groups[i], fit);

    float wins_left = recent_wins(now);

    if (s.hours.on && !s.in_hours)
        hours_line("Outside your trading hours (" + trading_hours_text(s.hours) +
                       ") - bots aren't placing new bets. Change it in Settings.",
                   beside_title, wins_left);
    end_card();
}

void status_line()
{
    if (!status_message_visible(steady_now()))
        return;
    const ImGuiStyle& style = ImGui::GetStyle();
    const char* text = status_message.c_str();
    // The gap the page leaves under the header (or the update pill): the spacing after it,
    // the 10 px the page starts lower, and the spacing before the page.
    ImVec2 cursor = ImGui::GetCursorScreenPos();
    float gap_top = cursor.y - style.ItemSpacing.y, gap = 2 * style.ItemSpacing.y + 10;
    float width = ImGui::GetContentRegionAvail().x;
    float area_top = ImGui::GetWindowPos().y;  // the main area's visible top
    ImVec2 size = ImGui::CalcTextSize(text);
    ImVec2 at(cursor.x, gap_top + (gap - size.y) * 0.5f);

    // Drawn in a window of its own above the page, so that the page never moves for it and no
    // card of the page covers it.
    const float pad_x = 12, pad_y = 6;
    bool boxed = size.x > width || at.y < area_top;
    if (boxed) {
        size = ImGui::CalcTextSize(text, nullptr, false, width - 2 * pad_x);
        at.y = std::max(gap_top + 4, area_top + 8);
    }
    ImVec2 box(boxed ? std::min(size.x + 2 * pad_x, width) : size.x, size.y + (boxed ? 2 * pad_y : 0));
    ImGui::SetNextWindowPos(at);
    ImGui::SetNextWindowSize(box);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::Begin("##status_line", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoNav |
                     ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBackground);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (boxed) {
        // Over the page: on a card's background, and wrapped when it is wider than the page.
        dl->AddRectFilled(at, ImVec2(at.x + box.x, at.y + box.y), u32(Palette::panel), 10);
        dl->AddRect(at, ImVec2(at.x + box.x, at.y + box.y), u32(Palette::border), 10);
        dl->AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(at.x + pad_x, at.y + pad_y), u32(Palette::amber),
                    text, nullptr, width - 2 * pad_x);
    } else {
        dl->AddText(at, u32(Palette::amber), text);
    }
    ImGui::End();
    ImGui::PopStyleVar(2);
}
