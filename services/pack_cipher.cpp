#include "services/pack_cipher.h"

#include "common/outside_json.h"
#include "services/pack_key_parts.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <vector>

using nlohmann::json;

namespace {

// Wipes a buffer when it goes out of scope, whichever way the function leaves.
struct WipeOnExit {
    void* data;
    size_t size;
    ~WipeOnExit() { OPENSSL_cleanse(data, size); }
};

const int iv_size = 12;
const int tag_size = 16;

}  // namespace

json decrypt_pack(const std::string& layer)
{
    if (layer.size() < 40 || layer.size() > (size_t)INT_MAX)
        return nullptr;

    // The decoder writes a zero byte for each "=" of the padding: they are not data.
    std::vector<unsigned char> decoded(layer.size() / 4 * 3 + 4);
    int length = EVP_DecodeBlock(decoded.data(), (const unsigned char*)layer.data(), (int)layer.size());
    if (length < 0)
        return nullptr;
    if (layer.back() == '=') {
        length--;
        if (layer[layer.size() - 2] == '=')
            length--;
    }
    if (length <= iv_size + tag_size)
        return nullptr;

    const unsigned char* iv = decoded.data();
    const unsigned char* ciphertext = decoded.data() + iv_size;
    int ciphertext_size = length - iv_size - tag_size;
    unsigned char tag[tag_size];
    std::copy(decoded.data() + length - tag_size, decoded.data() + length, tag);

    std::vector<unsigned char> plain((size_t)ciphertext_size + tag_size);
    WipeOnExit plain_wipe{plain.data(), plain.size()};
    int produced = 0;
    bool authentic = false;
    {
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
        if (!ctx)
            return nullptr;
        unsigned char key[32];
        WipeOnExit key_wipe{key, sizeof key};
        for (size_t i = 0; i < sizeof key; i++)
            key[i] = pack_key_mask[i] ^ pack_key_masked[i];
        int n = 0;
        int last = 0;
        authentic = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, iv_size, nullptr) == 1 &&
                    EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), plain.data(), &n, ciphertext, ciphertext_size) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_size, tag) == 1 &&
                    EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &last) == 1;
        produced = n + last;
    }  // the key is wiped and the cipher context (which cleans its key schedule) freed here
    if (!authentic)
        return nullptr;

    json parsed = parse_outside_json(std::string_view((const char*)plain.data(), (size_t)produced), false);
    if (parsed.is_discarded())
        return nullptr;
    return parsed;
}
