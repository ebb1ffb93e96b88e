// The trading engine's public HTTP GET.
#pragma once
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

// Status and error text of the last http_get_json call. Engine worker only.
extern int32_t last_http_status;   // 0 after a transport failure
extern std::string last_http_error;

// GET with a 12 s time-out. Status 200 with a JSON body: parses it into out and returns true.
// Otherwise false, with last_http_error set to the transport's text, "HTTP <status> <first 80
// bytes>" or, for a status-200 body that is not JSON, "HTTP 200 reply is not JSON: <first 80
// bytes>". Never throws.
bool http_get_json(const std::string& url, nlohmann::json& out);

// libcurl write callback: appends the bytes to the std::string behind target.
size_t curl_write_to_string(char* data, size_t size, size_t count, void* target);
