/*
 * Rebuilds Engine::client from the stored key id and key path and writes key_status. Each check
 * that fails returns early, leaving the client null (paper only) and the status text explaining
 * why. A client is made only when the key file passes its check and loads into a signer. Callers
 * are expected to hold the lock, since it writes E fields.
 */
#include "engine/key_reload.h"

#include "common/build_settings.h"
#include "engine/engine.h"
#include "exchange/live_client.h"

void reload_api_key(Engine& engine)
{
    // A tick or connection test that copied the old pointer keeps its client until it ends.
    engine.client.reset();
    engine.key_status.clear();
    // Either part missing means no client at all, not an error.
    if (engine.api_key_id.empty() || engine.private_key_path.empty()) {
        engine.key_status = "No Kalshi API key yet (Settings tab). Paper trading works without one.";
        return;
    }
    std::string problem = kalshi::live::check_key_file(engine.private_key_path);
    if (!problem.empty()) {
        engine.key_status = problem;
        return;
    }
    std::string error;
    std::optional<kalshi::live::Signer> signer = kalshi::live::load_private_key(engine.private_key_path, error);
    if (!signer) {
        engine.key_status = "Couldn't load the private key file: " + error;
        return;
    }
    // The signer is moved into the client, so the optional is not used again.
    engine.client = std::make_shared<kalshi::live::LiveClient>(engine.api_key_id, std::move(*signer), kalshi_host_url);
    engine.key_status = "Key loaded - press Test connection to check it with Kalshi.";
}
