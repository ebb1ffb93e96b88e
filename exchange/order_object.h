// The one reader of an order object, whichever reply carries it (a create-order reply, an
// order read, the account's order list), so the three cannot read one order differently.
#pragma once
#include "exchange/live_client.h"

#include <nlohmann/json.hpp>
#include <string>

namespace kalshi::live {

struct OrderObject {
    // Order id, counts, average price and fee per contract, and the status by the rules of
    // read_order_object; outcome and ok are left to the caller.
    OrderResult result;
    std::string own_status;         // the object's "status"; empty when it has none
    std::string client_order_id;    // empty when it has none
    double fees = 0;                // taker plus maker fees, dollars
    bool fees_unreadable = false;   // fees no order can have: fees reads as 0 and the fill stands
    bool has_counts = false;        // it has "fill_count_fp" or "fill_count"
};

// The order object of a reply: its member "order" when it has one, else the reply itself.
const nlohmann::json& order_object(const nlohmann::json& reply);

// Reads an order object into out. Counts come from "fill_count_fp", then "fill_count" (and
// the same for "remaining_count"); result.status is "filled" or "partial" once some filled,
// else the object's own "status", else status_when_none. Returns "" when it reads, else the
// error ("parse error: ...") and out is left empty: a fill count that is there but unreadable,
// counts no order can have, an order id that order_id_is_safe refuses, or a member of the
// wrong type.
std::string read_order_object(const nlohmann::json& order, const std::string& status_when_none, OrderObject& out);

}  // namespace kalshi::live
