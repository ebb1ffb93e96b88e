/*
 * Turns the self-update state into what the user sees. update_frame_turn advances the update each
 * frame and may close the window; update_pill shows the countdown while an offered build is ready;
 * update_completed_popup shows the notes after a restart. The text helpers draw nothing and take
 * the current time as an argument. show_update_completed and update_notes_text are the shared
 * state, and the popup fills the notes from the server's status when they are empty.
 */
#include "ui/update_display.h"

#include "common/build_settings.h"
#include "common/clock.h"
#include "services/update_install.h"
#include "ui/status.h"
#include "ui/widgets.h"
#include "ui/window.h"

#include <cmath>

bool show_update_completed = false;
std::string update_notes_text;

//-----------------------------------------------------------------------------
// [SECTION] Texts
//-----------------------------------------------------------------------------

int update_seconds_left(SteadyTime ready_time, SteadyTime now)
{
    // Only whole elapsed seconds count: with an install_delay of 30 and 4.7 s elapsed, trunc gives
    // 4 and 26 is left; at 31 s elapsed, -1 is clamped to 0.
    double left = update_times.install_delay - std::trunc(now - ready_time);
    return left < 0 ? 0 : (int)left;
}

std::string update_pill_text(const UpdateStatus& s, SteadyTime now)
{
    // For example "Updating to build 812 in 26s - bots on real money switch back on
    // automatically.", with the notes appended after two spaces when present.
    std::string text = "Updating to build " + std::to_string(s.offered_build) + " in " +
                       std::to_string(update_seconds_left(s.ready_time, now)) +
                       "s - bots on real money switch back on automatically.";
    if (!s.notes.empty())
        text += "  What's new: " + s.notes;
    return text;
}

std::vector<std::string> update_note_lines(const std::string& notes)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // The "<=" also handles the last item after the final "|": "Faster charts | | Fix login "
    // yields "Faster charts" and "Fix login".
    while (start <= notes.size()) {
        size_t end = notes.find('|', start);
        if (end == std::string::npos)
            end = notes.size();
        size_t a = start, b = end;
        while (a < b && (notes[a] == ' ' || notes[a] == '\t'))
            a++;
        while (b > a && (notes[b - 1] == ' ' || notes[b - 1] == '\t'))
            b--;
        if (b > a)
            lines.push_back(notes.substr(a, b - a));
        start = end + 1;
    }
    return lines;
}

//-----------------------------------------------------------------------------
// [SECTION] Frame parts
//-----------------------------------------------------------------------------

void update_frame_turn()
{
    // Taken once: after the swap /proc/self/exe names the ".old" file.
    static const std::filesystem::path exe = exe_path();
    // Each frame hands update_tick the path captured on the first call, not the one read now.
    UpdateTickAction action = update_tick(steady_now(), exe);
    if (!action.message.empty())
        set_status_message(action.message);
    if (action.close_window)
        request_window_close();
}

void update_pill()
{
    UpdateStatus s = update_status(update_state);
    // Nothing is drawn, not even spacing, until an offered build is ready.
    if (!s.ready)
        return;
    std::string text = update_pill_text(s, steady_now());
    pill(text.c_str(), Palette::accent, with_alpha(Palette::accent, 0.16f));
}

void update_completed_popup()
{
    if (!show_update_completed)
        return;
    if (update_notes_text.empty()) {
        // The server may still offer the build now running, with its notes.
        UpdateStatus s = update_status(update_state);
        // Server notes are used only when they describe the build now running; otherwise the
        // generic line below is shown.
        if (s.offered_build == build_number() && !s.notes.empty())
            update_notes_text = s.notes;
    }
    // Opened on every frame it is not open, so the modal stays up for as long as
    // show_update_completed holds.
    if (!ImGui::IsPopupOpen("Update completed"))
        ImGui::OpenPopup("Update completed");
    // Width 540 is set only when the popup appears; height 0 lets it grow to fit the notes.
    ImGui::SetNextWindowSize(ImVec2(540, 0), ImGuiCond_Appearing);
    if (!ImGui::BeginPopupModal("Update completed", nullptr, ImGuiWindowFlags_AlwaysAutoResize))
        return;
    ImGui::TextColored(vec(Palette::green), "Update completed - you're on build %d.", build_number());
    ImGui::Spacing();
    separator_text("What's new");
    // Wraps 500 px from the current x, which keeps lines inside the 540 px window.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 500);
    // update_note_lines of empty notes returns no items, so this fallback is the only bullet in
    // that case.
    if (update_notes_text.empty())
        ImGui::TextUnformatted("- Improvements and fixes.");
    for (const std::string& line : update_note_lines(update_notes_text))
        ImGui::TextUnformatted(("- " + line).c_str());
    ImGui::PopTextWrapPos();
    ImGui::Spacing();
    ImGui::TextDisabled("Any bots that were on real money have been switched back on.");
    ImGui::Spacing();
    // Clearing the flag is what stops the popup from being reopened on the next frame.
    if (styled_button("OK", button_primary, ImVec2(120, 0))) {
        show_update_completed = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}
