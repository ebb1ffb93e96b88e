// Tolerant number readers for the exchange's replies, which give counts and prices either as
// JSON numbers or as decimal texts.
#include "exchange/live_client.h"

#include "common/json_number.h"

#include <optional>

namespace kalshi::live {

std::optional<double> json_number_value(const nlohmann::json& value)
{
    if (value.is_number())
        return value.get<double>();
    if (!value.is_string())
        return std::nullopt;
    // "inf", "nan" and numbers past the double range are no number.
    return number_at_start(value.get_ref<const std::string&>());
}

static std::optional<double> number_of(const nlohmann::json& value, const std::string& key)
{
    if (!value.is_object())
        return std::nullopt;
    auto it = value.find(key);
    if (it == value.end())
        return std::nullopt;
    return json_number_value(*it);
}

double json_number_field(const nlohmann::json& value, const std::string& key)
{
    return number_of(value, key).value_or(0.0);
}

double json_number_first_of(const nlohmann::json& value, const std::string& key1, const std::string& key2)
{
    if (auto d = number_of(value, key1))
        return *d;
    if (!key2.empty())
        if (auto d = number_of(value, key2))
            return *d;
    return 0.0;
}

}  // namespace kalshi::live
