// The session ticker: purges quiet sessions and old runs, ends do-not-disturb.
#pragma once
#include <memory>

struct SharedState;

[[noreturn]] void run_ticker(std::shared_ptr<SharedState> shared);
