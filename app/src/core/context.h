// The program's built-in context: its name and version, the page policy, the updater's
// settings, the page files compiled into the program and its icon.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/image.h"

// One page file, stored as a brotli stream.
struct AssetEntry {
  std::string_view key;     // "/index.html", "/assets/index-….js"
  std::string_view brotli;  // the compressed bytes
};

// The page files and the script hashes that the policy names.
struct AssetTable {
  std::span<const AssetEntry> entries;
  std::span<const std::string_view> global_hashes;  // "'sha256-…'" of each script file
};

// Generated at build time from the page's build output (see cmake/assets.cmake).
AssetTable embedded_asset_table();
std::string_view embedded_icon_png();
std::string_view embedded_asset_source_dir();

// The unpacked bytes of `key`, or none when the key is missing or its stream doesn't decode.
// Exposed for the tests.
std::optional<std::string> asset_get(const AssetTable& table, std::string_view key);
// The hashes the policy adds for a page: the global list, then the page's own (none here).
std::vector<std::string> asset_page_hashes(const AssetTable& table, std::string_view key);

struct AppContext {
  std::string security_policy;  // without script-src; serving adds it
  json::Value updater;  // the updater's settings: endpoints, pubkey, windows.installMode
  AssetTable assets;
  std::optional<platform::Image> icon;  // the default window icon, RGBA
};

inline constexpr std::string_view kAppIdentifier = "com.quellstow.app";
// From CMake's project version, like every version text of the program.
inline constexpr std::string_view kAppVersion = QS_VERSION;
// The origin the page's policy names for the command channel.
inline constexpr std::string_view kIpcOrigin = "quellstow://ipc.localhost";

AppContext build_app_context();

// The public key that update packages must be signed with: base64 of a minisign public key
// file. Set when building (QUELLSTOW_UPDATE_PUBKEY); empty in a build without a release key,
// which then checks for no updates. A program may link its own.
std::string_view update_pubkey();

// A page request answered from the table: the path of the request URI (leading "/"
// included), resolved with the page's fall-backs; none when nothing matches.
struct ServedAsset {
  std::string key;
  std::string bytes;
  std::string content_type;
  std::string csp;  // the page policy with script-src, for HTML; empty otherwise
};
std::optional<ServedAsset> serve_asset(const AppContext& context, std::string_view path);

// The policy text with script-src 'self' and the given hashes added.
// Exposed for the tests.
std::string policy_with_scripts(std::string_view policy, const std::vector<std::string>& hashes);
