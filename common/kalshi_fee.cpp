#include "common/kalshi_fee.h"

#include <cmath>

double kalshi_fee(int32_t count, double price)
{
    // The tiny subtraction keeps a fee that is a whole number of cents, up to
    // floating-point noise, from rising by one cent.
    double cents = count * 0.07 * price * (1 - price) * 100;
    return std::ceil(cents - 0.000000001) / 100;
}
