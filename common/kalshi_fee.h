#pragma once
#include <cstdint>

// Exchange fee in dollars for count contracts at price (0..1): 7% of p(1-p) per contract,
// rounded up to a whole cent.
double kalshi_fee(int32_t count, double price);
