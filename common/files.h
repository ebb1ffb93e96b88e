// Whole-file reading, crash-safe replacing and the executable's folder.
#pragma once
#include <filesystem>
#include <string>

// The whole file as bytes; empty when it cannot be opened.
std::string read_file(const std::filesystem::path& path);

// Creates the parent folders, writes the text to path + ".tmp", flushes it to the disk and
// renames it over path only after the whole text is there. On any failure the file at path
// stays as it was and false is returned.
bool write_file_atomic(const std::filesystem::path& path, const std::string& text);

// The same replace, without creating folders: a missing folder makes it fail. mode is the
// new file's permission bits (0600: readable and writable by its owner only). On a failure
// error, when given, says why ("No space left on device").
bool replace_file_atomic(const std::filesystem::path& path, const std::string& text, unsigned mode = 0666,
                         std::string* error = nullptr);

// Folder of the running executable; the working folder when that cannot be found.
std::filesystem::path app_dir();
