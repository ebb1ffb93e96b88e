/*
 * Holds the build-time addresses, update key and build number as globals that start from
 * compiler-defined values; set_kalshi_host rewrites both Kalshi addresses together.
 */
#include "common/build_settings.h"

std::string kalshi_host_url = VELTRANO_KALSHI_URL;
std::string kalshi_base_url = std::string(VELTRANO_KALSHI_URL) + "/trade-api/v2";
std::string coinbase_base_url = VELTRANO_COINBASE_URL;
std::string kraken_base_url = VELTRANO_KRAKEN_URL;
std::string server_url_setting = VELTRANO_SERVER_URL;
std::string website_base_url = VELTRANO_WEBSITE_URL;
std::string update_public_key_setting = VELTRANO_UPDATE_PUBKEY;
int build_number_setting = VELTRANO_BUILD_NUMBER;

void set_kalshi_host(const std::string& host)
{
    kalshi_host_url = host;
    // Keeps the base address equal to the host plus the API path, as at startup.
    kalshi_base_url = host + "/trade-api/v2";
}

std::string server_base_url() { return server_url_setting; }

int build_number() { return build_number_setting; }
