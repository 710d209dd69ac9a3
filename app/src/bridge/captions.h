// Tool captions and the text helpers that keep every line the island receives short.
// Lengths count characters (Unicode scalar values), never bytes.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/text.h"  // truncate_chars, take_first_line

struct Caption;

// The last non-empty piece of the path split at "/" and "\", or the whole text when there
// is none ("/" stays "/", "" stays "").
std::string folder_name(std::string_view path);
// Name and detail line (at most 60 characters) of a tool call; tool_input is the payload's
// "tool_input" (any JSON value), or nullptr when it is missing.
Caption describe_tool(std::string_view tool_name, const json::Value* tool_input);
