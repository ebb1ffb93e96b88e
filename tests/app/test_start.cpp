// Start of the test build of the program: points every outside address and the font folder
// at what test_settings.json beside the executable names, then runs the program's own main.
// Only the window tests' executable holds this file; the shipped program has no such hook.
//
// Self-update settings: "update_public_key" (base64 of an Ed25519 key the test made) and
// "update_times" (shorter waits, see UpdateTimes). The build number comes from the executable
// itself: a copy with the line "veltrano-test-build=49" appended to its bytes says it is build
// 49, so the test can offer an update that is a different file of a different build.
#include "common/build_settings.h"
#include "common/files.h"
#include "services/remote_link.h"
#include "services/update_install.h"
#include "ui/fonts.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

int veltrano_main(int argc, char** argv);

static void read_build_number_trailer()
{
    std::ifstream in("/proc/self/exe", std::ios::binary | std::ios::ate);
    std::streamoff size = in.tellg();
    if (!in || size < 64)
        return;
    std::string tail(64, '\0');
    in.seekg(size - 64);
    in.read(&tail[0], 64);
    const std::string mark = "\nveltrano-test-build=";
    size_t at = tail.rfind(mark);
    if (at == std::string::npos || tail.back() != '\n')
        return;
    build_number_setting = std::atoi(tail.c_str() + at + mark.size());
}

int main(int argc, char** argv)
{
    read_build_number_trailer();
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
            if (s.contains("server_address"))
                server_url_setting = s["server_address"].get<std::string>();
            // A price feed of its own, for a fake that serves only that feed.
            if (s.contains("coinbase_address"))
                coinbase_base_url = s["coinbase_address"].get<std::string>();
            if (s.contains("font_folder"))
                font_folder = s["font_folder"].get<std::string>();
            // The authority of the tests' loopback relay, which serves TLS as a real one does.
            if (s.contains("relay_ca_file"))
                relay_ca_file = s["relay_ca_file"].get<std::string>();
            if (s.contains("update_public_key"))
                update_public_key_setting = s["update_public_key"].get<std::string>();
            if (s.contains("update_times")) {
                const nlohmann::json& t = s["update_times"];
                update_times.first_check = t.value("first_check", update_times.first_check);
                update_times.first_check_after_update =
                    t.value("first_check_after_update", update_times.first_check_after_update);
                update_times.check_interval = t.value("check_interval", update_times.check_interval);
                update_times.install_delay = t.value("install_delay", update_times.install_delay);
                update_times.after_update_pause = t.value("after_update_pause", update_times.after_update_pause);
            }
        } catch (const nlohmann::json::exception& e) {
            fprintf(stderr, "test_settings.json: %s\n", e.what());
            return 2;
        }
    }
    return veltrano_main(argc, argv);
}
