/*
 * Sleeps in one-minute steps forever and never returns.
 */
#include "ticker.h"

#include <chrono>
#include <thread>

#include "state.h"

void run_ticker(std::shared_ptr<SharedState>) {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}
