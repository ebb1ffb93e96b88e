/*
 * Checks which JSON texts parse_remote_link accepts as a usable link: an https address, a key of
 * at least 16 bytes and a token of at least 32 bytes. Its return value always matches the link's
 * enabled flag. It also checks that every malformed or mistyped document gives false and clears
 * enabled, that only string rows of "qr" are kept, and that load_remote_link reads
 * data/remote.json into the shared remote_link. The shared remote_link is then used to build the
 * phone link.
 */
#include "services/remote_link.h"

#include "tests/support/temp_dir.h"
#include "tests/support/test_keys.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

// Both sit exactly at the shortest accepted lengths, so the cases below that cut one byte land
// just under them.
static const std::string key16 = "k123456789abcdef";                  // 16 bytes
static const std::string token32 = "t123456789abcdef0123456789abcdef";  // 32 bytes

static std::string link_text(const std::string& url, const std::string& key, const std::string& token)
{
    return json{{"url", url}, {"key", key}, {"token", token}}.dump();
}

TEST(RemoteLink, UsableOnlyWithAnHttpsAddressAndLongEnoughKeyAndToken)
{
    // Eight of these make a 16-byte key and sixteen make a 32-byte token. That passes only because
    // lengths are counted in bytes, not characters.
    const std::string e2 = "\xC3\xA9";  // "é": two bytes, one character
    std::string key_of_8_characters, token_of_16_characters;
    for (int i = 0; i < 8; i++)
        key_of_8_characters += e2;
    for (int i = 0; i < 16; i++)
        token_of_16_characters += e2;
    const struct {
        const char* name;
        std::string text;
        bool usable;
    } cases[] = {
        {"good", link_text("https://relay.example", key16, token32), true},
        {"the bare prefix is enough", link_text("https://", key16, token32), true},
        {"plain http", link_text("http://relay.example", key16, token32), false},
        {"capital scheme", link_text("HTTPS://relay.example", key16, token32), false},
        {"prefix cut short", link_text("https:/", key16, token32), false},
        {"key of 15", link_text("https://r", key16.substr(0, 15), token32), false},
        {"token of 31", link_text("https://r", key16, token32.substr(0, 31)), false},
        {"lengths count bytes", link_text("https://r", key_of_8_characters, token_of_16_characters), true},
        {"no url", json{{"key", key16}, {"token", token32}}.dump(), false},
        {"no key", json{{"url", "https://r"}, {"token", token32}}.dump(), false},
        {"no token", json{{"url", "https://r"}, {"key", key16}}.dump(), false},
    };
    for (const auto& c : cases) {
        RemoteLink link;
        EXPECT_EQ(parse_remote_link(c.text, link), c.usable) << c.name;
        EXPECT_EQ(link.enabled, c.usable) << c.name;
    }
}

TEST(RemoteLink, EveryJsonFaultGivesFalse)
{
    const struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"bad syntax", R"({"url": "https://r",)"},
        {"text after the object", R"({"url": "https://r"} x)"},
        {"an array", R"(["https://r"])"},
        {"a string", R"("https://r")"},
        {"url a number", R"({"url": 5, "key": "k123456789abcdef", "token": "t123456789abcdef0123456789abcdef"})"},
        {"key null", R"({"url": "https://r", "key": null, "token": "t123456789abcdef0123456789abcdef"})"},
        {"token an object", R"({"url": "https://r", "key": "k123456789abcdef", "token": {}})"},
    };
    for (const auto& c : cases) {
        RemoteLink link;
        // Set beforehand so that each failing parse is seen to turn it off, not merely leave it
        // off.
        link.enabled = true;
        EXPECT_FALSE(parse_remote_link(c.text, link)) << c.name;
        EXPECT_FALSE(link.enabled) << c.name;
    }
}

TEST(RemoteLink, KeepsOnlyTheStringRowsOfTheCode)
{
    // Non-string rows (a number, null, an array) are dropped, and the string rows keep their
    // order.
    json doc{{"url", "https://r"}, {"key", key16}, {"token", token32}, {"qr", {"101", 7, "010", nullptr, json::array(), "111"}}};
    RemoteLink link;
    EXPECT_TRUE(parse_remote_link(doc.dump(), link));
    EXPECT_EQ(link.qr, (std::vector<std::string>{"101", "010", "111"}));
    EXPECT_EQ(link.url, "https://r");
    EXPECT_EQ(link.key, key16);
    EXPECT_EQ(link.token, token32);

    // A "qr" that is not an array leaves no rows; the link is still usable.
    doc["qr"] = "101";
    RemoteLink other;
    EXPECT_TRUE(parse_remote_link(doc.dump(), other));
    EXPECT_TRUE(other.qr.empty());
}

TEST(RemoteLink, LoadsDataRemoteJsonFromTheWorkingFolder)
{
    // data/remote.json is read by relative path. The temporary folder gives each run a working
    // folder with no file in it yet.
    TempDir dir;
    // remote_link is shared state, so it is reset here and again at the end, and no other test
    // sees this one's link.
    remote_link = RemoteLink();
    EXPECT_FALSE(load_remote_link()) << "no file";
    write_test_file("data/remote.json", "");
    EXPECT_FALSE(load_remote_link()) << "empty file";
    EXPECT_FALSE(remote_link.enabled);

    write_test_file("data/remote.json", link_text("https://relay.example", key16, token32));
    EXPECT_TRUE(load_remote_link());
    EXPECT_TRUE(remote_link.enabled);
    // The phone link is the address followed by "/r/" and the token.
    EXPECT_EQ(phone_link_text(remote_link), "https://relay.example/r/" + token32);

    write_test_file("data/remote.json", "{");
    // A broken file after a good one gives false and also disables the link that was loaded
    // before.
    EXPECT_FALSE(load_remote_link());
    EXPECT_FALSE(remote_link.enabled);
    // Clears the shared link so that later tests start from a default one.
    remote_link = RemoteLink();
}
