// The events the program sends its pages: one table of names, windows and writers.
#pragma once
#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"

// Each event the pages listen for. The payload of each is the text of its writer, the same
// text the reading command of that name answers (`sessions`: the command is `snapshot`):
//   event       window    writer (record)
//   State       every     wiring: json::write(build_ui_state)
//   Usage       every     companions/usage: write_usage_json (Usage)
//   Sessions    island    bridge/sessions: write_sessions_json, join_sessions_json (Session list)
//   Activities  island    bridge/activities: write_activities_json, write_live_activities_json
//   Asks        island    bridge/ask_list: write_asks_json (AskView list)
//   Windows     island    write_windows_json (ids of the sessions with a terminal window)
//   Stats       island    bridge/stats: write_stats_json (Stats)
//   Reminder    island    companions/breaks: write_reminder_json (optional Reminder)
//   Prs         island    companions/prs: write_prs_json (PrMap)
//   Media       island    companions/media: write_media_json (optional Media)
//   Keys        island    companions/keys: write_keys_json (held and taken answer keys)
//   Hotkey      island    write_hotkey_json (the pressed key's payload)
//   Hover       island    write_hover_json (the pointer over the island)
enum class PageEvent {
  State,
  Usage,
  Sessions,
  Activities,
  Asks,
  Windows,
  Stats,
  Reminder,
  Prs,
  Media,
  Keys,
  Hotkey,
  Hover,
};

inline constexpr std::array kPageEvents{
    PageEvent::State,    PageEvent::Usage, PageEvent::Sessions, PageEvent::Activities,
    PageEvent::Asks,     PageEvent::Windows, PageEvent::Stats,  PageEvent::Reminder,
    PageEvent::Prs,      PageEvent::Media, PageEvent::Keys,     PageEvent::Hotkey,
    PageEvent::Hover,
};

struct PageEventRoute {
  std::string_view name;    // as the page listens for it
  std::string_view window;  // the window label that hears it; "" for every window
};
PageEventRoute page_event_route(PageEvent event);

// Sends the writer's text to the event's window. Never blocks (it posts to the main thread),
// so callers may emit while holding a lock. Error when the event can't be sent.
std::expected<void, std::string> emit_page_event(platform::App* app, PageEvent event,
                                                 std::string payload_json);

// The writers of the events whose record is a plain value.
std::string write_windows_json(const std::vector<std::string>& session_ids);
std::string write_hotkey_json(std::string_view key_payload);
std::string write_hover_json(bool over);
