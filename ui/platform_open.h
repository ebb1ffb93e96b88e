// Opening a web link in the user's browser, and picking the key file.
#pragma once
#include <string>

// Opens an http or https address with xdg-open; anything else (an empty text, a file path,
// another scheme) opens nothing. Returns whether the opener was started. An opener that
// starts but ends with an error (no browser set up) is reported later by take_failed_link.
bool open_url(const std::string& url);

// The address of a link whose opener ended with an error since the last call, for the page
// that opened it to show. Any thread.
bool take_failed_link(std::string& url);

// What the page shows, with the address on the clipboard, when a link could not be opened.
std::string link_failed_message(const std::string& url);

// Whether a file picker (zenity) is installed; without one the user types the path.
bool key_file_picker_available();
// Shows the picker and blocks until the user closes it. True with the chosen path; false when
// the user cancelled or no picker could run.
bool pick_key_file(std::string& path);
