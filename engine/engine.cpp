#include "engine/engine.h"

#include "engine/worker.h"

UiSnapshot ui_snapshot;
Engine* app_engine = nullptr;

BotStatus status_from_bot(const Bot& bot)
{
    BotStatus st = bot.status;
    static_cast<SeriesInfo&>(st) = bot;
    st.on = bot.on;
    st.live = bot.live;
    st.rules = bot.rules;
    st.use_preset = bot.use_preset;
    st.in_pack = bot.in_pack;
    return st;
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

Engine::~Engine()
{
    // main stops the engine first; this only covers an engine left running.
    stop_engine(*this);
}
