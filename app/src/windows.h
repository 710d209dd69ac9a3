// The island and settings windows, the keyboard loan of set_typing, sounds, full screen.
#pragma once
#include <expected>
#include <string>

#include "platform/platform.h"

struct SharedState;
struct PreviousForeground;

// 2 = done sound, 3 = needs-you sound, anything else silent; as the settings allow.
void play_sound(SharedState& shared, unsigned kind);
void set_typing(platform::App* app, PreviousForeground& before, bool on, bool give_back);
void open_settings_window(platform::App* app);
bool is_fullscreen();
