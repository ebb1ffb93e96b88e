/*
 * Finds executables on the search path and starts programs through posix_spawnp without a shell,
 * optionally wiring the child's standard output to a pipe. run_for_output builds on spawn_program:
 * it reads the pipe until end of file, then waits for the child and checks its exit status.
 */
#include "ui/spawn.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

bool program_on_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The "<=" also visits the empty entry after a trailing ":"; empty entries mean the current
    // directory, so "/bin:" checks "/bin/name" and then "./name".
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string file = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat st;
        if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

pid_t spawn_program(const std::vector<std::string>& argv, int* stdout_fd)
{
    if (argv.empty())
        return -1;
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd) {
        // Both ends are close-on-exec, so the child keeps only the copy that adddup2 makes its
        // standard output.
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return -1;
        }
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    }
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (stdout_fd) {
        ::close(pipe_fds[1]);
        if (rc == 0) {
            *stdout_fd = pipe_fds[0];
        } else {
            ::close(pipe_fds[0]);
        }
    }
    return rc == 0 ? pid : -1;
}

bool run_for_output(const std::vector<std::string>& argv, std::string& out)
{
    int fd = -1;
    pid_t pid = spawn_program(argv, &fd);
    if (pid < 0)
        return false;
    char buf[4096];
    for (;;) {
        // Reads until end of file (0) or an error other than an interrupted call.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, (size_t)n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
