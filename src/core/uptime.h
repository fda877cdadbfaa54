#pragma once
// The process uptime counter: reads 1 until two seconds after the start, then k at k whole
// seconds. One writer task advances it; any task may read it (both sides atomic).
#include <cstdint>
#include <functional>

namespace bp {

uint32_t GetUptimeSeconds();

// Starts the one background task that advances the counter every second (the first tick is not
// counted). Idempotent; the entry calls it before anything else.
void StartUptimeCounter();

// The counter task's loop: `wait_tick` blocks until the next tick and returns false to end the
// loop (tests drive it; the real task never ends).
void RunUptimeCounter(const std::function<bool()>& wait_tick);

}  // namespace bp
