// The Settings page: API key, trading hours, paper money, results sharing, risk notice.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

// Page state. Main thread only.
extern bool settings_loaded;
extern char key_id_input[128];
extern char key_path_input[8192];
extern float paper_cash_input;

// Copies the text value of "key" out of a JSON text without parsing it; leaves the buffer as
// it was when the key, its ":" or its quotes are missing.
void read_json_string_field(const std::string& text, const std::string& key, char* buffer, size_t size);

// The 96 quarter-hour labels of the day, "12:00 AM" to "11:45 PM".
std::vector<std::string> quarter_hour_labels();

// The line under the key field: how to fill it, with or without a file picker on this computer.
const char* key_file_hint(bool picker_available);

// "every 2 minutes", "every hour", "every 90 seconds": a schedule's interval in the page's words.
std::string every_text(double seconds);

// The muted paragraph under "Share my results (optional)": what sharing sends and how often,
// the interval taken from the summary's own schedule.
std::string sharing_text();

// The connection test handed to run_detached by "Test connection" and the header's "Refresh".
void test_connection_job();

void settings_tab();
