// Claude Code's settings.json: the program's hook entries.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>

struct SharedState;

// $CLAUDE_CONFIG_DIR/settings.json when set and not empty, else $HOME/.claude/settings.json;
// none when no folder can be named.
std::optional<std::filesystem::path> find_claude_settings();
// At start: reports connected, or rewrites stale entries; sets `connected` or `problem`.
void check_hooks(SharedState& shared);
