// Opening a web link in the user's browser, and picking the key file.
#pragma once
#include <string>

// Opens an http or https address with xdg-open; anything else (an empty text, a file path,
// another scheme) opens nothing. Returns whether the opener was started.
bool open_url(const std::string& url);

// Whether a file picker (zenity) is installed; without one the user types the path.
bool key_file_picker_available();
// Shows the picker and blocks until the user closes it. True with the chosen path; false when
// the user cancelled or no picker could run.
bool pick_key_file(std::string& path);
