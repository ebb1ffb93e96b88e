// What may go into a request path. Order ids come from the exchange's replies and must not turn
// a request into another one.
#include "exchange/live_client.h"

namespace kalshi::live {

static bool is_id_char(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

bool order_id_is_safe(const std::string& order_id)
{
    if (order_id.empty() || order_id == "." || order_id == "..")
        return false;
    for (unsigned char c : order_id)
        if (!is_id_char(c))
            return false;
    return true;
}

}  // namespace kalshi::live
