/*
 * Keeps the public market fake and the exchange fake in step, so that one call sets a book or a
 * settlement on both: the exchange gets the levels and the payout, and the markets get the quote
 * and the result.
 */
#include "tests/support/fake_kalshi.h"

#include <algorithm>

void FakeKalshi::add_routes(httplib::Server& server)
{
    markets.add_routes(server);
    add_kalshi_account_routes(server, exchange);
}

void FakeKalshi::set_book(const std::string& ticker, std::vector<FakeLevel> bids, std::vector<FakeLevel> asks)
{
    int best_bid = 0, best_ask = 0;
    for (const FakeLevel& l : bids)
        if (l.count > 0)
            best_bid = std::max(best_bid, l.cents);
    for (const FakeLevel& l : asks)
        if (l.count > 0 && (best_ask == 0 || l.cents < best_ask))
            best_ask = l.cents;
    ::set_book(exchange, ticker, std::move(bids), std::move(asks));
    // Cents become dollars: a best bid of 45 is quoted as 0.45, and a side with no counted levels
    // stays 0.
    markets.set_quote(ticker, best_bid / 100.0, best_ask / 100.0);
}

void FakeKalshi::settle(const std::string& ticker, const std::string& result)
{
    settle_position(exchange, ticker, result);
    markets.set_result(ticker, result);
}
