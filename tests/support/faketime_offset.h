// The offset file of a libfaketime preloaded without its cache: every reading of the wall clock
// in the process reads the file anew and adds its offset, so rewriting it steps the clock.
#pragma once
#include "common/files.h"

#include <filesystem>
#include <string>

// Through a rename: a reading that met a half-written file would take it for no offset.
inline bool write_faketime_offset(const std::filesystem::path& file, int seconds)
{
    return write_file_atomic(file, (seconds < 0 ? "" : "+") + std::to_string(seconds) + "\n");
}
