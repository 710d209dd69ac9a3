// Tool captions and the text helpers that cut texts for the island.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "json.h"

struct Caption;

// At most `limit` characters; a longer text ends in "…" and has exactly `limit` characters.
std::string truncate_chars(std::string_view text, std::size_t limit);
// The first non-blank line, trimmed.
std::string take_first_line(std::string_view text);
// The last non-empty piece of the path split at "/" and "\", or the whole text.
std::string folder_name(std::string_view path);
// Name and detail line of a tool call (tool_input may be any JSON value, or null when absent).
Caption describe_tool(std::string_view tool_name, const json::Value* tool_input);
