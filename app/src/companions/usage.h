// Usage meter: the account's plan and its usage limits.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "state/records/usage.h"

struct SharedState;

std::string write_usage_json(const Usage& usage);
// Exposed for the tests.
std::string write_usage_limit_json(const std::optional<UsageLimit>& limit);

// Where the usage is asked for: the API host Claude Code itself uses. Tests point it at a
// local server.
struct UsageEndpoint {
  std::string url = "https://api.anthropic.com/api/oauth/usage";
  long timeout_ms = 10'000;
};

// What reading one of Claude Code's files gave: a value, nothing (the value is cleared), or
// keep (a file that couldn't be read this time: the previous value stays).
template <class T>
struct FileRead {
  enum class Kind { Value, None, Keep };
  Kind kind = Kind::None;
  T value{};
  static FileRead of(T v) { return {Kind::Value, std::move(v)}; }
  static FileRead none() { return {Kind::None, {}}; }
  static FileRead keep() { return {Kind::Keep, {}}; }
};

// Claude Code's files are read only up to these sizes; a longer one is kept as unreadable
// (the previous value stays) and stderr says why. Its account file holds a few megabytes of
// project history at most, its credentials file under a kilobyte.
inline constexpr std::size_t kMaxAccountFileBytes = 64u << 20;
inline constexpr std::size_t kMaxCredentialsFileBytes = 1u << 20;

// The plan's display name from Claude Code's account file.
// Exposed for the tests.
FileRead<std::string> read_plan();
// The OAuth access token from Claude Code's credentials file, when it hasn't expired by
// `clock` (epoch milliseconds). The token lives only as long as one refresh.
// Exposed for the tests.
FileRead<std::string> read_access_token(const std::function<std::uint64_t()>& clock);
// The body of a 200 reply of the usage endpoint (UTF-8, invalid bytes replaced), or the
// failure's text.
std::expected<std::string, std::string> fetch_usage(const std::string& token,
                                                    const UsageEndpoint& endpoint = {});
// One window of the reply: a limit, or none (JSON null); no answer when the shape is unknown.
// Exposed for the tests.
std::optional<std::optional<UsageLimit>> parse_usage_limit(const json::Value& value);

// One pass: plan, limits, change test, store, the "usage" event to every window.
void refresh_usage(SharedState& shared, const UsageEndpoint& endpoint = {});
// The usage thread: a refresh now and then every 300 s, for ever.
void run_usage_loop(std::shared_ptr<SharedState> shared);
// One refresh of the usage record on a thread of its own (started after every write of
// check_usage): fetches the limits, or clears them with check_usage off.
void run_usage_refresh(std::shared_ptr<SharedState> shared);
