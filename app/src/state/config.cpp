#include "state/config.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/files.h"
#include "common/folders.h"
#include "common/hex.h"
#include "common/random.h"
#include "state/state.h"

std::expected<std::filesystem::path, std::string> app_config_dir() {
  auto base = user_config_home();
  if (!base) return std::unexpected("Couldn't find the settings folder");
  return *base / "com.quellstow.app";
}

namespace {

std::unexpected<std::string> invalid_type(const json::Value& v, std::string_view wanted) {
  return std::unexpected(json::invalid_type(v, wanted));
}

std::expected<std::uint64_t, std::string> read_uint(const json::Value& v, std::uint64_t max,
                                                     std::string_view wanted) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, wanted));
    return n;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max)
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, wanted));
    return static_cast<std::uint64_t>(n);
  }
  return invalid_type(v, wanted);
}

// An enumeration: one of its two texts, or an object {"<text>": null}. Gives 0 or 1.
std::expected<int, std::string> read_variant(const json::Value& v, const char* first,
                                             const char* second) {
  auto pick = [&](const std::string& s) -> std::expected<int, std::string> {
    if (s == first) return 0;
    if (s == second) return 1;
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected `{}` or `{}`", s, first, second));
  };
  if (v.is_string()) return pick(v.get_ref<const std::string&>());
  if (v.is_object()) {
    if (v.size() != 1) return std::unexpected("invalid value: map, expected map with a single key");
    auto it = v.begin();
    auto which = pick(it.key());
    if (!which) return which;
    if (!it.value().is_null()) return invalid_type(it.value(), "unit");
    return which;
  }
  return invalid_type(v, "string or map");
}

// Puts a value read into its field, or passes the error on.
template <class T, class N>
std::expected<void, std::string> store(const std::expected<N, std::string>& got, T& out) {
  if (!got) return std::unexpected(got.error());
  out = static_cast<T>(*got);
  return {};
}

// How a value of each field type is read from and written to config.json.
template <class T>
struct Field;

template <>
struct Field<std::string> {
  static std::expected<void, std::string> read_value(const json::Value& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get_ref<const std::string&>();
    return {};
  }
  static json::Value write_value(const std::string& value) { return value; }
};

template <>
struct Field<bool> {
  static std::expected<void, std::string> read_value(const json::Value& v, bool& out) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    out = v.get<bool>();
    return {};
  }
  static json::Value write_value(bool value) { return value; }
};

// Unsigned numbers, named in the error texts as "u16", "u32" and "u64".
template <class T, std::uint64_t Max, const char* Name>
struct UnsignedField {
  static std::expected<void, std::string> read_value(const json::Value& v, T& out) {
    return store(read_uint(v, Max, Name), out);
  }
  static json::Value write_value(T value) { return value; }
};
constexpr char kU16[] = "u16";
constexpr char kU32[] = "u32";
constexpr char kU64[] = "u64";
template <>
struct Field<std::uint16_t> : UnsignedField<std::uint16_t, 0xFFFF, kU16> {};
template <>
struct Field<std::uint32_t> : UnsignedField<std::uint32_t, 0xFFFFFFFFu, kU32> {};
template <>
struct Field<std::uint64_t> : UnsignedField<std::uint64_t, UINT64_MAX, kU64> {};

// Two-valued enumerations, by their texts in the order of the enumerators.
template <class E, const char* First, const char* Second>
struct VariantField {
  static std::expected<void, std::string> read_value(const json::Value& v, E& out) {
    return store(read_variant(v, First, Second), out);
  }
  static json::Value write_value(E value) { return static_cast<int>(value) == 0 ? First : Second; }
};
constexpr char kPrimary[] = "primary";
constexpr char kCursor[] = "cursor";
constexpr char kNotch[] = "notch";
constexpr char kIsland[] = "island";
template <>
struct Field<MonitorChoice> : VariantField<MonitorChoice, kPrimary, kCursor> {};
template <>
struct Field<IslandStyle> : VariantField<IslandStyle, kNotch, kIsland> {};
static_assert(static_cast<int>(MonitorChoice::Primary) == 0 &&
              static_cast<int>(MonitorChoice::Cursor) == 1 &&
              static_cast<int>(IslandStyle::Notch) == 0 && static_cast<int>(IslandStyle::Island) == 1);

// One key of config.json: its name, what the page may do with it, what a change of it sets off,
// and the field of the record that holds it (whose member initializer in records/config.h is the
// key's default), read and written by the field's type.
struct Key {
  const char* name;
  PageAccess page;
  SettingAction action;
  std::expected<void, std::string> (*read)(Config&, const json::Value&);
  json::Value (*write)(const Config&);
};

template <auto Member>
constexpr Key key(const char* name, PageAccess page, SettingAction action) {
  using T = std::remove_cvref_t<decltype(std::declval<Config&>().*Member)>;
  return {name, page, action,
          [](Config& c, const json::Value& v) { return Field<T>::read_value(v, c.*Member); },
          [](const Config& c) { return Field<T>::write_value(c.*Member); }};
}

// The binding to the hook clients stays out of the page's sight; the settings are the page's.
constexpr PageAccess kHidden{.sees = false, .writes = false};
constexpr PageAccess kSetting{.sees = true, .writes = true};
using enum SettingAction;

// The keys of config.json, in the order of the file (and of an array form of the record).
constexpr std::array kKeys{
    key<&Config::token>("token", kHidden, None),
    key<&Config::port>("port", kHidden, None),
    key<&Config::hide_when_idle>("hide_when_idle", kSetting, None),
    key<&Config::hide_in_fullscreen>("hide_in_fullscreen", kSetting, IslandWatchdog),
    key<&Config::auto_update>("auto_update", kSetting, None),
    key<&Config::start_with_windows>("start_with_windows", kSetting, Autostart),
    key<&Config::monitor>("monitor", kSetting, IslandWatchdog),
    key<&Config::style>("style", kSetting, None),
    key<&Config::exclude_from_capture>("exclude_from_capture", kSetting, CaptureExclusion),
    key<&Config::privacy>("privacy", kSetting, AnswerKeys),
    key<&Config::sound_done>("sound_done", kSetting, None),
    key<&Config::sound_needs>("sound_needs", kSetting, None),
    key<&Config::check_usage>("check_usage", kSetting, UsageRefresh),
    key<&Config::show_media>("show_media", kSetting, Media),
    key<&Config::break_minutes>("break_minutes", kSetting, BreakClock),
    key<&Config::long_tool_minutes>("long_tool_minutes", kSetting, None),
    key<&Config::quiet_until>("quiet_until", kSetting, DoNotDisturb),
    key<&Config::answer_keys>("answer_keys", kSetting, AnswerKeys),
    key<&Config::ping_url>("ping_url", kSetting, PingAddress),
    key<&Config::ping_after_minutes>("ping_after_minutes", kSetting, Pings),
    key<&Config::show_prs>("show_prs", kSetting, PullRequests),
};
static_assert(std::ranges::none_of(kKeys, [](const Key& k) { return k.page.writes && !k.page.sees; }),
              "the page changes only keys it sees");

constexpr auto kSettingKeys = [] {
  std::array<SettingKey, kKeys.size()> out{};
  for (std::size_t i = 0; i < kKeys.size(); ++i)
    out[i] = {kKeys[i].name, kKeys[i].page, kKeys[i].action};
  return out;
}();

// Keeps an unusable config.json as config.json.bad (replacing an older file of that name) so
// that the defaults saved next don't destroy the user's settings. When that name can't take it
// (a folder in either place), the first free name config.json.bad.2 ... .bad.9 does. Says on
// stderr what happened, the failure included.
bool move_aside(const std::filesystem::path& path, const std::string* bytes) {
  auto bad = path;
  bad += ".bad";
  if (std::rename(path.c_str(), bad.c_str()) == 0) {
    std::fprintf(stderr, "quellstow: %s couldn't be read; kept it as %s\n", path.c_str(),
                 bad.c_str());
    return true;
  }
  int err = errno;
  for (int n = 2; n <= 9; ++n) {
    auto other = bad;
    other += "." + std::to_string(n);
    std::error_code taken;  // the name is free only when nothing, not even a link, has it
    (void)std::filesystem::symlink_status(other, taken);
    if (taken != std::errc::no_such_file_or_directory) continue;
    if (std::rename(path.c_str(), other.c_str()) == 0) {
      std::fprintf(stderr, "quellstow: %s couldn't be read; kept it as %s\n", path.c_str(),
                   other.c_str());
      return true;
    }
    err = errno;
    break;
  }
  if (bytes && write_file_atomic(bad, *bytes, 0600)) {
    std::fprintf(stderr, "quellstow: %s couldn't be read; copied it to %s\n", path.c_str(),
                 bad.c_str());
    return true;
  }
  std::fprintf(stderr, "quellstow: %s couldn't be read, nor moved aside: %s\n", path.c_str(),
               os_error_text(err).c_str());
  return false;
}

// The port and token that the first kMaxConfigFileBytes of a longer file give (the program
// writes them first), on the defaults; the defaults alone when they can't be read.
Config binding_of_long_file(const std::filesystem::path& path) {
  auto file = open_file_reader(path);
  if (!file) return Config{};
  std::string head(kMaxConfigFileBytes, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    auto n = read_file_some(*file, std::span(head).subspan(got));
    if (!n || *n == 0) break;
    got += *n;
  }
  head.resize(got);
  auto members = json::read_leading_members(head, {.max_depth = 128, .reject_duplicates = true});
  if (!members) return Config{};
  json::Value binding = json::Value::object();
  for (const char* name : {"token", "port"})
    if (const json::Value* v = json::field(*members, name)) binding[name] = *v;
  return config_from_json(binding).value_or(Config{});
}

void fill_random_or_die(std::span<unsigned char> out) {
  if (!fill_random(out)) fatal("the system's random number generator failed");
}

}  // namespace

json::Value config_to_json(const Config& c) {
  json::Value v = json::Value::object();
  for (const Key& k : kKeys) v[k.name] = k.write(c);
  return v;
}

json::Value config_to_page_json(const Config& c) {
  json::Value v = json::Value::object();
  for (const Key& k : kKeys)
    if (k.page.sees) v[k.name] = k.write(c);
  return v;
}

std::span<const SettingKey> setting_keys() { return kSettingKeys; }

const SettingKey* find_setting_key(std::string_view name) {
  for (const SettingKey& k : kSettingKeys)
    if (name == k.name) return &k;
  return nullptr;
}

std::expected<Config, std::string> config_from_json(const json::Value& value) {
  Config c;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < kKeys.size(); ++i) {
        if (it.key() != kKeys[i].name) continue;
        if (auto r = kKeys[i].read(c, it.value()); !r) return std::unexpected(r.error());
        break;
      }
    }
    return c;
  }
  if (value.is_array()) {
    if (value.size() > kKeys.size())
      return std::unexpected(
          fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto r = kKeys[i].read(c, value[i]); !r) return std::unexpected(r.error());
    return c;
  }
  return invalid_type(value, "struct Config");
}

std::string write_config_text(const Config& config) {
  return json::write_pretty(config_to_json(config)) + "\n";
}

Config load_config(const std::filesystem::path& path) {
  remove_stale_temporaries(path);
  auto bytes = read_file_bytes(path, kMaxConfigFileBytes);
  if (!bytes && bytes.error() == EFBIG) {
    std::fprintf(stderr, "quellstow: %s is larger than %zu bytes: not a settings file of this program\n",
                 path.c_str(), kMaxConfigFileBytes);
    // Hook lines and quellstow-run name the port and token: they stay when the file gives
    // them, and are written at once to a file of the right size.
    Config kept = binding_of_long_file(path);
    if (move_aside(path, nullptr) && !kept.token.empty()) {
      if (auto saved = save_config_file(path, kept); !saved)
        std::fprintf(stderr, "quellstow: %s: %s\n", path.c_str(), saved.error().c_str());
    }
    return kept;
  }
  if (!bytes) {
    if (bytes.error() != ENOENT && bytes.error() != ENOTDIR) move_aside(path, nullptr);
    return Config{};
  }
  auto value = json::read(*bytes, {.max_depth = 128, .reject_duplicates = true});
  if (value) {
    if (auto config = config_from_json(*value)) return *config;
  }
  move_aside(path, &*bytes);
  return Config{};
}

std::string make_token() {
  unsigned char bytes[16];
  fill_random_or_die(bytes);
  return hex_encode(bytes);
}

void replace_token(SharedState& shared) {
  {
    std::lock_guard guard(shared.config.lock);
    shared.config.value.token = make_token();
  }
  save_config(shared);
}

std::expected<void, std::string> save_config_file(const std::filesystem::path& path,
                                                  const Config& config) {
  auto dir = path.parent_path();
  if (auto made = create_dirs(dir, 0700); !made) return std::unexpected(made.error());
  std::error_code ignored;  // the program's own folder: only its user may look inside
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ignored);
  if (auto written = write_file_atomic(path, write_config_text(config), 0600); !written)
    return std::unexpected("Couldn't save settings: " + written.error());
  return {};
}

void save_config(SharedState& shared) {
  // Saves run one at a time and each copies the record only once it is its turn, so the last
  // save to finish always writes the newest record. The config lock is held only for the copy:
  // no SharedState lock is held while the file is written.
  static std::mutex save_lock;
  std::lock_guard saving(save_lock);
  Config config = read_part(shared.config);
  auto saved = save_config_file(shared.config_path, config);
  if (!saved) {
    // Also on stderr: at start-up nothing else would tell why the settings never stick.
    std::fprintf(stderr, "quellstow: %s: %s\n", shared.config_path.c_str(), saved.error().c_str());
    std::lock_guard problem_guard(shared.problem.lock);
    shared.problem.value = saved.error();
  }
}

std::filesystem::path token_header_path(const std::filesystem::path& config_dir) {
  return config_dir / "X-Quellstow-Token";
}

std::expected<void, std::string> remove_token_header(const std::filesystem::path& config_dir) {
  if (config_dir.empty()) return {};
  auto path = token_header_path(config_dir);
  remove_stale_temporaries(path);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return std::unexpected(fmt::format("Couldn't remove {}: {}", path.string(), os_error_text(ec)));
  return {};
}
