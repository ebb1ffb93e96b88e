// The status body the phone remote pushes to the relay for the phone to show.
#pragma once
#include "engine/engine.h"

#include <string>

// Compact JSON {"status":{...},"token":...}: the bots that are on, the real-money sums over
// every bot, the 15 newest trades (newest first) and "cash" when the balance is known. It
// carries nothing of the API key or the relay key.
std::string remote_status_body(const UiSnapshot& snapshot, const std::string& token);

// remote_status_body of a fresh make_snapshot of app_engine and remote_link's token.
std::string remote_push_body();
