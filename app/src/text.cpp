#include "text.h"

#include "sessions.h"

std::string truncate_chars(std::string_view text, std::size_t) { return std::string(text); }
std::string take_first_line(std::string_view text) { return std::string(text); }
std::string folder_name(std::string_view path) { return std::string(path); }
Caption describe_tool(std::string_view tool_name, const json::Value*) {
  return Caption{std::string(tool_name), ""};
}
