// Addresses and numbers fixed when the program is built (CMake cache variables).
#pragma once
#include <string>

// Scheme and host, no trailing slash. Tests may point these at loopback fakes before
// anything reads them; the program itself never changes them.
extern std::string kalshi_host_url;    // the Kalshi API host; the exchange client uses it as its base
extern std::string kalshi_base_url;    // kalshi_host_url + "/trade-api/v2": public market requests
extern std::string coinbase_base_url;  // Coinbase Exchange public REST
extern std::string kraken_base_url;    // Kraken public REST
extern std::string server_url_setting; // the maker's server, behind server_base_url()
extern std::string website_base_url;   // the maker's web site

// Self-update. Tests may set these before anything reads them; the program never changes them.
extern std::string update_public_key_setting;  // the maker's Ed25519 key: base64 of 32 bytes
extern int build_number_setting;               // behind build_number()

// Points every Kalshi address at one host (tests use it for their fake exchange).
void set_kalshi_host(const std::string& host);

std::string server_base_url();
int build_number();
