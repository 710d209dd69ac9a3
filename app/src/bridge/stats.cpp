/*
 * Counts token use in JSON-lines transcripts and spots user interruptions, both read from a byte
 * offset onward, and keeps daily totals of turns, time and tokens. stream_transcript_lines is the
 * shared reader: it bounds how much of a file and of one line is read and returns the offset to
 * resume from. sum_transcript_tail and scan_for_interruption feed its lines to
 * tally_transcript_line and read_interruption. record_turn folds a finished turn into shared.stats
 * under its lock, then writes the totals to stats.json beside the config file and sends the same
 * text as a page event.
 */
#include "bridge/stats.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/files.h"
#include "common/json.h"
#include "state/state.h"
#include "common/text.h"
#include "state/page_events.h"

namespace {

// Any byte at or above 0x80 returns true; a pure ASCII line returns false and is parsed without
// the replace_invalid_utf8 copy.
bool has_invalid_byte(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// A missing field, or any value that is not an unsigned integer, counts as 0.
std::uint64_t count_of(const json::Value& usage, std::string_view key) {
  const json::Value* v = json::field(usage, key);
  return v && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
}

}  // namespace

// Clamps at the maximum instead of wrapping: max - 1 plus 5 gives max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

Tokens TokenTally::total() const {
  Tokens sum;
  for (const auto& [id, t] : by_request) {
    sum.input = saturating_add(sum.input, t.input);
    sum.output = saturating_add(sum.output, t.output);
  }
  return sum;
}

// Lines without the requestId text are skipped before any parsing. Input counts fresh,
// cache-creation and cache-read tokens together: 10, 200 and 3000 give an input of 3210.
void tally_transcript_line(TokenTally& tally, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find("\"requestId\"") == std::string_view::npos) return;
  auto parsed = has_invalid_byte(line) ? json::read(replace_invalid_utf8(line)) : json::read(line);
  if (!parsed || !parsed->is_object()) return;
  const std::string* request = json::text_field(*parsed, "requestId");
  const json::Value* message = json::field(*parsed, "message");
  if (!request || !message || !message->is_object()) return;
  const json::Value* usage = json::field(*message, "usage");
  if (!usage) return;
  Tokens t;
  // A usage that is not an object still records the request, with zero tokens.
  if (usage->is_object()) {
    t.input = saturating_add(
        saturating_add(count_of(*usage, "input_tokens"), count_of(*usage, "cache_creation_input_tokens")),
        count_of(*usage, "cache_read_input_tokens"));
    t.output = count_of(*usage, "output_tokens");
  }
  // Assignment, not addition: a request logged on several lines counts once, with the usage of its
  // last line.
  tally.by_request[*request] = t;
}

// A final line with no line feed is still tallied; the '\r' of CRLF lines is stripped inside
// tally_transcript_line.
Tokens sum_transcript_usage(std::string_view text) {
  TokenTally tally;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    tally_transcript_line(tally, text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return tally.total();
}

// Calls on_line for each non-empty line from offset on and returns the offset to resume from.
// Returns nullopt when the file can't be opened, sought or read. An offset at or past the end
// returns that offset and reads nothing.
std::optional<std::uint64_t> stream_transcript_lines(
    const std::filesystem::path& path, std::uint64_t offset, bool whole_lines_only,
    const std::function<void(std::string_view)>& on_line) {
  // A path naming a FIFO must not hang the hook server; only regular files are read.
  auto file = open_file_reader(path);
  if (!file) return std::nullopt;
  if (offset >= file->size) return offset;
  // A turn that wrote more than the bound (or a transcript made huge by someone else) is read
  // from a line start within its last kMaxTurnTranscript bytes, so one Stop can't hold up the
  // hook server for long.
  const std::uint64_t size = file->size;
  bool partial_first_line = false;
  // From offset 0 with size kMaxTurnTranscript + 100: from is 100 and reading starts at byte 99.
  // If byte 99 is a line feed, the skip ends there and the line from byte 100 is kept; otherwise
  // the line holding byte 100 is dropped. from is at least 1 here, so from - 1 can't wrap.
  if (size - offset > kMaxTurnTranscript) {
    std::uint64_t from = size - kMaxTurnTranscript;
    std::fprintf(stderr,
                 "quellstow: %s: the turn added %llu bytes to the transcript; its token use is "
                 "counted from the lines in the last %llu bytes only\n",
                 path.c_str(), static_cast<unsigned long long>(size - offset),
                 static_cast<unsigned long long>(kMaxTurnTranscript));
    offset = from - 1;  // from the byte before, to learn whether a line starts at `from`
    partial_first_line = true;
  }
  if (!seek_file(*file, offset)) return std::nullopt;

  std::uint64_t pos = offset;    // bytes read so far, as a file offset
  std::uint64_t end = offset;    // just past the last line feed
  std::string line;        // the line being gathered
  // The current line passed kMaxTranscriptLine, or began before the bytes read: drop it to
  // its end.
  bool skipping = partial_first_line;
  // Only the bytes that were there at open: a file another process keeps extending would
  // otherwise be read for as long as it grows.
  std::uint64_t left = size - offset;
  std::array<char, 64 * 1024> buf;
  while (left > 0) {
    auto n = read_file_some(*file, std::span<char>(buf.data(), std::min<std::uint64_t>(buf.size(), left)));
    if (!n) return std::nullopt;
    // A zero-byte read ends the loop early, as when the file shrank after it was sized.
    if (*n == 0) break;
    left -= *n;
    std::string_view chunk(buf.data(), *n);
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!skipping) {
        // The gathered part and the new piece together pass the limit: the line is dropped and its
        // buffer released; skipping lasts to the next line feed.
        if (line.size() + piece.size() > kMaxTranscriptLine) {
          skipping = true;
          line.clear();
          line.shrink_to_fit();
        } else if (nl != std::string_view::npos && line.empty()) {
          on_line(piece);  // a whole line in the buffer: no copy
        } else {
          line.append(piece);
        }
      }
      // No line feed left in the chunk: the piece stays in line and the next read continues it.
      if (nl == std::string_view::npos) {
        pos += chunk.size();
        break;
      }
      // A line feed ends the line; empty lines are never passed on. end only moves at line feeds.
      if (!skipping && !line.empty()) on_line(line);
      line.clear();
      skipping = false;
      pos += nl + 1;
      end = pos;
      chunk.remove_prefix(nl + 1);
    }
  }
  // Text after the last line feed is left unread here, so a later call from the returned offset
  // reads it once it is complete.
  if (whole_lines_only) return end;
  if (!skipping && !line.empty()) on_line(line);
  return pos;
}

// Tokens of every line from offset on, including a final line without a line feed.
std::optional<Tokens> sum_transcript_tail(const std::filesystem::path& path, std::uint64_t offset) {
  TokenTally tally;
  auto read = stream_transcript_lines(path, offset, false,
                                      [&](std::string_view line) { tally_transcript_line(tally, line); });
  if (!read) return std::nullopt;
  return tally.total();
}

// Returns false for an assistant line or a user line without the marker, true when the marker
// begins a user line's string content or any text block, and nullopt for other lines. The type
// checks match the compact form with no spaces, and lines without the marker are never parsed.
std::optional<bool> read_interruption(std::string_view line) {
  if (line.find("\"type\":\"assistant\"") != std::string_view::npos) return false;
  if (line.find("\"type\":\"user\"") == std::string_view::npos) return std::nullopt;
  if (line.find("[Request interrupted by user") == std::string_view::npos) return false;
  auto parsed = has_invalid_byte(line) ? json::read(replace_invalid_utf8(line)) : json::read(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const std::string* type = json::text_field(*parsed, "type");
  if (!type || *type != "user") return std::nullopt;
  const json::Value* message = json::field(*parsed, "message");
  const json::Value* content = message && message->is_object() ? json::field(*message, "content") : nullptr;
  auto is_marker = [](std::string_view text) { return text.starts_with("[Request interrupted by user"); };
  if (content && content->is_string()) return is_marker(content->get_ref<const std::string&>());
  if (content && content->is_array())
    for (const auto& block : *content)
      if (const std::string* text = block.is_object() ? json::text_field(block, "text") : nullptr)
        if (is_marker(*text)) return true;
  return false;
}

// The last line that gives a verdict wins, so an interruption followed by an assistant line reads
// as not interrupted. The returned offset stops at the last line feed.
std::optional<TranscriptScan> scan_for_interruption(const std::filesystem::path& path,
                                                    std::uint64_t offset) {
  bool interrupted = false;
  auto end = stream_transcript_lines(path, offset, true, [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto said = read_interruption(line)) interrupted = *said;
  });
  if (!end) return std::nullopt;
  return TranscriptScan{*end, interrupted};
}

std::filesystem::path make_stats_path(const std::filesystem::path& config_path) {
  return config_path.parent_path() / "stats.json";
}

std::string write_stats_json(const Stats& stats) {
  json::Value v = json::Value::object();
  v["date"] = stats.date;
  v["turns"] = stats.turns;
  v["ms"] = stats.ms;
  v["input"] = stats.input;
  v["output"] = stats.output;
  return json::write(v);
}

std::optional<Stats> parse_stats_json(std::string_view text) {
  // Duplicate keys make the whole file invalid, as does nesting deeper than 128.
  auto parsed = json::read(text, json::ReadRules{.max_depth = 128, .reject_duplicates = true});
  if (!parsed) return std::nullopt;
  Stats stats;
  std::uint64_t* counts[] = {&stats.turns, &stats.ms, &stats.input, &stats.output};
  static constexpr const char* kCountKeys[] = {"turns", "ms", "input", "output"};
  auto take_date = [&](const json::Value& v) {
    if (!v.is_string()) return false;
    stats.date = v.get<std::string>();
    return true;
  };
  auto take_count = [&](const json::Value& v, std::size_t k) {
    if (!v.is_number_unsigned()) return false;
    *counts[k] = v.get<std::uint64_t>();
    return true;
  };
  // Object form: missing keys keep their defaults and other keys are ignored, but a present key of
  // the wrong type rejects the file.
  if (parsed->is_object()) {
    if (const json::Value* d = json::field(*parsed, "date"); d && !take_date(*d)) return std::nullopt;
    for (std::size_t k = 0; k < 4; ++k)
      if (const json::Value* c = json::field(*parsed, kCountKeys[k]); c && !take_count(*c, k))
        return std::nullopt;
    return stats;
  }
  // Array form is date, turns, ms, input, output in that order; a shorter array fills the leading
  // fields, so three entries set date, turns and ms.
  if (parsed->is_array()) {
    if (parsed->size() > 5) return std::nullopt;
    if (parsed->size() > 0 && !take_date((*parsed)[0])) return std::nullopt;
    // Entry k + 1 fills counts[k], since entry 0 is the date.
    for (std::size_t k = 0; k + 1 < parsed->size(); ++k)
      if (!take_count((*parsed)[k + 1], k)) return std::nullopt;
    return stats;
  }
  return std::nullopt;
}

// Removes stale temporaries next to stats.json first. A file that can't be read or doesn't parse
// gives empty Stats.
Stats load_stats(const std::filesystem::path& config_path) {
  remove_stale_temporaries(make_stats_path(config_path));
  // More than 1 MiB is far beyond any totals file: not ours.
  auto text = read_file_bytes(make_stats_path(config_path), 1u << 20);
  if (!text) return {};
  return parse_stats_json(*text).value_or(Stats{});
}

// Local calendar date, zero-padded to four, two and two digits; an empty string when the
// conversion fails.
std::string local_date(std::uint64_t time_ms) {
  auto day = local_calendar_time(time_ms);
  if (!day) return {};
  return fmt::format("{:04}-{:02}-{:02}", day->year, day->month, day->day);
}

void add_turn(Stats& stats, const std::string& today, const Session& session) {
  std::uint64_t ms = session.lastTurnMs.value_or(0);
  // A different day starts fresh totals from this turn alone; a missing lastTurnMs counts as 0 ms,
  // and tokens are added only when the session has them.
  if (stats.date != today) {
    stats = Stats{today, 1, ms, 0, 0};
  } else {
    stats.turns = saturating_add(stats.turns, 1);
    stats.ms = saturating_add(stats.ms, ms);
  }
  if (session.tokens) {
    stats.input = saturating_add(stats.input, session.tokens->input);
    stats.output = saturating_add(stats.output, session.tokens->output);
  }
}

// The totals are copied under the lock and serialized once; that one text goes both to the file
// and to the page event. With no config path only the event is sent, and failures of either are
// ignored.
void record_turn_at(SharedState& shared, const Session& session, std::uint64_t now) {
  std::string today = local_date(now);
  Stats copy;
  {
    std::lock_guard guard(shared.stats.lock);
    add_turn(shared.stats.value, today, session);
    copy = shared.stats.value;
  }
  // The file is written after the lock is released; writes come only from the hook server
  // thread, one turn after another, so the file always ends with the latest totals.
  std::string text = write_stats_json(copy);
  if (!shared.config_path.empty()) (void)write_file_atomic(make_stats_path(shared.config_path), text);
  (void)emit_page_event(shared.app, PageEvent::Stats, std::move(text));
}

void record_turn(SharedState& shared, const Session& session) {
  record_turn_at(shared, session, now_ms());
}
