// The body of every frame: snapshot refresh, sidebar and main area.
#pragma once
#include "common/clock.h"

enum Tab { tab_bots = 0, tab_rules = 1, tab_history = 2, tab_account = 3, tab_settings = 4 };

// Main thread only.
extern int selected_tab;             // the page shown; values outside 0..4 show Settings
extern SteadyTime ui_snapshot_time;  // steady_now() of the last snapshot refresh; long past at start
extern bool go_to_rules;             // set by the Bots page's "Edit rules": the next frame shows Rules

void draw_frame();
