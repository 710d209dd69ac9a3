// Answer keys: the global Ctrl+Alt keys that answer the first ask.
#pragma once

struct SharedState;

// Asks the answer-key thread to register its keys again (after a change of the asks or of
// the privacy and answer_keys settings). Returns at once; does nothing before that thread
// has started.
void wake_answer_keys(SharedState& shared);
