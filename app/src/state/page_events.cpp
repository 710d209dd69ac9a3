/*
 * Sends each page event along the route its table row names, and writes the JSON payloads of the
 * events whose record is a plain value.
 */
#include "state/page_events.h"

#include "common/json.h"

std::expected<void, std::string> emit_page_event(platform::App* app, PageEvent event,
                                                 std::string payload_json) {
  PageEventRoute route = page_event_route(event);
  return platform::emit(app, route.window, route.name, std::move(payload_json));
}

std::string write_windows_json(const std::vector<std::string>& session_ids) {
  std::string out = "[";
  for (const auto& id : session_ids) {
    // Puts a comma before every id but the first: after the bracket and one quoted id the text is
    // longer than one character, so no ids gives "[]".
    if (out.size() > 1) out += ',';
    json::append_string(out, id);
  }
  return out + "]";
}

std::string write_hotkey_json(std::string_view key_payload) {
  std::string out;
  json::append_string(out, key_payload);
  return out;
}

std::string write_hover_json(bool over) { return over ? "true" : "false"; }
std::string write_seen_json(bool seen) { return seen ? "true" : "false"; }
