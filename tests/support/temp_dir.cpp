#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <string>

namespace fs = std::filesystem;

fs::path make_temp_folder()
{
    std::string pattern = (fs::temp_directory_path() / "veltrano-test-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    return made ? fs::path(made) : fs::path();
}

TempDir::TempDir()
{
    path = make_temp_folder();
    previous = fs::current_path();
    fs::current_path(path);
}

TempDir::~TempDir()
{
    std::error_code ec;
    fs::current_path(previous, ec);
    fs::remove_all(path, ec);
}
