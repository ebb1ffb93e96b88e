// Balance with its pots, the trading pot, and transfers between pots.
#include "exchange/live_client.h"
#include "exchange/reply_check.h"

#include "common/json_number.h"
#include "common/outside_json.h"

#include <cmath>
#include <optional>
#include <stdexcept>

using nlohmann::json;

namespace kalshi::live {

BalanceResult LiveClient::get_balance()
{
    BalanceResult r;
    HttpResponse res = send_request("GET", "/trade-api/v2/portfolio/balance", "");
    if (reply_failed(res, r.error))
        return r;
    try {
        json reply = parse_outside_json(res.body);
        if (!reply.is_object()) {
            r.error = "parse error: the balance reply is not an object";
            return r;
        }
        std::optional<int64_t> cents = 0;  // whole cents; a missing member counts as 0
        auto balance = reply.find("balance");
        if (balance != reply.end())
            cents = json_int64(*balance, 0, (int64_t)(max_dollars * 100));
        if (!cents) {
            r.error = "parse error: \"balance\" is not a whole number of cents from 0 up";
            return r;
        }
        r.total = r.pot_balance = (double)*cents / 100.0;
        auto breakdown = reply.find("balance_breakdown");
        if (breakdown != reply.end() && breakdown->is_array() && !breakdown->empty()) {
            int32_t trading_pot = trading_pot_index();
            if (trading_pot >= 0) {
                for (const json& el : *breakdown) {
                    // A row that names no pot in a readable way is skipped.
                    if (!el.is_object())
                        continue;
                    int32_t pot = -1;
                    auto index = el.find("exchange_index");
                    if (index != el.end()) {
                        std::optional<int32_t> i = json_int32(*index);
                        if (!i)
                            continue;
                        pot = *i;
                    }
                    double dollars = 0;  // pot balances come in dollars, unscaled
                    auto b = el.find("balance");
                    if (b != el.end()) {
                        if (b->is_number()) {
                            dollars = b->get<double>();
                        } else if (b->is_string()) {
                            try {
                                dollars = std::stod(b->get<std::string>());  // no number at all: the read fails
                            } catch (const std::out_of_range&) {
                                dollars = NAN;
                            }
                        }
                    }
                    // "nan", "inf", 1e300 or a negative balance: the pot is neither a source nor,
                    // when it is the trading pot, a balance an order may rely on.
                    bool usable = finite_in(dollars, 0, max_dollars);
                    if (usable)
                        r.pots.emplace_back(pot, dollars);
                    if (pot == trading_pot) {
                        r.pot_balance = usable ? dollars : r.total;
                        r.pot_index = usable ? pot : -1;
                        r.pot_unusable = !usable;
                    }
                }
            }
        }
        r.ok = true;
    } catch (const std::exception& e) {
        r.ok = false;
        r.error = std::string("parse error: ") + e.what();
    }
    return r;
}

int32_t LiveClient::trading_pot_index()
{
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        if (pot_index_cache != -1)
            return pot_index_cache;
        pot_index_cache = -2;  // a concurrent caller goes on without pots instead of asking again
    }
    // The pot that pays for these markets is the one the user's recent fills traded on.
    HttpResponse res = send_request("GET", "/trade-api/v2/portfolio/fills?limit=5", "");
    if (res.error.empty() && res.status < 400) {
        try {
            json reply = parse_outside_json(res.body);
            auto fills = reply.find("fills");
            if (fills != reply.end() && fills->is_array()) {
                for (const json& fill : *fills) {
                    // A fill without a readable index of 0 or more is passed over.
                    std::optional<int32_t> pot;
                    if (fill.is_object()) {
                        auto index = fill.find("exchange_index");
                        if (index != fill.end())
                            pot = json_int32(*index, 0);
                    }
                    if (pot) {
                        std::lock_guard<std::mutex> lock(state_mutex);
                        pot_index_cache = *pot;
                        break;
                    }
                }
            }
        } catch (const std::exception&) {
            // No pot: this client never splits the balance.
        }
    }
    std::lock_guard<std::mutex> lock(state_mutex);
    return pot_index_cache;
}

bool LiveClient::transfer_between_pots(int32_t source, int32_t destination, double dollars, std::string& error)
{
    if (source < 0 || destination < 0 || source == destination || !(dollars > 0 && dollars <= max_dollars)) {
        error = "bad transfer request";
        return false;
    }
    json body = {
        {"amount", (int64_t)std::llround(dollars * 10000.0)},  // ten-thousandths of a dollar
        {"destination", "event_contract"},
        {"destination_exchange_shard", destination},
        {"source", "event_contract"},
        {"source_exchange_shard", source},
    };
    HttpResponse res = send_request("POST", "/trade-api/v2/portfolio/intra_exchange_instance_transfer", body.dump());
    return !reply_failed(res, error, 300);
}

}  // namespace kalshi::live
