// What may go into a request path. Order ids come from the exchange's replies and tickers from
// market lists; neither may turn a request into another one.
#include "exchange/live_client.h"

namespace kalshi::live {

static bool is_unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

bool order_id_is_safe(const std::string& order_id)
{
    if (order_id.empty() || order_id == "." || order_id == "..")
        return false;
    for (unsigned char c : order_id)
        if (!is_unreserved(c) || c == '~')
            return false;
    return true;
}

std::string url_escape(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (is_unreserved(c)) {
            out += (char)c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace kalshi::live
