// The API key settings: the key id and the private key, given as a key file's path or as the
// key text pasted into the same field.
#include "common/files.h"
#include "engine/engine.h"
#include "engine/key_reload.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

namespace fs = std::filesystem;

namespace {

const char* const pasted_key_file = "config/kalshi_private_key.pem";

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Trims white space from the end, then the start, then one pair of enclosing double quotes.
std::string clean_key_text(const std::string& text)
{
    size_t end = text.size();
    while (end > 0 && is_space(text[end - 1]))
        end--;
    size_t start = 0;
    while (start < end && is_space(text[start]))
        start++;
    std::string out = text.substr(start, end - start);
    if (out.size() >= 2 && out.front() == '"' && out.back() == '"')
        out = out.substr(1, out.size() - 2);
    return out;
}

enum class KeyText { pem, body, path };

KeyText classify(const std::string& text)
{
    if (text.size() >= 10 && text.compare(0, 10, "-----BEGIN") == 0)
        return KeyText::pem;
    // An absolute path here starts with "/", which no key body does (they start "MII").
    if (!text.empty() && text[0] == '/')
        return KeyText::path;
    if (text.size() > 40 && text.find_first_of("\\:.") == std::string::npos)
        return KeyText::body;
    return KeyText::path;
}

// A bare key body as an unencrypted PKCS#8 PEM block, 64 characters a line.
std::string wrap_key_body(const std::string& text)
{
    std::string body;
    for (char c : text)
        if (!is_space(c))
            body += c;
    std::string pem = "-----BEGIN PRIVATE KEY-----\n";
    for (size_t i = 0; i < body.size(); i += 64)
        pem += body.substr(i, 64) + "\n";
    pem += "-----END PRIVATE KEY-----\n";
    OPENSSL_cleanse(body.data(), body.size());
    return pem;
}

void wipe(std::string& s)
{
    if (!s.empty())
        OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace

std::string Engine::save_api_key(const std::string& key_id, const std::string& key_text)
{
    std::lock_guard<std::mutex> lock(mutex);
    api_key_id = key_id;

    std::string text = clean_key_text(key_text);
    KeyText kind = classify(text);
    bool pasted = false;
    bool key_file_written = true;
    if (kind == KeyText::path) {
        private_key_path = text;
    } else {
        std::string file_text = kind == KeyText::pem ? text : wrap_key_body(text);
        if (file_text.empty() || file_text.back() != '\n')
            file_text += '\n';
        std::error_code ec;
        fs::path target = fs::absolute(pasted_key_file, ec);
        if (ec)
            target = pasted_key_file;
        // Owner-only, and through a rename so a failed write never leaves half a key.
        key_file_written = replace_file_atomic(target, file_text, 0600);
        wipe(file_text);
        private_key_path = target.string();
        pasted = true;
    }
    wipe(text);

    nlohmann::json config = {{"api_key_id", api_key_id}, {"private_key_path", private_key_path}};
    // A path in bytes that are not UTF-8 cannot go into JSON as they are; keep the run going.
    replace_file_atomic("config/kalshi.json", config.dump(1, ' ', false, nlohmann::json::error_handler_t::replace));

    reload_api_key(*this);
    balance_refresh_wanted = true;
    if (pasted && !key_file_written) {
        // The reload may have read an older key from that file: never report the paste as saved.
        client.reset();
        key_status = "Couldn't save your key inside the app's config folder. Check that the folder can be written, then save again.";
    } else if (pasted && client) {
        key_status = "Saved your key inside the app's config folder. " + key_status;
    }
    return key_status;
}

std::string Engine::get_private_key_path()
{
    std::lock_guard<std::mutex> lock(mutex);
    return private_key_path;
}
