// The sounds of the bridge: a finished turn or command, a session that needs you.
#pragma once
#include "state/records/session.h"

struct SharedState;

// Plays the sound of `kind` as the settings allow (the done sound not while quiet_until is
// ahead); Sound::None plays nothing.
void play_sound(SharedState& shared, Sound kind);
