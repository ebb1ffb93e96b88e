/*
 * Draws one frame of the window: it refreshes the engine snapshot at most every half second,
 * applies a pending jump to Rules, gives the self-update its turn, then lays out a fixed-width
 * sidebar beside the main area. The sidebar writes selected_tab when a nav item is clicked, and
 * draw_page reads it later in the same frame, so a click shows its page at once. The pages table
 * ties each sidebar label to a tab value and the function that draws it.
 */
#include "ui/shell.h"

#include "common/clock.h"
#include "engine/engine.h"
#include "ui/account_tab.h"
#include "ui/bots_tab.h"
#include "ui/header.h"
#include "ui/history_tab.h"
#include "ui/remote_display.h"
#include "ui/rules_tab.h"
#include "ui/settings_tab.h"
#include "ui/update_display.h"
#include "ui/widgets.h"

int selected_tab = tab_bots;
SteadyTime ui_snapshot_time;
bool go_to_rules = false;

// Pages in sidebar order.
struct Page {
    const char* label;
    int tab;
    void (*draw)();
};
// Each tab value appears once here, so draw_page calls exactly one draw function per frame.
static const Page pages[] = {
    {"Bots", tab_bots, bots_tab},
    {"Rules", tab_rules, rules_tab},
    {"History", tab_history, history_tab},
    {"Account", tab_account, account_tab},
    {"Settings", tab_settings, settings_tab},
};

static void logo()
{
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(p, ImVec2(p.x + 32, p.y + 32), u32(Palette::accent), 9);
    dl->AddRectFilled(ImVec2(p.x + 10, p.y + 10), ImVec2(p.x + 22, p.y + 22), IM_COL32_WHITE, 3);
    // Draw-list calls do not move the layout cursor, so this reserves the 32 x 32 square for
    // SameLine to follow.
    ImGui::Dummy(ImVec2(32, 32));
}

static void sidebar(float height)
{
    ImGui::PushStyleColor(ImGuiCol_ChildBg, vec(Palette::sidebar_bg));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(18, 24));
    // WindowPadding is read when the child begins, so it is pushed before and popped only after
    // EndChild.
    ImGui::BeginChild("side", ImVec2(230, height), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
    logo();
    ImGui::SameLine(0, 12);
    ImGui::BeginGroup();
    ImGui::PushFont(ui_font(font_bold));
    ImGui::TextUnformatted("Veltrano");
    ImGui::PopFont();
    ImGui::EndGroup();
    ImGui::Dummy(ImVec2(0, 22));
    for (const Page& page : pages)
        if (nav_item(page.label, selected_tab == page.tab))
            selected_tab = page.tab;
    sidebar_remote_qr();
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
}

// The line between the sidebar and the main area. The main area's background starts on the
// line's pixels and would cover it, all but its rounded corners, so it goes on top of that
// background, past the area's clipping of its own padding.
static void divider(float x, float height)
{
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PushClipRect(ImVec2(x, 0), ImVec2(x + 1, height), false);
    dl->AddRectFilled(ImVec2(x, 0), ImVec2(x + 1, height), u32(Palette::border));
    dl->PopClipRect();
}

static void draw_page()
{
    int tab = (selected_tab >= 0 && selected_tab <= 4) ? selected_tab : tab_settings;
    for (const Page& page : pages)
        if (page.tab == tab)
            page.draw();
}

void draw_frame()
{
    // The time is stamped after make_snapshot returns, so the half second counts from the end of
    // the last refresh; at 60 frames a second that is one snapshot about every 30 frames.
    if (steady_now() - ui_snapshot_time > 0.5) {
        ui_snapshot = app_engine->make_snapshot();
        ui_snapshot_time = steady_now();
    }
    // Handled before anything is drawn, so the flag the Bots page set in the last frame switches
    // the page on this one.
    if (go_to_rules) {
        selected_tab = tab_rules;
        go_to_rules = false;
    }
    update_frame_turn();

    ImVec2 avail = ImGui::GetContentRegionAvail();
    sidebar(avail.y);
    // The sidebar child is the last item, so this is its right edge in screen coordinates.
    float edge = ImGui::GetItemRectMax().x;

    // No spacing, so the main area starts right at that edge and the divider lands on its first
    // pixel column.
    ImGui::SameLine(0, 0);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, vec(Palette::bg));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(36, 28));
    ImGui::BeginChild("main", ImVec2(0, avail.y), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
    // Popped straight after BeginChild: this child already has its padding, and nested children no
    // longer inherit 36 x 28.
    ImGui::PopStyleVar();
    divider(edge, avail.y);
    header();
    update_pill();
    status_line();
    ImGui::Dummy(ImVec2(0, 10));
    draw_page();
    // Drawn after the page so the modal sits above it.
    update_completed_popup();
    ImGui::EndChild();
    ImGui::PopStyleColor();
}
