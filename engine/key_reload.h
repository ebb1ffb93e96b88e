// Turns the key settings held by the Engine into its exchange client, or into a message of
// why there is none.
#pragma once

struct Engine;

// Drops Engine::client, checks and loads the key file when a key id and path are set, makes
// the new client, and writes Engine::key_status in every case. No network request.
// The caller holds Engine::mutex.
void reload_api_key(Engine& engine);
