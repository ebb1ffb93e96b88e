/*
 * Keeps the window's snapshot and the engine pointer, plus helpers that build a bot's status, find
 * a bot by name and move the real-cash estimate. The constructor makes one bot per catalogue row,
 * with starter rules chosen by its hourly flag.
 */
#include "engine/engine.h"

UiSnapshot ui_snapshot;
Engine* app_engine = nullptr;

BotStatus status_from_bot(const Bot& bot)
{
    BotStatus st = bot.status;
    // Overwrites only the SeriesInfo part of the copy, so the bot's identity wins while the fields
    // the tick published stay.
    static_cast<SeriesInfo&>(st) = bot;
    st.on = bot.on;
    st.live = bot.live;
    st.rules = bot.rules;
    st.use_preset = bot.use_preset;
    st.in_pack = bot.in_pack;
    return st;
}

bool dev_rules_active(const Bot& bot)
{
    return bot.use_preset && bot.in_pack;
}

Bot* engine_bot(Engine& engine, const std::string& name)
{
    for (Bot& b : engine.bots)
        if (b.name == name)
            return &b;
    return nullptr;
}

void add_real_cash(Engine& engine, double delta)
{
    if (engine.real_cash >= 0)
        engine.real_cash += delta;
}

Engine::Engine()
{
    for (const SeriesInfo& row : series_catalogue()) {
        Bot b;
        static_cast<SeriesInfo&>(b) = row;
        b.rules = starter_rules(row.hourly);
        bots.push_back(b);
    }
}
