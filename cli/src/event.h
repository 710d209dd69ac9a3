// Event mode: every Claude Code hook event but the permission request. Posts the event on
// standard input to the desktop program's POST /hook, to a listener of this user only.
#pragma once
#include <string>
#include <vector>

// `args` is "--event", the port, "--settings-dir" and the settings folder (absolute), whose
// config.json gives the token. Prints nothing and gives up silently (no settings, an input past
// the server's 32 MiB limit, nobody of this user's listening); takes about 2 s at most in all,
// unless a large body is still moving (then until a second passes without a byte).
void event_mode(const std::vector<std::string>& args);
