#pragma once
#include <cstdint>
#include <string_view>

// 64-bit FNV-1a of the bytes.
inline uint64_t fnv1a_64(std::string_view bytes)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char b : bytes) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return h;
}
