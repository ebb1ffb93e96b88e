// The results posts to the maker's server. Bodies come ready-made (results_sharing.h, the
// engine worker's deletion request); these only carry them.
#pragma once
#include <cstddef>
#include <string>

// The posts' replies are read and dropped; a server that sends more than this fails the post.
constexpr size_t maker_post_reply_limit = 1024 * 1024;

// POST server_base_url() + "/v1/stats" with the JSON body, 20 s for the whole transfer.
// True only when the transfer completed with status 200 (a redirect is not followed).
// Engine worker only, with no lock held.
bool post_stats(const std::string& body);

// POST server_base_url() + "/v1/live_fill" with the JSON body, 8 s for the whole transfer;
// the outcome is not looked at.
void post_live_fill(const std::string& body);

// post_live_fill on a detached job of its own (common/detached.h) that owns a copy of the
// body; returns at once. main waits for the job before the engine goes, which the 8 s
// time-out keeps short.
void post_live_fill_detached(const std::string& body);
