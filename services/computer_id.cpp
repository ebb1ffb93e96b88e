#include "services/computer_id.h"

#include "common/files.h"

#include <openssl/evp.h>

std::string read_machine_id(const std::vector<std::string>& paths)
{
    for (const std::string& path : paths) {
        std::string text = read_file(path);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
            text.pop_back();
        // The id must fit the 127 characters a Windows machine GUID may have.
        if (text.empty() || text.size() > 127)
            continue;
        for (char& c : text)
            c = (char)(c & 0x7F);
        size_t nul = text.find('\0');
        if (nul != std::string::npos)
            text.resize(nul);
        if (!text.empty())
            return text;
    }
    return {};
}

std::string computer_id_of(const std::string& machine_id)
{
    std::string text = "vlt-v1:" + (machine_id.empty() ? std::string("unknown-machine") : machine_id);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) || len < 16)
        return std::string(32, '0');
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; i++) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string computer_id()
{
    return computer_id_of(read_machine_id());
}
