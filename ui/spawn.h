// Starting helper programs (browser opener, file picker) without a shell.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

// Whether an executable of that name is on the search path.
bool program_on_path(const std::string& name);

// Starts argv[0] (looked up on the search path) with the arguments as given. When stdout_fd is
// not null, the child's standard output goes to a pipe whose read end is stored there.
// Returns the child's id, or -1 when it could not be started.
pid_t spawn_program(const std::vector<std::string>& argv, int* stdout_fd = nullptr);

// Runs the program to its end and collects its standard output. False when it could not be
// started or did not exit with status 0.
bool run_for_output(const std::vector<std::string>& argv, std::string& out);
