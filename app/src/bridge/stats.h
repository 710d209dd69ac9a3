// Transcripts and the day's statistics: the token use of a finished turn, read from what
// Claude Code appended to the session's transcript, and today's totals in stats.json.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "state/records/session.h"

struct SharedState;


// Adds that never wrap: a sum that would pass the largest value stays there.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// ---- Transcripts ---------------------------------------------------------------------
// Token use of transcript lines, summed once per requestId: a later line of the same
// requestId replaces the earlier one's numbers.
struct TokenTally {
  std::unordered_map<std::string, Tokens> by_request;
  Tokens total() const;
};
// Counts one transcript line (without its line feed; a final "\r" is ignored). Lines that
// don't hold a quoted "requestId" key are skipped without parsing; invalid UTF-8 is replaced
// before parsing, so a line whose JSON survives the replacement still counts.
void tally_transcript_line(TokenTally& tally, std::string_view line);
// The tally of a whole text, split at line feeds (a last line without one counts too).
// Exposed for the tests.
Tokens sum_transcript_usage(std::string_view text);

// Lines longer than this are skipped without being held in memory.
inline constexpr std::size_t kMaxTranscriptLine = 16u << 20;

// One turn reads at most this many bytes of its transcript: the last ones.
inline constexpr std::uint64_t kMaxTurnTranscript = 32u << 20;

// Streams the transcript from `offset` to its end (as the file was when opened), line by line, and sums the token use of
// those lines. Only the bytes after `offset` are read, and memory stays bounded by one line.
// When more than kMaxTurnTranscript bytes follow `offset`, only the lines that start within the
// last kMaxTurnTranscript bytes count, and one line on stderr says how much was skipped.
// An offset at or past the end (the file shrank) gives {0, 0}; a file that can't be opened,
// positioned or read gives none. Call it with no lock held.
std::optional<Tokens> sum_transcript_tail(const std::filesystem::path& path, std::uint64_t offset);

// Streams the transcript's lines from `offset` (without their line feeds) into `on_line`,
// holding at most one line in memory. Only the bytes the file held when it was opened are read:
// what another process appends meanwhile is left for the next read (at most the last
// kMaxTurnTranscript bytes of them count); lines longer than kMaxTranscriptLine are skipped. With
// `whole_lines_only` a last line without its line feed (still being written) is left for
// later. Gives the offset just past what was handled (`offset` itself when the file is not
// longer), or none when the file can't be opened, positioned or read, or isn't a regular file.
// Exposed for the tests.
std::optional<std::uint64_t> stream_transcript_lines(
    const std::filesystem::path& path, std::uint64_t offset, bool whole_lines_only,
    const std::function<void(std::string_view)>& on_line);

// What one transcript line says about an interruption: true for the line Claude Code appends
// when the user interrupts the turn (a user message whose text starts with "[Request
// interrupted by user"), false for any other user or assistant message, none for the other
// kinds of lines.
// Exposed for the tests.
std::optional<bool> read_interruption(std::string_view line);
struct TranscriptScan {
  std::uint64_t end = 0;     // just past the last whole line read
  bool interrupted = false;  // the last message line read is an interruption
};
// The whole lines after `offset`; none when the file can't be read. Call it with no lock held.
std::optional<TranscriptScan> scan_for_interruption(const std::filesystem::path& path,
                                                    std::uint64_t offset);

// ---- Day statistics ------------------------------------------------------------------
// stats.json beside config.json.
// Exposed for the tests.
std::filesystem::path make_stats_path(const std::filesystem::path& config_path);
// {"date","turns","ms","input","output"}, compact, no final line feed.
std::string write_stats_json(const Stats& stats);
// The totals of a stats.json text: an object (each key optional) or an array of the five
// values in order; anything invalid gives none.
// Exposed for the tests.
std::optional<Stats> parse_stats_json(std::string_view text);
// Reads stats.json once at start; a missing, unreadable or invalid file gives empty totals.
Stats load_stats(const std::filesystem::path& config_path);

// The local date of a point in time (ms since the epoch), as "YYYY-MM-DD".
// Exposed for the tests.
std::string local_date(std::uint64_t time_ms);
// Adds a finished turn (the session's lastTurnMs and tokens) to the totals of `today`,
// starting the day afresh when the stored date differs. Pure; record_turn uses it.
void add_turn(Stats& stats, const std::string& today, const Session& session);
// Adds the finished turn to today's totals under the stats lock, writes stats.json (a
// failed write is ignored) and emits `stats`. Call it with no lock held.
void record_turn(SharedState& shared, const Session& session);
// Exposed for the tests.
void record_turn_at(SharedState& shared, const Session& session, std::uint64_t now);
