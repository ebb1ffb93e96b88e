#include "app/engine_worker.h"
#include "common/build_settings.h"
#include "engine/engine.h"
#include "engine/key_reload.h"
#include "exchange/live_client.h"
#include "tests/support/fake_maker_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_keys.h"

#include <functional>
#include <gtest/gtest.h>

namespace {

struct ReloadCase {
    const char* name;
    std::string key_id;
    std::string path;
    std::function<std::string()> file;  // written at path when set
    bool client;
    std::string status;                 // "@" stands for the path
};

std::string with_path(std::string text, const std::string& path)
{
    size_t at = text.find('@');
    return at == std::string::npos ? text : text.replace(at, 1, path);
}

}  // namespace

TEST(KeyReload, Outcomes)
{
    TempDir dir;
    const std::string no_key = "No Kalshi API key yet (Settings tab). Paper trading works without one.";
    const ReloadCase cases[] = {
        {"no key id", "", "k.pem", [] { return rsa2048_key().pkcs8; }, false, no_key},
        {"no path", "id", "", nullptr, false, no_key},
        {"missing file", "id", "nowhere.pem", nullptr, false,
         "Couldn't find a file at that location. Use Browse to pick the key file Kalshi downloaded."},
        {"ec key", "id", "ec.pem", [] { return ec_p256_pem(); }, false,
         "That's a private key, but not a Kalshi one (Kalshi keys are RSA and start with "
         "-----BEGIN RSA PRIVATE KEY-----)."},
        {"public key", "id", "pub.pem", [] { return rsa2048_key().public_pem; }, false,
         "That file isn't a private key file. Pick the .pem/.key/.txt file Kalshi downloaded when you made the API "
         "key."},
        {"too large", "id", "big.pem", [] { return rsa2048_key().pkcs8 + std::string(65536, '\n'); }, false,
         "Couldn't load the private key file: '@' is far too large to be a private key"},
        {"rsa 1024", "id", "small.pem", [] { return rsa1024_pem(); }, false,
         "Couldn't load the private key file: '@' is an RSA key smaller than 2048 bits; Kalshi keys are 2048+."},
        {"good key, any key id", "not-even-a-uuid", "good.pem", [] { return rsa2048_key().pkcs1; }, true,
         "Key loaded - press Test connection to check it with Kalshi."},
    };
    Engine engine;
    for (const ReloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file)
            write_test_file(c.path, c.file());
        std::lock_guard<std::mutex> lock(engine.mutex);
        engine.key_status = "old status";
        engine.api_key_id = c.key_id;
        engine.private_key_path = c.path;
        reload_api_key(engine);
        EXPECT_EQ(engine.client != nullptr, c.client);
        EXPECT_EQ(engine.key_status, with_path(c.status, c.path));
        if (engine.client) {
            EXPECT_EQ(engine.client->key_id, c.key_id);
            EXPECT_EQ(engine.client->base_url, kalshi_host_url);
            EXPECT_EQ(engine.client->pot_index_cache, -1);
        }
    }
}

TEST(KeyReload, StartLoadsTheSavedKey)
{
    TempDir dir;
    MakerServerNotFound maker;
    write_test_file("keys/k.pem", rsa2048_key().pkcs8);
    write_test_file("config/kalshi.json", R"({"api_key_id": "id", "private_key_path": "keys/k.pem"})");
    Engine engine;
    start_engine(engine);
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        EXPECT_TRUE(engine.client);
        EXPECT_EQ(engine.key_status, "Key loaded - press Test connection to check it with Kalshi.");
        // The reload logs nothing: the newest line is still the start line.
        EXPECT_EQ(engine.log.front().substr(9), "Started. Every bot begins on paper (fake money).");
    }
    stop_engine(engine);
}

TEST(KeyReload, StartWithoutAKeySaysSo)
{
    TempDir dir;
    MakerServerNotFound maker;
    Engine engine;
    start_engine(engine);
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        EXPECT_FALSE(engine.client);
        EXPECT_EQ(engine.key_status, "No Kalshi API key yet (Settings tab). Paper trading works without one.");
    }
    stop_engine(engine);
}
