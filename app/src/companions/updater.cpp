/*
 * Implements the update flow declared in updater.h. make_updater builds an Updater from settings.
 * check asks each endpoint in turn for a manifest and keeps a release only when its version
 * outranks Updater::current. download fetches the package and verifies it, and install verifies it
 * again before install_unsigned unpacks it. Verification has two layers: minisign::verify proves
 * the bytes match the signature under Updater::key and yields the trusted comment, then
 * check_signed_as requires that comment to name the same product, version, platform and file name
 * that the unsigned manifest offered.
 */
#include "companions/updater.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "companions/outbound.h"
#include "companions/package.h"
#include "platform/install.h"

namespace updater {

namespace {

// Limits handed to outbound::send for a manifest (1 << 20 = 1,048,576 bytes) and to
// platform::gunzip for the unpacked tar (1 << 30 bytes, 1 GiB).
constexpr std::size_t kMaxManifest = 1 << 20;
constexpr std::size_t kMaxUnpacked = std::size_t{1} << 30;

// Digits only, with no leading zero unless the number is a single digit: "0" and "10" pass, "01"
// and "" don't. compare relies on this to order numeric identifiers by length first.
bool is_number(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         (s.size() == 1 || s[0] != '0');
}

// Characters allowed in a semantic-version identifier: ASCII letters, digits and '-', at least one
// of them.
bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Always returns at least one part and keeps empty ones: "a..b" gives a, "", b, and "" gives one
// empty part. Callers can therefore reject empty identifiers.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

bool https_address(std::string_view url) {
  if (url.size() < 8) return false;
  std::string scheme(url.substr(0, 8));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme == "https://" && url.size() > 8;
}

// Formats a status as "404 Not Found" when outbound knows its phrase, and as the bare number
// otherwise.
std::string status_text(long status) {
  std::string reason = outbound::reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// Treats an empty string like an absent field, so a manifest with "url": "" reports the url as not
// set.
const std::string* text_of(const json::Value& object, std::string_view key) {
  const std::string* text = json::text_field(object, key);
  return text && !text->empty() ? text : nullptr;
}

}  // namespace

// Rejects embedded NUL bytes first, because the text reaches curl as a C string and would be cut
// short there. curl's own parser then decides whether it is a whole URL.
bool is_url(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return false;
  CURLU* url = curl_url();
  if (!url) return false;
  bool ok = curl_url_set(url, CURLUPART_URL, std::string(text).c_str(), 0) == CURLUE_OK;
  curl_url_cleanup(url);
  return ok;
}

// Strips one leading 'v' and keeps the rest as Version::text, build metadata included. Build
// metadata after '+' is split off first and only validated. Then the pre-release after the first
// '-' is validated and kept, and the core must be exactly three numbers. Example: "v1.2.3-rc.1+b7"
// gives text "1.2.3-rc.1+b7", pre {rc, 1} and 1, 2, 3.
std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  Version v;
  v.text = std::string(text);
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    for (auto id : split(core.substr(plus + 1), '.'))
      if (!is_identifier(id)) return std::nullopt;
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    for (auto id : split(core.substr(dash + 1), '.')) {
      // Numeric pre-release identifiers may not have leading zeros, so "01" fails. An alphanumeric
      // one such as "0a" may start with a zero.
      bool numeric = std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!is_identifier(id) || (numeric && !is_number(id))) return std::nullopt;
      v.pre.emplace_back(id);
    }
    core = core.substr(0, dash);
  }
  auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!is_number(parts[i])) return std::nullopt;
    // from_chars fails on a value too large for uint64_t, so such a version is rejected instead of
    // wrapping.
    auto [end, ec] = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), *fields[i]);
    if (ec != std::errc{}) return std::nullopt;
  }
  return v;
}

// The core numbers decide first. Among equal cores, identifiers compare pairwise and the first
// difference decides. If one list is a prefix of the other, the longer one is greater.
std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A release outranks its pre-releases.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    bool xn = is_number(x), yn = is_number(y);
    // With no leading zeros, a longer numeric string is the larger number, so comparing length
    // then text gives numeric order. "11" beats "2" by length, and "12" beats "11" by text.
    if (xn && yn) {
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      // A numeric identifier ranks below an alphanumeric one, so "alpha.1" < "alpha.beta".
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // When the shared identifiers are equal, "alpha" < "alpha.1". Build metadata was never stored,
  // so "1.0.0+a" and "1.0.0+b" compare equal.
  return a.pre.size() <=> b.pre.size();
}

// An explicit endpoint replaces the settings list entirely; otherwise non-string entries of
// "endpoints" are skipped. Every endpoint must pass https_address, or the whole Updater is
// refused.
std::expected<Updater, std::string> make_updater(const json::Value& settings,
                                                 std::string_view running_version,
                                                 std::optional<std::string> endpoint) {
  Updater u;
  if (endpoint) {
    u.endpoints.push_back(std::move(*endpoint));
  } else if (const json::Value* list = json::field(settings, "endpoints"); list && list->is_array()) {
    for (const auto& e : *list)
      if (e.is_string()) u.endpoints.push_back(e.get<std::string>());
  }
  if (u.endpoints.empty()) return std::unexpected("no updater endpoint is set");
  for (const auto& e : u.endpoints)
    if (!https_address(e))
      return std::unexpected("The configured updater endpoint must use a secure protocol like `https`.");

  const std::string* pubkey = json::text_field(settings, "pubkey");
  // A missing pubkey and one that isn't base64 both end in the fixed "isn't a minisign public key"
  // message. A decodable key that fails parsing reports parse_public_key's own error.
  auto key_file = pubkey ? minisign::base64_decode(*pubkey) : std::unexpected(std::string());
  auto key = key_file ? minisign::parse_public_key(*key_file)
                      : std::unexpected(std::string("the update key isn't a minisign public key"));
  if (!key) return std::unexpected(key.error());
  u.key = *key;

  // The running version becomes the baseline that check and install compare releases against.
  auto current = parse_version(running_version);
  if (!current) return std::unexpected(fmt::format("the program's version {} isn't a semantic version", running_version));
  u.current = std::move(*current);
  return u;
}

bool has_release_key(const json::Value& settings) {
  const std::string* pubkey = json::text_field(settings, "pubkey");
  return pubkey && !pubkey->empty();
}

// Splits on spaces and tabs, treating a run of them as one separator. The first three words are
// product, version and platform. Among the rest, exactly one "file:" word must give a non-empty
// name, and other extra words are ignored. Example: "quellstow 0.6.0 linux-x86_64 file:p" gives
// file "p".
std::optional<SignedAs> read_trusted_comment(std::string_view comment) {
  std::vector<std::string_view> words;
  while (!comment.empty()) {
    auto start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    auto end = comment.find_first_of(" \t");
    words.push_back(comment.substr(0, end));
    comment.remove_prefix(end == std::string_view::npos ? comment.size() : end);
  }
  // Fewer than four words can't hold all four parts, e.g. a comment with only a timestamp word and
  // a file word.
  if (words.size() < 4) return std::nullopt;
  SignedAs as{std::string(words[0]), std::string(words[1]), std::string(words[2]), {}};
  for (std::size_t i = 3; i < words.size(); ++i)
    if (words[i].starts_with("file:")) {
      if (!as.file.empty()) return std::nullopt;  // two names: neither can be trusted
      as.file = std::string(words[i].substr(5));
    }
  if (as.file.empty()) return std::nullopt;
  return as;
}

std::string file_name_of(std::string_view url) {
  CURLU* handle = curl_url();
  if (!handle) return "";
  std::string name;
  char* path = nullptr;
  if (url.find('\0') == std::string_view::npos &&
      curl_url_set(handle, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_PATH, &path, 0) == CURLUE_OK && path) {
    std::string_view p(path);
    name = std::string(p.substr(p.rfind('/') + 1));
  }
  curl_free(path);
  curl_url_cleanup(handle);
  return name;
}

// Binds the unsigned manifest to the signature. Checks run in the order product, version,
// platform, file name, and the first mismatch is reported. Versions compare as normalized text, so
// a comment saying "v9.9.9" matches a release "9.9.9", but "9.9.9-rc.1" or a different build
// suffix doesn't.
std::expected<void, std::string> check_signed_as(const Release& release, std::string_view comment) {
  auto as = read_trusted_comment(comment);
  if (!as || as->product != "quellstow")
    return std::unexpected("the package's signature doesn't say which Quellstow release it is");
  auto signed_version = parse_version(as->version);
  if (!signed_version || signed_version->text != release.version)
    return std::unexpected(fmt::format("the package was signed as version {}, but is offered as {}",
                                       as->version, release.version));
  if (as->platform != kPlatform)
    return std::unexpected(fmt::format("the package was signed for {}, not for {}", as->platform, kPlatform));
  std::string offered = file_name_of(release.url);
  if (as->file != offered)
    return std::unexpected(fmt::format("the package was signed as {}, but is offered as {}", as->file, offered));
  return {};
}

// Only a JSON object counts as a manifest. notes and pub_date are optional and may be empty;
// version, url and signature must be non-empty.
std::expected<Release, std::string> parse_manifest(std::string_view body) {
  auto manifest = json::read(body);
  if (!manifest || !manifest->is_object())
    return std::unexpected("the update server's reply isn't a release manifest (JSON object)");
  Release r;
  const std::string* version = text_of(*manifest, "version");
  if (!version) return std::unexpected("the `version` field was not set on the updater response");
  auto parsed = parse_version(*version);
  if (!parsed) return std::unexpected(fmt::format("the release's version {} isn't a semantic version", *version));
  r.version = parsed->text;
  if (const std::string* notes = json::text_field(*manifest, "notes")) r.notes = *notes;
  if (const std::string* date = json::text_field(*manifest, "pub_date")) r.pub_date = *date;

  // This platform's entry, else the top-level fields.
  const json::Value* source = &*manifest;
  // When platforms holds an object for kPlatform, both url and signature come from it, with no
  // per-field fallback to the top level. Otherwise the top level is used, and entries for other
  // platforms are ignored.
  if (const json::Value* platforms = json::field(*manifest, "platforms"); platforms && platforms->is_object())
    if (const json::Value* entry = json::field(*platforms, kPlatform); entry && entry->is_object())
      source = entry;
  const std::string* url = text_of(*source, "url");
  if (!url) return std::unexpected("the `url` field was not set on the updater response");
  const std::string* signature = text_of(*source, "signature");
  if (!signature) return std::unexpected("the `signature` field was not set on the updater response");
  // This runs after both fields are found, so a missing signature is reported before an http
  // address.
  if (!https_address(*url))
    return std::unexpected(fmt::format("the package's address {} doesn't use `https`", *url));
  // Stores the decoded signature file, which download and install pass to minisign::verify.
  auto signature_file = minisign::base64_decode(*signature);
  if (!signature_file) return std::unexpected("the `signature` field isn't base64 text");
  r.url = *url;
  r.signature = std::move(*signature_file);
  return r;
}

// Endpoints are tried in order. A transport failure, a non-2xx status or an unusable manifest
// moves on to the next endpoint and replaces the remembered error, so the result reports the last
// endpoint's failure. A 204 or a valid manifest ends the search, even when the release isn't
// newer.
std::expected<std::optional<Release>, std::string> check(const Updater& updater) {
  // Reported only when endpoints is empty, since any endpoint that is tried overwrites it.
  std::string error = "no updater endpoint is set";
  for (const auto& endpoint : updater.endpoints) {
    outbound::Request request;
    request.url = endpoint;
    request.headers = {"Accept: application/json"};
    request.max_body = kMaxManifest;
    request.timeout_ms = 20'000;
    auto reply = outbound::send(request);
    if (!reply) {
      error = reply.error();
      continue;
    }
    if (reply->status == 204) return std::nullopt;  // the server says there is nothing new
    if (reply->status < 200 || reply->status > 299) {
      error = fmt::format("the update server answered {}", status_text(reply->status));
      continue;
    }
    auto release = parse_manifest(reply->body);
    if (!release) {
      error = release.error();
      continue;
    }
    // parse_manifest has already parsed this version successfully, so the dereference holds. An
    // equal or older release means no update.
    if (compare(*parse_version(release->version), updater.current) <= 0) return std::nullopt;
    return std::optional<Release>(std::move(*release));
  }
  return std::unexpected(error);
}

// The package size cap and timeout come from the Updater, by default 256 MiB (256 << 20 bytes) and
// 300 s.
std::expected<std::string, std::string> download(const Updater& updater, const Release& release) {
  outbound::Request request;
  request.url = release.url;
  request.headers = {"Accept: application/octet-stream"};
  request.max_body = updater.max_package;
  request.timeout_ms = updater.timeout_ms;
  auto reply = outbound::send(request);
  if (!reply) {
    // Relies on outbound reporting an oversized body with exactly this text, and rewrites it to
    // name the cap in bytes.
    if (reply.error() == "the reply is too large")
      return std::unexpected(fmt::format("the package is larger than {} bytes", updater.max_package));
    return std::unexpected(reply.error());
  }
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(fmt::format("Download request failed with status: {}", status_text(reply->status)));
  // Both the signature and the signed identity must hold before any bytes are returned.
  auto comment = minisign::verify(reply->body, release.signature, updater.key);
  if (!comment) return std::unexpected(comment.error());
  if (auto ok = check_signed_as(release, *comment); !ok) return std::unexpected(ok.error());
  return std::move(reply->body);
}

// Repeats download's checks because the package bytes come from the caller. It also refuses an
// equal or older version even when a valid signature exists for it.
std::expected<std::string, std::string> install(const Updater& updater, const Release& release,
                                                std::string_view package, const std::string& root) {
  auto comment = minisign::verify(package, release.signature, updater.key);
  if (!comment) return std::unexpected(comment.error());
  if (auto ok = check_signed_as(release, *comment); !ok) return std::unexpected(ok.error());
  auto offered = parse_version(release.version);
  if (!offered || compare(*offered, updater.current) <= 0)
    return std::unexpected(fmt::format("the release {} isn't newer than the running version {}",
                                       release.version, updater.current.text));
  // Passes release.version on, and install_unsigned parses it again for the folder name.
  return install_unsigned(release.version, package, root);
}

// The version's normalized text names the folder, so "v0.6.0" installs into 0.6.0.
std::expected<std::string, std::string> install_unsigned(std::string_view version,
                                                         std::string_view package,
                                                         const std::string& root) {
  auto parsed = parse_version(version);
  if (!parsed) return std::unexpected(fmt::format("the release's version {} isn't a semantic version", version));
  // Decompresses with the 1 GiB limit. read_tar then turns the tar into entries or refuses the
  // package with its own error.
  auto tar = platform::gunzip(package, kMaxUnpacked);
  if (!tar) return std::unexpected(tar.error());
  auto entries = package::read_tar(*tar);
  if (!entries) return std::unexpected(entries.error());
  // The package must hold a regular file named exactly "quellstow" at its top, with the
  // owner-execute bit (0100) set, because the returned path starts it.
  bool has_program = std::any_of(entries->begin(), entries->end(), [](const platform::TreeEntry& e) {
    return e.path == "quellstow" && e.kind == platform::TreeEntry::Kind::File && (e.mode & 0100);
  });
  if (!has_program) return std::unexpected("the package holds no quellstow program");
  // install_tree writes the version folder and points current at it. The returned path goes
  // through current, not the version folder.
  if (auto ok = platform::install_tree(root, parsed->text, *entries); !ok) return std::unexpected(ok.error());
  return root + "/current/quellstow";
}

}  // namespace updater
