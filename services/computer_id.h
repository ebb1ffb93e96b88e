// The one anonymous name of this computer in requests to the maker's server.
#pragma once
#include <string>
#include <vector>

// 32 lower-case hex characters: the first 16 bytes of SHA-256("vlt-v1:" + machine id).
// Computed afresh on every call; never fails.
std::string computer_id();

// The same from a given machine id text; an empty text stands for "unknown-machine".
std::string computer_id_of(const std::string& machine_id);

// The machine id: the first of these files that holds one (trailing blanks and line ends cut,
// at most 127 characters, each byte cut to its low 7 bits); empty when none does.
std::string read_machine_id(const std::vector<std::string>& paths = {"/etc/machine-id", "/var/lib/dbus/machine-id"});
