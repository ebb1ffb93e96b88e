// The phone remote's link: the relay's address, this installation's access key and token,
// and the rows of the phone link's QR code, read once from data/remote.json.
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

struct RemoteLink {
    std::string url;              // relay base address, "https://..."; paths are appended to it
    std::string key;              // sent as the "x-key" header
    std::string token;            // names this installation to the relay and in the phone link
    std::vector<std::string> qr;  // code rows top to bottom, "1" = dark module
    bool enabled = false;         // the link is usable
};

// Written only by load_remote_link on the main thread before the phone-remote thread starts;
// read without a lock afterwards.
extern RemoteLink remote_link;

// Certificate authorities trusted for the relay in place of the system's (a PEM file); empty
// in the program. Only the test build sets it, to the authority of its loopback relay.
extern std::string relay_ca_file;

// A usable link: url begins "https://" (exact case), key has 16 bytes or more, token 32 or more.
bool remote_link_usable(const RemoteLink& link);

// A member of a JSON object that must be a text when present: copies it to out, leaves out as it
// is when the member is missing, and gives false when it is anything but a text.
bool read_text_member(const nlohmann::json& object, const char* name, std::string& out);

// Reads the link from the JSON text of data/remote.json; false (with enabled false) for any
// JSON fault: bad syntax, a top-level value that is not an object, or a "url", "key" or "token"
// that is not a string. "qr" elements that are not strings are skipped.
bool parse_remote_link(const std::string& text, RemoteLink& out);

// Reads data/remote.json (relative to the working folder, the program's own) into
// remote_link and returns whether the link is usable. A missing or empty file leaves
// remote_link as it was.
bool load_remote_link();

// What a phone opens: the relay's address + "/r/" + the token.
std::string phone_link_text(const RemoteLink& link);
