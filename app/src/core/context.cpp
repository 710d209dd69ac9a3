/*
 * Serves the page files compiled into the program and builds its fixed context. A request path is
 * trimmed, percent-decoded and tried against the asset table under several keys. The first entry
 * whose brotli stream decodes completely is returned with a content type taken from its extension.
 * HTML pages also get the security policy with a script-src built from the table's script hashes.
 * build_app_context assembles the base policy, the updater settings, the table and the decoded
 * icon.
 */
#include "core/context.h"

#include <brotli/decode.h>

#include "common/text.h"

namespace {

// The base policy has no script-src; policy_with_scripts adds it when a page is served.
constexpr std::string_view kPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ipc:";

// The maker's update host; its packages are signed with the key of update_pubkey().
constexpr std::string_view kUpdateEndpoint = "https://updates.quellstow.app/updates/quellstow/latest.json";

// Only the text after the key's last dot counts, so "/a.min.js" gives "js". A key with no dot, or
// one like "/v1.2/file" whose last dot sits in a folder name, gets application/octet-stream.
std::string content_type_for(std::string_view key) {
  auto dot = key.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : key.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "css") return "text/css";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  return "application/octet-stream";
}


}  // namespace

// Searches the entries in order for an exact key, and the first match decides. If that entry's
// stream fails to decode, the result is none and later entries are not tried.
std::optional<std::string> asset_get(const AssetTable& table, std::string_view key) {
  for (const auto& entry : table.entries) {
    if (entry.key != key) continue;
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    const auto* next_in = reinterpret_cast<const uint8_t*>(entry.brotli.data());
    std::size_t avail_in = entry.brotli.size();
    BrotliDecoderResult result;
    // Decodes in 64 KiB chunks, appending what each pass produced, and loops only while the
    // decoder reports that it needs more output room.
    do {
      std::uint8_t buffer[65536];
      std::uint8_t* next_out = buffer;
      std::size_t avail_out = sizeof buffer;
      result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                             nullptr);
      out.append(reinterpret_cast<char*>(buffer), sizeof buffer - avail_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Success also requires all input to be used up, so a stream that ends early or is followed by
    // extra bytes counts as broken.
    bool ok = result == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
    BrotliDecoderDestroyInstance(state);
    if (!ok) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// The key is ignored, and every page gets the same list.
std::vector<std::string> asset_page_hashes(const AssetTable& table, std::string_view) {
  // No page carries an inline script, so every page gets the global list only.
  return {table.global_hashes.begin(), table.global_hashes.end()};
}

// Splits the policy on ';', trims spaces, drops empty pieces and joins the rest with "; ". A
// script-src already present gets 'self' and the hashes appended in place; otherwise a script-src
// directive is added at the end. For example, "a; script-src 'none'" with hash h becomes "a;
// script-src 'none' 'self' h".
std::string policy_with_scripts(std::string_view policy, const std::vector<std::string>& hashes) {
  std::string sources = "'self'";
  for (const auto& h : hashes) sources += " " + h;
  std::string out;
  bool added = false;
  std::size_t start = 0;
  // Using <= makes the loop visit the piece after the last ';'. Setting start to size + 1 then
  // ends it.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = policy.substr(start, end - start);
    while (!directive.empty() && directive.front() == ' ') directive.remove_prefix(1);
    while (!directive.empty() && directive.back() == ' ') directive.remove_suffix(1);
    if (!directive.empty()) {
      if (!out.empty()) out += "; ";
      out += directive;
      // Compares the whole directive name, so a directive like "script-src-elem" is not extended.
      if (directive == "script-src" || directive.starts_with("script-src ")) {
        out += " " + sources;
        added = true;
      }
    }
    start = end + 1;
  }
  if (!added) out += (out.empty() ? "" : "; ") + std::string("script-src ") + sources;
  return out;
}

std::optional<ServedAsset> serve_asset(const AppContext& context, std::string_view path) {
  // Drops one trailing slash, so "/assets/" is looked up as "/assets".
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  std::string_view rel = decoded;
  while (rel.starts_with('/')) rel.remove_prefix(1);
  std::string base = "/" + std::string(rel.empty() ? "index.html" : rel);
  // Tries the exact key, then key + ".html", then key + "/index.html", then the "/index.html"
  // fall-back. For example, "/index" matches on its second try. A key whose stream fails is
  // skipped like a missing one.
  for (std::string key : {base, base + ".html", base + "/index.html", std::string("/index.html")}) {
    auto bytes = asset_get(context.assets, key);
    if (!bytes) continue;
    ServedAsset served{key, std::move(*bytes), content_type_for(key), ""};
    if (key.ends_with(".html"))
      served.csp = policy_with_scripts(context.security_policy, asset_page_hashes(context.assets, key));
    return served;
  }
  return std::nullopt;
}

AppContext build_app_context() {
  AppContext c;
  // The base policy ends in "connect-src ipc:", so the appended origin joins that directive.
  c.security_policy = std::string(kPolicy) + " " + std::string(kIpcOrigin);
  c.updater = json::Value::object();
  c.updater["endpoints"] = json::Value::array({std::string(kUpdateEndpoint)});
  c.updater["pubkey"] = std::string(update_pubkey());
  c.updater["windows"] = json::Value{{"installMode", "passive"}};
  c.assets = embedded_asset_table();
  c.icon = platform::decode_png(embedded_icon_png());
  return c;
}
