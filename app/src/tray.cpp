/*
 * Both calls take their arguments and do nothing.
 */
#include "tray.h"

#include "state.h"

void set_connected(SharedState&, bool) {}
void refresh_tray_menu(SharedState&) {}
