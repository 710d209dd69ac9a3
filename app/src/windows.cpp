/*
 * Sound, typing and settings calls do nothing here; full screen always reads as off.
 */
#include "windows.h"

#include "state.h"

void play_sound(SharedState&, unsigned) {}
void set_typing(platform::App*, PreviousForeground&, bool, bool) {}
void open_settings_window(platform::App*) {}
bool is_fullscreen() { return false; }
