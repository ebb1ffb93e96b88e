// [SECTION] Key-file reader and labels
// [SECTION] API key
// [SECTION] Trading hours
// [SECTION] Paper money, sharing, notice
#include "ui/settings_tab.h"

#include "common/files.h"
#include "engine/engine.h"
#include "common/detached.h"
#include "services/results_sharing.h"
#include "ui/platform_open.h"
#include "ui/remote_display.h"
#include "ui/status.h"
#include "ui/widgets.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// Once set, the key fields are never reloaded from disk, so typed text survives later frames.
bool settings_loaded = false;
char key_id_input[128] = "";
// Large enough for the whole text of a pasted key as well as a path, shown in a multiline box.
char key_path_input[8192] = "";
float paper_cash_input = 100.0f;
// Filled the first time the trading hours are on, then kept.
static std::vector<std::string> hour_labels;

//-----------------------------------------------------------------------------
// [SECTION] Key-file reader and labels
//-----------------------------------------------------------------------------

void read_json_string_field(const std::string& text, const std::string& key, char* buffer, size_t size)
{
    // Finds the first quoted occurrence of the key anywhere in the text, then takes the next
    // quoted string after the next colon.
    size_t at = text.find("\"" + key + "\"");
    // Any miss returns early and leaves the buffer's old text in place.
    if (at == std::string::npos)
        return;
    size_t colon = text.find(':', at);
    if (colon == std::string::npos)
        return;
    size_t open = text.find('"', colon + 1);
    if (open == std::string::npos)
        return;
    size_t close = text.find('"', open + 1);
    if (close == std::string::npos)
        return;
    std::string value;
    // A backslash is dropped and the next character kept as it is, e.g. a\\b reads as a\b;
    // sequences such as \n do not become newlines.
    for (size_t i = open + 1; i < close; i++) {
        if (text[i] == '\\' && i + 1 < close)
            i++;
        value += text[i];
    }
    if (size == 0)
        return;
    // Cut to size - 1 characters and always terminated; a size of 0 writes nothing.
    size_t n = value.size() < size - 1 ? value.size() : size - 1;
    std::memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
}

std::vector<std::string> quarter_hour_labels()
{
    std::vector<std::string> labels;
    // 96 labels, one per quarter hour, so a label's index times 15 is its minute of the day.
    for (int m = 0; m < 1440; m += 15) {
        int hour = m / 60;
        char buf[16];
        // E.g. minute 0 gives 12:00 AM, 765 gives 12:45 PM and 1425 gives 11:45 PM.
        snprintf(buf, sizeof buf, "%d:%02d %s", hour % 12 == 0 ? 12 : hour % 12, m % 60, hour < 12 ? "AM" : "PM");
        labels.push_back(buf);
    }
    return labels;
}

const char* key_file_hint(bool picker_available)
{
    if (picker_available)
        return "Pick the file with Browse (or paste the whole key text - the app saves it to a file for you).";
    return "Type the key file's full path in the box above (or paste the whole key text - the app saves it to a "
           "file for you).";
}

std::string every_text(double seconds)
{
    // Rounded to whole seconds, then shown in hours or minutes when they divide evenly: 7200 gives
    // "every 2 hours", 60 "every minute", 90 "every 90 seconds", 0 "every 0 seconds".
    long n = std::lround(seconds);
    const char* unit = "second";
    if (n > 0 && n % 3600 == 0) {
        n /= 3600;
        unit = "hour";
    } else if (n > 0 && n % 60 == 0) {
        n /= 60;
        unit = "minute";
    }
    if (n == 1)
        return std::string("every ") + unit;
    return "every " + std::to_string(n) + " " + unit + "s";
}

std::string sharing_text()
{
    // The user decides on this text whether to share: it names the schedule the worker keeps.
    return "When on, the app sends a small summary " + every_text(share_interval_seconds) +
           " (wins, losses, profit, buy rules) and a short ping right when a real-money fill happens (ticker, side, "
           "price, size - no keys, no balance, no email), so support can help you. It also says why a bot isn't "
           "betting (the status line you see, and whether Kalshi is connected and has money - never the amount). "
           "Bots on Dev rules only report \"Dev rules: on\" - never those rules. Turn it off any time and your "
           "summary is deleted from the server.";
}

void test_connection_job()
{
    // Run through run_detached so the test does not block the frame.
    app_engine->test_connection();
}

//-----------------------------------------------------------------------------
// [SECTION] API key
//-----------------------------------------------------------------------------

static void load_key_fields()
{
    // Set before reading, so a missing or unreadable file is not retried every frame.
    settings_loaded = true;
    // A relative path, found from the program's working directory.
    std::string text = read_file(std::filesystem::path("config") / "kalshi.json");
    read_json_string_field(text, "api_key_id", key_id_input, sizeof key_id_input);
    read_json_string_field(text, "private_key_path", key_path_input, sizeof key_path_input);
}

static void copy_into(char* buffer, size_t size, const std::string& text)
{
    // Same truncation as the JSON reader; the size must be at least 1.
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

static void key_section()
{
    separator_text("Kalshi API key (needed only for real money)");
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted("On kalshi.com go to Account > API Keys > Create key. Kalshi shows a Key ID and downloads a "
                           "private key file. Paste the Key ID here and the full path of that file below. Your key "
                           "never leaves this computer.");
    ImGui::PopTextWrapPos();

    ImGui::SetNextItemWidth(420);
    ImGui::InputText("Key ID", key_id_input, sizeof key_id_input);
    ImGui::SetNextItemWidth(420);
    ImGui::InputTextMultiline("##pem", key_path_input, sizeof key_path_input, ImVec2(420, 58));
    ImGui::SameLine();
    ImGui::BeginGroup();
    ImGui::TextUnformatted("Private key file");
    // Browse shows only when zenity is installed; picking blocks the frame until the picker
    // closes.
    if (key_file_picker_available() && styled_button("Browse...", button_secondary)) {
        std::string picked;
        if (pick_key_file(picked))
            copy_into(key_path_input, sizeof key_path_input, picked);
    }
    ImGui::EndGroup();
    // The hint and the key's status can be longer than a narrow window is wide.
    wrapped_muted(key_file_hint(key_file_picker_available()));

    if (styled_button("Save", button_primary)) {
        std::string reply = app_engine->save_api_key(key_id_input, key_path_input);
        // After saving, the box takes whatever key path the engine now reports, so pasted key text
        // is swapped for that path.
        copy_into(key_path_input, sizeof key_path_input, app_engine->get_private_key_path());
        set_status_message(reply);
    }
    ImGui::SameLine();
    if (styled_button("Test connection", button_secondary))
        run_detached(test_connection_job);
    wrapped_muted(ui_snapshot.key_status.c_str());
}

//-----------------------------------------------------------------------------
// [SECTION] Trading hours
//-----------------------------------------------------------------------------

static bool label_getter(void* data, int index, const char** out)
{
    const std::vector<std::string>& labels = *static_cast<const std::vector<std::string>*>(data);
    // An index out of range returns false, so the combo gets no label for it.
    if (index < 0 || (size_t)index >= labels.size())
        return false;
    *out = labels[(size_t)index].c_str();
    return true;
}

static bool hour_combo(const char* label, int32_t& minute)
{
    // Integer division rounds down to a quarter hour, e.g. 610 selects 10:00 AM and, once picked,
    // saves as 600.
    int index = minute / 15;
    ImGui::SetNextItemWidth(130);
    // The open list shows 12 entries before scrolling.
    if (!ImGui::Combo(label, &index, label_getter, &hour_labels, (int)hour_labels.size(), 12))
        return false;
    minute = index * 15;
    return true;
}

static void hours_section()
{
    separator_text("Trading hours");
    // A copy of the snapshot's hours; edits reach the engine only through set_trading_hours.
    TradingHours h = ui_snapshot.hours;
    bool changed = false;
    // The switch only reports the click, and the flip happens here.
    if (toggle_switch("hours", h.on, true, false)) {
        h.on = !h.on;
        changed = true;
    }
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(h.on ? "On - bots only place new bets during these hours" : "Off - bots can bet any time");

    if (h.on) {
        if (hour_labels.empty())
            hour_labels = quarter_hour_labels();
        changed |= hour_combo("From", h.start);
        ImGui::SameLine(0, 24);
        changed |= hour_combo("To", h.end);
        ImGui::SameLine(0, 24);
        changed |= ImGui::Checkbox("Weekdays only (Mon-Fri)", &h.weekdays_only);
        if (ui_snapshot.in_hours)
            colored_text(Palette::green, "Inside your trading hours now.");
        else
            colored_text(Palette::amber, "Outside your trading hours now - no new bets.");
        wrapped_muted("Uses this computer's clock. If \"To\" is earlier than \"From\" the hours run overnight "
                      "(e.g. 10:00 PM - 6:00 AM). Same time in both = all day. Bets already open are held to "
                      "the end of their market. \"Test these rules\" also skips bets outside these hours.");
    }
    // The whole struct is sent on any change to any field.
    if (changed)
        app_engine->set_trading_hours(h);
}

//-----------------------------------------------------------------------------
// [SECTION] Paper money, sharing, notice
//-----------------------------------------------------------------------------

static void paper_section()
{
    separator_text("Paper money");
    double amount = paper_cash_input;
    // The field edits a double copy, stored back as float.
    if (dollar_field("##pc", amount, 200))
        paper_cash_input = (float)amount;
    ImGui::SameLine();
    // The engine's refusal is the only case that sets the message; the entered amount stays.
    if (styled_button("Reset paper money", button_secondary) && !app_engine->reset_paper_cash(paper_cash_input))
        set_status_message("That amount is too large for paper money.");
}

static void sharing_section()
{
    separator_text("Share my results (optional)");
    bool on = ui_snapshot.share_results;
    // Sends the opposite of the snapshot's value; the label follows once the snapshot does.
    if (toggle_switch("share", on, true, false))
        app_engine->set_share_results(!on);
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(on ? "On - thank you" : "Off");
    // Built on the first draw only, with share_interval_seconds as it stands then.
    static const std::string text = sharing_text();
    wrapped_muted(text.c_str());

    // Asks while sharing is on but the rules consent is not yet given; either button ends the
    // prompt.
    if (on && !ui_snapshot.share_rules) {
        ImGui::Spacing();
        ImGui::TextColored(ImVec4(1.0f, 0.8f, 0.3f, 1.0f), "Sharing now also includes your bot rules, so support can help you.");
        if (styled_button("Keep sharing", button_secondary))
            app_engine->set_share_rules(true);
        ImGui::SameLine();
        if (styled_button("Stop sharing", button_secondary))
            app_engine->set_share_results(false);
        muted_text("Until you choose, only your wins, losses and profit are sent - same as before.");
    }
}

void settings_tab()
{
    // Key fields are read from the file on the first draw only.
    if (!settings_loaded)
        load_key_fields();
    key_section();
    hours_section();
    // The phone card draws nothing while the remote link is disabled.
    remote_card();
    paper_section();
    sharing_section();

    separator_text("Please read");
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted("This software places trades using rules YOU choose. Prediction markets are risky and you "
                           "can lose the money you bet. Past results, paper or real, don't promise future results. "
                           "This is not financial advice.");
    ImGui::PopTextWrapPos();
}
