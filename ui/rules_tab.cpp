// [SECTION] Texts and values
// [SECTION] Controls
// [SECTION] Sections of the page
// [SECTION] The 7-day test
#include "ui/rules_tab.h"

#include "engine/backtest.h"
#include "ui/status.h"
#include "ui/widgets.h"

#include <algorithm>
#include <cmath>

// rules_tab clamps this into the snapshot's range every frame, so a shorter bot list cannot leave
// it out of bounds.
int rules_bot_index = 0;
bool rules_loaded = false;
Rules rules_draft;

// The largest slider width; fit_slider_width only shrinks from here.
static const float slider_width_full = 420;
static float slider_width = slider_width_full;  // this frame's; see fit_slider_width

//-----------------------------------------------------------------------------
// [SECTION] Texts and values
//-----------------------------------------------------------------------------

std::string rules_bot_label(const BotStatus& bot)
{
    return bot.name + (bot.hourly ? " hourly" : " 15-minute");
}

double price_from_cents(float cents)
{
    // Rounds to whole cents before dividing, e.g. 72.6 becomes 73 and then 0.73, so a dragged
    // float never saves a fractional cent.
    return std::round((double)cents) / 100;
}

float pay_up_cents(const Rules& rules)
{
    // A pay_hi of zero or less counts as unset and falls back to hi. The max keeps the slider from
    // standing below the buy range, e.g. hi 0.90 with pay_hi 0.85 shows 90c.
    double pay = rules.pay_hi > 0 ? rules.pay_hi : rules.hi;
    return (float)(std::max(rules.hi, pay) * 100);
}

std::string won_lost_text(int wins, int losses, int bets)
{
    char text[64];
    // The percentage is wins over bets, not over wins plus losses, and divides by at least 1 so
    // zero bets shows 0%. E.g. 3 wins of 4 bets gives "3-1 (75%)".
    snprintf(text, sizeof text, "%d-%d (%.0f%%)", wins, losses, wins * 100.0 / std::max(bets, 1));
    return text;
}

std::string return_per_dollar_text(double pnl, double staked)
{
    char text[64];
    // E.g. 4.20 profit on 100 staked gives +4.2%.
    snprintf(text, sizeof text, "%+.1f%%", staked > 0 ? pnl * 100 / staked : 0.0);
    return text;
}

std::string days_text(const std::vector<DayPnl>& days)
{
    std::string text;
    for (const DayPnl& d : days)
        text += d.day + " " + money_text(d.pnl, true) + "   ";
    return text;
}

std::string missed_bets_text(int skipped)
{
    if (skipped == 0)
        return {};
    char text[160];
    // The plural "s" is added for every count other than 1.
    snprintf(text, sizeof text, "%d bet%s missed because the price moved past your pay-up limit before the order landed.",
             skipped, skipped == 1 ? "" : "s");
    return text;
}

//-----------------------------------------------------------------------------
// [SECTION] Controls
//-----------------------------------------------------------------------------
// Each slider shows a float copy of its field and writes the field back only when the user
// moved it, so a value the slider cannot show exactly stays as saved.

static void help_mark(const char* tip)
{
    // The mark goes on the same line as the item before it. The tooltip passes the text through
    // "%s" so any percent sign in it is not read as a format code.
    ImGui::SameLine();
    ImGui::TextDisabled("(?)");
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", tip);
}

static void price_slider(const char* label, double& field, float min, float max)
{
    // The slider works in cents, e.g. a field of 0.72 shows as 72.
    float v = (float)(field * 100);
    ImGui::SetNextItemWidth(slider_width);
    if (ImGui::SliderFloat(label, &v, min, max, "%.0fc"))
        field = price_from_cents(v);
}

static void minutes_slider(const char* label, double& field, float min, float max)
{
    // Shown as a float; written back only as whole minutes, e.g. 7.6 saves as 8.
    float v = (float)field;
    ImGui::SetNextItemWidth(slider_width);
    if (ImGui::SliderFloat(label, &v, min, max, "%.0f min"))
        field = std::round((double)v);
}

static void checkbox(const char* label, bool& field)
{
    // The check box edits a copy, so the field is written only on a click.
    bool v = field;
    if (ImGui::Checkbox(label, &v))
        field = v;
}

// The sliders keep their full width where the page has room; a narrow window shortens them
// all alike, so the longest label and its "(?)" stay in view.
static void fit_slider_width()
{
    const ImGuiStyle& style = ImGui::GetStyle();
    // Measures the pay-up slider's label as the longest one; a longer label elsewhere would not be
    // accounted for.
    float label = ImGui::CalcTextSize("Pay up to (to make sure the order fills)").x;
    float help = style.ItemSpacing.x + ImGui::CalcTextSize("(?)").x;
    // Width left after the label, its inner spacing and the help mark, e.g. 700 available minus
    // 380 leaves 320.
    float room = ImGui::GetContentRegionAvail().x - style.ItemInnerSpacing.x - label - help;
    // Kept between 160 and 420 in whole pixels; below 160 the sliders stop shrinking and the row
    // can run past the edge.
    slider_width = std::max(160.0f, std::min(slider_width_full, std::floor(room)));
}

// At least the given width, wider when the bold label with the button's padding needs it: the
// fall-back font is wider than the one the widths were chosen for, and a clipped label reads
// as a different button.
static ImVec2 button_size(const char* label, float width)
{
    ImGui::PushFont(ui_font(font_bold));
    // 40 pixels allow for the button's padding on both sides.
    float need = ImGui::CalcTextSize(label).x + 40;
    ImGui::PopFont();
    return ImVec2(std::max(width, need), 0);
}

static void daily_stop_tip()
{
    // AllowWhenDisabled keeps the tip showing even when the stepper above is disabled.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("Stop real money for the day after losing this much ($1 to $5,000).");
}

//-----------------------------------------------------------------------------
// [SECTION] Sections of the page
//-----------------------------------------------------------------------------

static void bot_choice(const std::vector<BotStatus>& bots, const BotStatus& bot)
{
    ImGui::SetNextItemWidth(220);
    // The closed combo shows the current bot's label; the list is built only while it is open.
    if (!ImGui::BeginCombo("Bot", rules_bot_label(bot).c_str()))
        return;
    for (size_t i = 0; i < bots.size(); i++) {
        bool current = (int)i == rules_bot_index;
        // Index IDs keep two bots with the same label from sharing a widget ID.
        ImGui::PushID((int)i);
        if (ImGui::Selectable(rules_bot_label(bots[i]).c_str(), current)) {
            rules_bot_index = (int)i;
            // Any pick, even of the current bot, clears rules_loaded, so the next frame reloads
            // the saved rules and drops unsaved edits.
            rules_loaded = false;
        }
        if (current)
            ImGui::SetItemDefaultFocus();
        ImGui::PopID();
    }
    ImGui::EndCombo();
}

static void dev_rules(const BotStatus& bot)
{
    bool ticked = bot.use_preset;
    // The switch goes straight to the engine, not into the draft; the box reads the new state only
    // once the snapshot does.
    if (ImGui::Checkbox("Use Dev rules for this bot (recommended)", &ticked))
        app_engine->set_use_preset(bot.name, ticked);
    // A bot outside the pack gets an amber note whether or not the box is ticked; the wording
    // depends on the tick.
    if (!bot.in_pack) {
        colored_text(Palette::amber, ticked ? "Waiting for Dev rules download - will apply as soon as this bot is in the pack."
                                            : "Not in Dev rules yet - the developer isn't publishing this bot right now.");
    } else if (ticked) {
        colored_text(Palette::green, "Dev rules are running on this bot.");
        wrapped_muted("These are the same entry rules the developer runs on their own real-money bots. They stay "
                      "private and update by themselves whenever they're re-tuned. You still choose the bet size, "
                      "daily stop, and early-sell below.");
    }
    ImGui::Spacing();
}

static void when_to_buy(bool hourly)
{
    Rules& d = rules_draft;
    separator_text("When to buy");
    price_slider("Lowest price it will pay", d.lo, 50, 99);
    price_slider("Highest price it will pay", d.hi, 50, 99);
    // Keeps lo no higher than hi by raising hi: dragging the lowest price past the highest pushes
    // both, and dragging the highest under the lowest snaps it back up.
    if (d.lo > d.hi)
        d.hi = d.lo;

    // 15-minute markets allow up to 14 minutes left, hourly ones up to 59.
    float max_minutes = hourly ? 59 : 14;
    minutes_slider("Earliest: minutes left", d.t1, 1, max_minutes);
    minutes_slider("Latest: minutes left", d.t0, 0, max_minutes);
    // The latest time can never be earlier than the earliest: t0 is lowered to t1.
    if (d.t0 > d.t1)
        d.t0 = d.t1;

    float z = (float)d.zmin;
    ImGui::SetNextItemWidth(slider_width);
    if (ImGui::SliderFloat("Safety margin", &z, 0, 5, "%.1f"))
        d.zmin = std::round((double)z * 10) / 10;
    help_mark("How far the coin is past the line, measured in its usual moves for the time left.\n"
              "Higher = fewer, safer bets.");

    int n = d.max_per_window;
    ImGui::SetNextItemWidth(slider_width);
    if (ImGui::SliderInt(hourly ? "Bets per hour" : "Bets per market window", &n, 1, 5, "%d"))
        d.max_per_window = n;
    help_mark("Extra bets only happen when the rules still pass, on the same side as the first bet,\n"
              "at least 60 seconds after the last one.");

    checkbox("Only when the price is moving my way (last 10 minutes)", d.mom);
    // The nearest-3 check box is drawn only for hourly bots.
    if (hourly) {
        checkbox("Only the 3 prices nearest where the coin started the hour", d.near3);
        help_mark("Hourly markets list many price lines. With this on, the bot only looks at the 3 lines\n"
                  "closest to the coin's price when the hour began.");
    }
}

static void real_money_orders()
{
    Rules& d = rules_draft;
    separator_text("Real-money orders");
    float v = pay_up_cents(d);
    ImGui::SetNextItemWidth(slider_width);
    // The slider starts from pay_up_cents, so moving it at all turns an unset pay_hi into an
    // explicit price.
    if (ImGui::SliderFloat("Pay up to (to make sure the order fills)", &v, 50, 99, "%.0fc"))
        d.pay_hi = price_from_cents(v);
    // A set pay_hi is raised to hi when below it; zero stays unset.
    if (d.pay_hi > 0 && d.pay_hi < d.hi)
        d.pay_hi = d.hi;
    help_mark("Prices move while an order travels. A real order can pay up to this much instead of\n"
              "missing the bet. It still only starts a bet when the price is inside your buy range above.\n"
              "Set it equal to the highest price to never pay more than the range.");
}

static void how_much()
{
    Rules& d = rules_draft;
    separator_text("How much");
    checkbox("Bet a % of my cash instead of a fixed amount", d.stake_pct);
    // In percent mode only the percentage and the daily stop show; the fixed stake stays in the
    // draft, and the early return skips the one-loss warning.
    if (d.stake_pct) {
        float pct = (float)d.pct;
        ImGui::SetNextItemWidth(slider_width);
        if (ImGui::SliderFloat("% of cash per bet", &pct, 1, 25, "%.0f%%"))
            d.pct = std::round((double)pct);
        // Its own ID, separate from the fixed mode's "dailystop", keeps the two steppers' widget
        // state apart.
        money_stepper("Daily stop", "dailystop_pct", d.daily_loss, 1, 5000, 10);
        daily_stop_tip();
        return;
    }
    money_stepper("$ per bet", "stake", d.stake, 1, 10000, 1);
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("How many dollars this bot puts on each bet ($1 to $10,000).");
    ImGui::SameLine(0, 28);
    money_stepper("Daily stop", "dailystop", d.daily_loss, 1, 5000, 10);
    daily_stop_tip();
    // The tiny margin keeps equal stake and stop from warning through floating-point noise; only a
    // stake above the daily stop warns.
    if (d.stake > d.daily_loss + 0.000000001)
        colored_text(Palette::amber, "one loss will stop this bot for the day");
}

static void early_sell()
{
    Rules& d = rules_draft;
    separator_text("Early sell (optional)");
    checkbox("Sell early if my side's price falls below", d.stop_loss_on);
    help_mark("If the bid for your side stays under this price for about a second, the bot sells\n"
              "what you hold (real money: take-what-you-can order; paper: same price).\n"
              "Skipped in the last 20 seconds before the market closes.\n"
              "On by default for 15-minute bots at 70c (same idea as the developer's live desk).");
    // The price slider appears only while early sell is on, limited to 50 to 90 cents.
    if (d.stop_loss_on)
        price_slider("Sell if my side falls below", d.stop_loss_px, 50, 90);
}

static void save_buttons(const std::vector<BotStatus>& bots, const BotStatus& bot, bool dev_in_force)
{
    ImGui::Spacing();
    if (styled_button("Save for this bot", button_primary, button_size("Save for this bot", 180))) {
        // Only this bot's rules change; the draft stays as it is and stays loaded.
        app_engine->set_bot_rules(bot.name, rules_draft);
        set_status_message("Rules saved for " + rules_bot_label(bot) + ".");
    }
    ImGui::SameLine();
    const char* save_all = bot.hourly ? "Save for ALL hourly bots" : "Save for ALL 15-minute bots";
    if (styled_button(save_all, button_secondary, button_size(save_all, 230))) {
        // Every bot with the same hourly flag gets the draft, this bot included.
        for (const BotStatus& other : bots)
            if (other.hourly == bot.hourly)
                app_engine->set_bot_rules(other.name, rules_draft);
        set_status_message("Rules saved for every bot of this type.");
    }
    // Without Dev rules in force, Starter rules replaces the draft with defaults for this bot's
    // kind; nothing is saved until a Save button is pressed.
    if (!dev_in_force) {
        ImGui::SameLine();
        if (styled_button("Starter rules", button_secondary, button_size("Starter rules", 130)))
            rules_draft = starter_rules(bot.hourly);
    }
}

//-----------------------------------------------------------------------------
// [SECTION] The 7-day test
//-----------------------------------------------------------------------------

static void stat_group(const char* label, const std::string& value, ImVec4 color)
{
    ImGui::BeginGroup();
    ImGui::TextDisabled("%s", label);
    // The value is drawn 25% larger, then the scale is reset so later text is normal size.
    ImGui::SetWindowFontScale(1.25f);
    ImGui::TextColored(color, "%s", value.c_str());
    ImGui::SetWindowFontScale(1.0f);
    ImGui::EndGroup();
    // Each group ends with SameLine, so the stats run in one row; the NewLine after the last one
    // ends the row.
    ImGui::SameLine(0, 40);
}

static ImVec4 result_color(double v)
{
    // Zero counts as a gain and shows green.
    return vec(v >= 0 ? Palette::green : Palette::red);
}

static void result_card(const BacktestResult& r)
{
    begin_card("btres", ImVec2(0, 210), 18);
    stat_group("Profit (7 days)", money_text(r.pnl, true), result_color(r.pnl));
    stat_group("Won-lost", won_lost_text(r.wins, r.losses, r.bets), ImVec4(0.96f, 0.97f, 0.98f, 1));
    stat_group("Worst day", money_text(r.worst_day, true), result_color(r.worst_day));
    stat_group("Best day", money_text(r.best_day, true), result_color(r.best_day));
    stat_group("Return per $ bet", return_per_dollar_text(r.pnl, r.staked), result_color(r.pnl));
    ImGui::NewLine();

    ImGui::PushTextWrapPos(0.0f);
    muted_text("%s", days_text(r.days).c_str());
    if (r.skipped != 0)
        muted_text("%s", missed_bets_text(r.skipped).c_str());
    // The "%%" is needed because muted_text treats its first argument as a format.
    muted_text(rules_draft.stake_pct ? "Bet size: your %% of a $100 test balance." : "Bet size: your dollars per bet.");
    ImGui::PushFont(ui_font(font_small));
    muted_text("Past results don't promise future results. Markets change - a rule that won last week can lose this week.");
    ImGui::PopFont();
    ImGui::PopTextWrapPos();
    end_card();
}

static void seven_day_test(const BotStatus& bot, bool dev_in_force)
{
    separator_text(dev_in_force ? "Test Dev rules" : "Test these rules");
    // Fetched anew each frame, so the button and status follow a test while it runs.
    BacktestResult r = backtest_result(*app_engine);
    // While any test runs the button is disabled, under every bot.
    ImGui::BeginDisabled(r.running);
    const char* label = r.running ? "Testing..." : "Test on the last 7 days";
    // Sized from the idle label so the button keeps its width while it reads "Testing...".
    if (styled_button(label, button_primary, button_size("Test on the last 7 days", 230)))
        start_backtest(*app_engine, bot.name, rules_draft);
    ImGui::EndDisabled();
    ImGui::SameLine();
    wrapped_muted(dev_in_force ? "Replays the Dev rules with your bet size on real market history. Fills are counted "
                                 "a minute late at 1c worse, with Kalshi fees."
                               : "Replays the sliders above (saved or not) on real market history. Fills are counted "
                                 "a minute late at 1c worse, with Kalshi fees.");

    // A running test shows under every bot; an ended one only under its own.
    if (r.running || (!r.status.empty() && r.bot == bot.name))
        colored_text(Palette::amber, r.status.c_str());
    // The result card shows only for a finished test of this bot that placed at least one bet.
    if (r.done && r.bot == bot.name && r.bets > 0)
        result_card(r);
}

void rules_tab()
{
    const std::vector<BotStatus>& bots = ui_snapshot.bots;
    // With no bots in the snapshot the page draws nothing.
    if (bots.empty())
        return;
    // E.g. index 5 with three bots becomes 2, and a negative index becomes 0.
    rules_bot_index = std::min(std::max(rules_bot_index, 0), (int)bots.size() - 1);
    const BotStatus& bot = bots[rules_bot_index];
    if (!rules_loaded) {
        rules_draft = bot.rules;
        rules_loaded = true;
    }
    // As the snapshot holds it before this frame's click on the check box.
    bool dev_in_force = bot.use_preset && bot.in_pack;

    fit_slider_width();
    bot_choice(bots, bot);
    ImGui::Spacing();
    wrapped_muted("The bot buys the side the price is leaning toward, holds it to the end, and gets $1 per "
                  "contract if it's right.");
    ImGui::Spacing();
    dev_rules(bot);
    // The entry and pay-up controls are drawn only when Dev rules are not in force; bet size,
    // daily stop, early sell and the test always show.
    if (!dev_in_force) {
        when_to_buy(bot.hourly);
        real_money_orders();
    }
    how_much();
    early_sell();
    save_buttons(bots, bot, dev_in_force);
    seven_day_test(bot, dev_in_force);
}
