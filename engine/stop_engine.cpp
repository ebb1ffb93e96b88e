// Stopping the engine: the worker joined, then one save under the lock. The destructor
// repeats it for an engine that was left running.
#include "engine/engine.h"
#include "engine/state_file.h"

Engine::~Engine()
{
    // main stops the engine first; this only covers an engine left running.
    stop_engine(*this);
}

void stop_engine(Engine& engine)
{
    if (!engine.running.exchange(false))
        return;
    if (engine.worker.joinable())
        engine.worker.join();
    std::lock_guard<std::mutex> lock(engine.mutex);
    save_state(engine);
}
