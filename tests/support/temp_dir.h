// A fresh folder under the system's temporary folder, made the working directory for the
// test's lifetime (the engine keeps its files relative to it) and removed afterwards.
#pragma once
#include <filesystem>

struct TempDir {
    std::filesystem::path path;
    std::filesystem::path previous;

    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// The test's own temporary folder (not made the working directory).
std::filesystem::path make_temp_folder();
