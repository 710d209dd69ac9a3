// Tool captions and the text helpers that keep every line the island receives short.
// Lengths count characters (Unicode scalar values), never bytes.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.h"

struct Caption;

// At most `limit` characters (limit >= 1): the text itself when it fits, else its first
// limit - 1 characters and "…", exactly `limit` characters. Never cuts inside a character.
std::string truncate_chars(std::string_view text, std::size_t limit);
// The first line that isn't blank, trimmed of white space at both ends (Unicode white
// space; a carriage return before the line feed goes with it), cut to `limit` characters;
// empty when every line is blank.
std::string take_first_line(std::string_view text, std::size_t limit);
// The last non-empty piece of the path split at "/" and "\", or the whole text when there
// is none ("/" stays "/", "" stays "").
std::string folder_name(std::string_view path);
// Name and detail line (at most 60 characters) of a tool call; tool_input is the payload's
// "tool_input" (any JSON value), or nullptr when it is missing.
Caption describe_tool(std::string_view tool_name, const json::Value* tool_input);
