#include "common/files.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    // One read of the known size: the 7-day test's cache is tens of megabytes, which a
    // character-by-character copy takes several times longer to read.
    std::string text;
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size > 0) {
        text.resize((size_t)size);
        in.read(&text[0], size);
        text.resize((size_t)in.gcount());
    }
    // Whatever the size did not tell (a file still growing, or one without a size).
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return text;
}

static bool write_all(int fd, const std::string& text)
{
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= (size_t)n;
    }
    return true;
}

// Puts errno's text into error (when asked for) and returns false.
static bool failed(std::string* error)
{
    if (error)
        *error = std::generic_category().message(errno);
    return false;
}

bool replace_file_atomic(const fs::path& path, const std::string& text, unsigned mode, std::string* error)
{
    fs::path tmp = path;
    tmp += ".tmp";
    ::unlink(tmp.c_str());  // a leftover could carry wider permissions than asked for
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, (mode_t)mode);
    if (fd < 0)
        return failed(error);
    // Flush before the rename: otherwise a power cut can leave the new name on an empty file.
    bool ok = write_all(fd, text) && ::fsync(fd) == 0;
    if (!ok)
        failed(error);
    if (::close(fd) != 0 && ok)
        ok = failed(error);
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        failed(error);
        ::unlink(tmp.c_str());
        return false;
    }
    // Make the rename itself durable.
    fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

bool write_file_atomic(const fs::path& path, const std::string& text)
{
    std::error_code ec;
    if (path.has_parent_path())
        fs::create_directories(path.parent_path(), ec);
    return replace_file_atomic(path, text);
}

fs::path app_dir()
{
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && !exe.empty())
        return exe.parent_path();
    return fs::current_path();
}
