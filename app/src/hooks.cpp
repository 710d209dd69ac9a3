/*
 * Names no settings file, so callers see none, and the hook check does nothing.
 */
#include "hooks.h"

#include "state.h"

std::optional<std::filesystem::path> find_claude_settings() { return std::nullopt; }
void check_hooks(SharedState&) {}
