#include "companions/keys.h"

#include "core/state.h"

// The answer-key thread isn't built yet, so hotkey_thread_id stays 0 and there is nobody to
// wake: the thread reads the settings and the asks itself when it starts.
void wake_answer_keys(SharedState&) {}
