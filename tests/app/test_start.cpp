// Start of the test build of the program: points every outside address and the font folder
// at what test_settings.json beside the executable names, then runs the program's own main.
// Only the window tests' executable holds this file; the shipped program has no such hook.
#include "common/build_settings.h"
#include "common/files.h"
#include "services/remote_link.h"
#include "ui/fonts.h"

#include <cstdio>
#include <nlohmann/json.hpp>

int veltrano_main(int argc, char** argv);

int main(int argc, char** argv)
{
    std::string text = read_file(app_dir() / "test_settings.json");
    if (!text.empty()) {
        try {
            nlohmann::json s = nlohmann::json::parse(text);
            if (s.contains("address")) {
                // One loopback fake stands in for every outside host.
                std::string a = s["address"].get<std::string>();
                set_kalshi_host(a);
                coinbase_base_url = kraken_base_url = server_url_setting = website_base_url = a;
            }
            if (s.contains("font_folder"))
                font_folder = s["font_folder"].get<std::string>();
            // The authority of the tests' loopback relay, which serves TLS as a real one does.
            if (s.contains("relay_ca_file"))
                relay_ca_file = s["relay_ca_file"].get<std::string>();
        } catch (const nlohmann::json::exception& e) {
            fprintf(stderr, "test_settings.json: %s\n", e.what());
            return 2;
        }
    }
    return veltrano_main(argc, argv);
}
