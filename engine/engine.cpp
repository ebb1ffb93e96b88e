#include "engine/engine.h"

#include "engine/worker.h"

UiSnapshot ui_snapshot;
Engine* app_engine = nullptr;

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
