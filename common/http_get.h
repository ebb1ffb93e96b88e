// The trading engine's public HTTP GET.
#pragma once
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

// Status and error text of the last http_get_json call. Engine worker only.
extern int32_t last_http_status;   // 0 after a transport failure
extern std::string last_http_error;

// The largest public reply taken (Kalshi markets and trades, Coinbase and Kraken prices and
// candles): each is tens of kilobytes.
constexpr size_t public_reply_limit = 4 * 1024 * 1024;

// GET with a 12 s time-out. Status 200 with a JSON body: parses it into out and returns true.
// Otherwise false, with last_http_error set to the transport's text (a reply larger than
// public_reply_limit: "reply too large (over 4 MiB)"), "HTTP <status> <first 80 bytes>" or,
// for a status-200 body that is not JSON, "HTTP 200 reply is not JSON: <first 80 bytes>" (one
// nested too deep: "HTTP 200 reply is JSON nested deeper than 128 levels").
// Stops at shutdown (stop_worker_requests). Never throws.
bool http_get_json(const std::string& url, nlohmann::json& out);
