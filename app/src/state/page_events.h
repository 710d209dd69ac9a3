// The events the program sends its pages: one table of names, windows and writers.
#pragma once
#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"

// Each event the pages listen for. The payload of each is the text of its writer, the same
// text the reading command of that name answers (`sessions`: the command is `snapshot`);
// kPageEventRows names each event's writer.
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
  Seen,
  // Not an event: the number of them. New events go above it.
  Count,
};

struct PageEventRoute {
  std::string_view name;    // as the page listens for it
  std::string_view window;  // the window label that hears it; "" for every window
};
struct PageEventRow {
  PageEvent event;
  PageEventRoute route;
};

// One row an event, in the enum's order (checked below: a missing row doesn't compile).
inline constexpr std::array kPageEventRows{
    // wiring: json::write(build_ui_state)
    PageEventRow{PageEvent::State, {"state", ""}},
    // companions/usage: write_usage_json (Usage)
    PageEventRow{PageEvent::Usage, {"usage", ""}},
    // bridge/sessions: write_sessions_json, join_sessions_json (Session list)
    PageEventRow{PageEvent::Sessions, {"sessions", "island"}},
    // bridge/activities: write_activities_json, write_live_activities_json
    PageEventRow{PageEvent::Activities, {"activities", "island"}},
    // bridge/ask_list: write_asks_json (AskView list)
    PageEventRow{PageEvent::Asks, {"asks", "island"}},
    // write_windows_json (ids of the sessions with a terminal window)
    PageEventRow{PageEvent::Windows, {"windows", "island"}},
    // bridge/stats: write_stats_json (Stats)
    PageEventRow{PageEvent::Stats, {"stats", "island"}},
    // companions/breaks: write_reminder_json (optional Reminder)
    PageEventRow{PageEvent::Reminder, {"reminder", "island"}},
    // companions/prs: write_prs_json (PrMap)
    PageEventRow{PageEvent::Prs, {"prs", "island"}},
    // companions/media: write_media_json (optional Media)
    PageEventRow{PageEvent::Media, {"media", "island"}},
    // companions/keys: write_keys_json (held and taken answer keys)
    PageEventRow{PageEvent::Keys, {"keys", "island"}},
    // write_hotkey_json (the pressed key's payload)
    PageEventRow{PageEvent::Hotkey, {"hotkey", "island"}},
    // write_hover_json (the pointer over the island)
    PageEventRow{PageEvent::Hover, {"hover", "island"}},
    // write_seen_json (false while the screen is blanked or locked)
    PageEventRow{PageEvent::Seen, {"seen", "island"}},
};

// True when `rows` (of anything with an `event`) holds one row for each event, each at its
// event's index.
template <typename Row, std::size_t N>
consteval bool one_row_each_event(const std::array<Row, N>& rows) {
  if (N != static_cast<std::size_t>(PageEvent::Count)) return false;
  for (std::size_t i = 0; i < N; ++i)
    if (static_cast<std::size_t>(rows[i].event) != i) return false;
  return true;
}
static_assert(one_row_each_event(kPageEventRows),
              "kPageEventRows needs one row for each PageEvent, in the enum's order");

// Every event, in the enum's order.
inline constexpr auto kPageEvents = [] {
  std::array<PageEvent, kPageEventRows.size()> events{};
  for (std::size_t i = 0; i < events.size(); ++i) events[i] = kPageEventRows[i].event;
  return events;
}();

constexpr PageEventRoute page_event_route(PageEvent event) {
  return kPageEventRows[static_cast<std::size_t>(event)].route;
}

// Sends the writer's text to the event's window. Never blocks (it posts to the main thread),
// so callers may emit while holding a lock. Error when the event can't be sent.
std::expected<void, std::string> emit_page_event(platform::App* app, PageEvent event,
                                                 std::string payload_json);

// The writers of the events whose record is a plain value.
std::string write_windows_json(const std::vector<std::string>& session_ids);
std::string write_hotkey_json(std::string_view key_payload);
std::string write_hover_json(bool over);
std::string write_seen_json(bool seen);
