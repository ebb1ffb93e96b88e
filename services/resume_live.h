// Carrying the bots across a self-update's restart: which were on, which followed Dev rules
// and which were on real money, written to data/resume_live.json before the swap and applied
// by the next start.
#pragma once
#include "common/clock.h"

#include <string>

struct Engine;

// The compact text of data/resume_live.json, stamped with now. Takes Engine::mutex itself.
std::string resume_live_json(Engine& engine, double now = now_seconds());

// Applies a resume file's text younger than 600 s. A malformed part ends it silently; what was
// applied before stays. Puts the listed bots back on real money through set_real_money, so
// call it without the engine lock.
void apply_resume_live(Engine& engine, const std::string& text, double now = now_seconds());

// Every start: reads data/resume_live.json, deletes it and applies what it held.
void apply_resume_file(Engine& engine);
