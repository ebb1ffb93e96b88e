#include "common/files.h"
#include "engine/engine.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_keys.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string loaded = "Key loaded - press Test connection to check it with Kalshi.";
const std::string saved_prefix = "Saved your key inside the app's config folder. ";
const std::string no_key = "No Kalshi API key yet (Settings tab). Paper trading works without one.";
const std::string not_found =
    "Couldn't find a file at that location. Use Browse to pick the key file Kalshi downloaded.";

struct ApiKeyTest : ::testing::Test {
    TempDir dir;
    Engine engine;
    fs::path key_file;

    void SetUp() override
    {
        fs::create_directories("config");
        key_file = fs::absolute("config/kalshi_private_key.pem");
    }

    json config() { return json::parse(read_file("config/kalshi.json")); }
    unsigned mode_of(const fs::path& p)
    {
        struct stat st{};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 0777;
    }
    bool has_client()
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        return engine.client != nullptr;
    }
    // Every text the user or a log could see.
    std::string visible_texts()
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        std::string all = engine.key_status + "\n" + engine.private_key_path + "\n" + engine.api_key_id;
        for (const std::string& l : engine.log)
            all += "\n" + l;
        return all;
    }
};

std::string chars(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i % 64];
    return s;
}

}  // namespace

TEST_F(ApiKeyTest, KindsOfKeyText)
{
    struct {
        const char* name;
        std::string text;
        std::string stored_path;  // "" = pasted: stored as the key file
        std::string file;         // the key file's text for a paste
    } cases[] = {
        {"10-character PEM start", "-----BEGIN", "", "-----BEGIN\n"},
        {"41 letters and digits", chars(41), "",
         "-----BEGIN PRIVATE KEY-----\n" + chars(41) + "\n-----END PRIVATE KEY-----\n"},
        {"40 letters and digits", chars(40), chars(40), ""},
        {"130-character body", chars(130), "",
         "-----BEGIN PRIVATE KEY-----\n" + chars(130).substr(0, 64) + "\n" + chars(130).substr(64, 64) + "\n" +
             chars(130).substr(128) + "\n-----END PRIVATE KEY-----\n"},
        {"body with line breaks", "\n  " + chars(50).substr(0, 20) + "\r\n" + chars(50).substr(20) + " \t\n", "",
         "-----BEGIN PRIVATE KEY-----\n" + chars(50) + "\n-----END PRIVATE KEY-----\n"},
        {"PEM keeps its own lines", "-----BEGIN X-----\r\nab\n  cd\n-----END X-----", "",
         "-----BEGIN X-----\r\nab\n  cd\n-----END X-----\n"},
        {"quoted Windows path", "  \"C:\\Program Files\\Kalshi\\key.pem\"\n", "C:\\Program Files\\Kalshi\\key.pem", ""},
        {"long name with a full stop", chars(60) + ".pem", chars(60) + ".pem", ""},
        {"relative path", "keys/k.pem", "keys/k.pem", ""},
        {"absolute path without a dot", "/home/someone/Downloads/kalshi-private-key-for-trading",
         "/home/someone/Downloads/kalshi-private-key-for-trading", ""},
        {"one quote only", "\"", "\"", ""},
        {"empty", "  \n", "", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(key_file);
        engine.save_api_key("id", c.text);
        bool pasted = !c.file.empty();
        EXPECT_EQ(fs::exists(key_file), pasted);
        if (pasted) {
            EXPECT_EQ(engine.get_private_key_path(), key_file.string());
            EXPECT_TRUE(read_file(key_file) == c.file) << "key file text differs";
        } else {
            EXPECT_EQ(engine.get_private_key_path(), c.stored_path);
        }
        EXPECT_EQ(config()["private_key_path"], engine.get_private_key_path());
    }
}

TEST_F(ApiKeyTest, PastedKeyIsSavedOwnerOnlyAndLoads)
{
    const std::string pem = rsa2048_key().pkcs8;
    std::string status = engine.save_api_key("key id ", pem);
    EXPECT_EQ(status, saved_prefix + loaded);
    EXPECT_TRUE(has_client());
    EXPECT_EQ(engine.get_private_key_path(), key_file.string());
    EXPECT_TRUE(read_file(key_file) == pem) << "key file text differs";
    EXPECT_EQ(mode_of(key_file), 0600u);
    EXPECT_FALSE(fs::exists("config/kalshi_private_key.pem.tmp"));
    EXPECT_FALSE(fs::exists("config/kalshi.json.tmp"));
    // One-space indent, keys in order, the id exactly as typed.
    EXPECT_EQ(read_file("config/kalshi.json"),
              "{\n \"api_key_id\": \"key id \",\n \"private_key_path\": " + json(key_file.string()).dump() + "\n}");
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        EXPECT_EQ(engine.key_status, status);
        EXPECT_EQ(engine.api_key_id, "key id ");
        EXPECT_TRUE(engine.balance_refresh_wanted);
        EXPECT_FALSE(engine.dirty);
    }
    // The key itself is nowhere the user or a log can see it.
    std::string visible = visible_texts();
    EXPECT_TRUE(visible.find(pem_body(pem).substr(0, 64)) == std::string::npos) << "key text is visible";
}

TEST_F(ApiKeyTest, PastedBareBodyOfARealKeyLoads)
{
    // What a user copies out of the file without its two boundary lines.
    std::string body = rsa2048_key().pkcs8;
    body = body.substr(body.find('\n') + 1);
    body = body.substr(0, body.find("-----END"));
    EXPECT_EQ(engine.save_api_key("id", body), saved_prefix + loaded);
    EXPECT_TRUE(has_client());
    EXPECT_TRUE(read_file(key_file) == rsa2048_key().pkcs8) << "rewrapped key differs";
    EXPECT_TRUE(visible_texts().find(body.substr(0, 64)) == std::string::npos) << "key text is visible";
}

TEST_F(ApiKeyTest, OlderKeyFileWithWiderPermissionsIsReplacedOwnerOnly)
{
    write_test_file(key_file, "old");
    fs::permissions(key_file, fs::perms(0644));
    engine.save_api_key("id", rsa2048_key().pkcs1);
    EXPECT_EQ(mode_of(key_file), 0600u);
    EXPECT_TRUE(read_file(key_file) == rsa2048_key().pkcs1);
}

TEST_F(ApiKeyTest, FailedKeyFileWriteIsNotReportedAsSaved)
{
    // A good key from an earlier paste stays in the file; the new paste cannot be written.
    engine.save_api_key("id", rsa2048_key().pkcs8);
    ASSERT_TRUE(has_client());
    fs::create_directories("config/kalshi_private_key.pem.tmp/blocker");
    std::string status = engine.save_api_key("id", other_rsa2048_key().pkcs8);
    EXPECT_EQ(status.find("Saved your key"), std::string::npos) << status;
    EXPECT_EQ(status.find("Key loaded"), std::string::npos) << status;
    EXPECT_EQ(status.rfind("Couldn't save your key inside the app's config folder.", 0), 0u) << status;
    EXPECT_FALSE(has_client());
    EXPECT_TRUE(read_file(key_file) == rsa2048_key().pkcs8) << "the earlier key file was damaged";
}

TEST_F(ApiKeyTest, PathToAMissingFile)
{
    engine.save_api_key("id", rsa2048_key().pkcs8);
    ASSERT_TRUE(has_client());
    std::string status = engine.save_api_key("id", "keys/nowhere.pem");
    EXPECT_EQ(status, not_found);
    EXPECT_FALSE(has_client());
    EXPECT_EQ(config()["private_key_path"], "keys/nowhere.pem");
    EXPECT_EQ(config()["api_key_id"], "id");
}

TEST_F(ApiKeyTest, KeyFileByPath)
{
    write_test_file("keys/kalshi.key", rsa2048_key().pkcs1);
    EXPECT_EQ(engine.save_api_key("id", "keys/kalshi.key"), loaded);  // no "Saved" prefix for a path
    EXPECT_TRUE(has_client());
    EXPECT_EQ(engine.get_private_key_path(), "keys/kalshi.key");
    EXPECT_FALSE(fs::exists(key_file));
}

TEST_F(ApiKeyTest, FailedPasteHasNoSavedPrefix)
{
    std::string status = engine.save_api_key("id", rsa1024_pem());
    EXPECT_EQ(status, "Couldn't load the private key file: '" + key_file.string() +
                          "' is an RSA key smaller than 2048 bits; Kalshi keys are 2048+.");
    EXPECT_FALSE(has_client());
}

TEST_F(ApiKeyTest, EmptyKeyIdGivesNoClient)
{
    EXPECT_EQ(engine.save_api_key("", rsa2048_key().pkcs8), no_key);
    EXPECT_FALSE(has_client());
    EXPECT_EQ(config()["api_key_id"], "");
}

TEST_F(ApiKeyTest, SecondKeyReplacesTheClientWhileAHolderKeepsTheOld)
{
    engine.save_api_key("id", rsa2048_key().pkcs8);
    std::shared_ptr<kalshi::live::LiveClient> held;
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        held = engine.client;  // as a running tick holds it
    }
    std::weak_ptr<kalshi::live::LiveClient> old = held;
    engine.save_api_key("id2", other_rsa2048_key().pkcs8);
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        ASSERT_TRUE(engine.client);
        EXPECT_NE(engine.client, held);
    }
    EXPECT_FALSE(old.expired());
    held.reset();
    EXPECT_TRUE(old.expired());
}
