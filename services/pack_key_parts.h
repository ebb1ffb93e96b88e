// The Dev-rules pack key as two parts made at configure time from VELTRANO_PACK_KEY: a random
// mask and the key XOR the mask. Only decrypt_pack joins them, into a buffer it wipes, so the
// key never stands whole in the program file. Volatile keeps the compiler from joining them
// at build time.
#pragma once

extern const volatile unsigned char pack_key_mask[32];
extern const volatile unsigned char pack_key_masked[32];
