// The update facility: where releases are announced, which one is newer, fetching and checking
// a package, and installing it into the per-user install the program runs from.
//
// A release is announced by a manifest (JSON): "version", "notes", "pub_date", and either
// "platforms"."linux-x86_64" with "url" and "signature", or "url" and "signature" at the top
// level. "signature" is the base64 text of the package's minisign signature file. The package
// is a gzip-compressed tar of the programs' folder, installed as <root>/<version>/ with
// <root>/current, a link to the version folder, swapped in one step.
#pragma once
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "state/records/update.h"
#include "companions/minisign.h"

namespace updater {

// The platform key of this build under "platforms".
inline constexpr std::string_view kPlatform = "linux-x86_64";

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  std::string text;              // as written, without a leading "v"
};
// A semantic version ("1.2.3", "1.2.3-rc.1", "1.2.3+build"; a leading "v" is allowed).
// Exposed for the tests.
std::optional<Version> parse_version(std::string_view text);
// Precedence of semantic versions: build metadata doesn't count, a pre-release comes first.
std::strong_ordering compare(const Version& a, const Version& b);

struct Updater {
  std::vector<std::string> endpoints;  // https only
  minisign::PublicKey key;
  Version current;
  std::size_t max_package = std::size_t{256} << 20;
  long timeout_ms = 300'000;  // for a package download
};

using Release = UpdateRelease;

// Text that parses as an absolute URL (the empty text doesn't).
bool is_url(std::string_view text);

// From the settings (`endpoints`, `pubkey`: base64 of a minisign public key file) and the
// running version; `endpoint` replaces the list when given. A refused endpoint: "The
// configured updater endpoint must use a secure protocol like `https`.".
std::expected<Updater, std::string> make_updater(const json::Value& settings,
                                                 std::string_view running_version,
                                                 std::optional<std::string> endpoint = std::nullopt);

// Reads a manifest: the release it announces, or the reason it can't be used.
// Exposed for the tests.
std::expected<Release, std::string> parse_manifest(std::string_view body);

// A build that trusts no release key: its settings name no `pubkey`, or an empty one.
bool has_release_key(const json::Value& settings);

// What a package's trusted comment says it was signed as. scripts/package writes
// "quellstow <version> <platform> file:<file name>"; none when the comment isn't of that shape.
struct SignedAs {
  std::string product, version, platform, file;
};
std::optional<SignedAs> read_trusted_comment(std::string_view comment);

// The file name an address ends with (the last segment of its path); "" when it has none.
std::string file_name_of(std::string_view url);

// Checks that a signed package is the release the manifest offers: the trusted comment names
// this product and platform, the release's version and the file name of its address.
std::expected<void, std::string> check_signed_as(const Release& release, std::string_view comment);

// Fetches the manifest from the first endpoint that answers; a release only when it is newer
// than the running version.
std::expected<std::optional<Release>, std::string> check(const Updater& updater);

// Downloads the package and checks its signature and what it was signed as; the package's bytes.
std::expected<std::string, std::string> download(const Updater& updater, const Release& release);

// Checks the signature, what the package was signed as and that the release is newer than
// the running version again, unpacks the package into <root>/<version>/ and points
// <root>/current at it. Returns the path of the program to start: <root>/current/quellstow.
// Nothing in <root> changes when anything fails before the link is swapped.
std::expected<std::string, std::string> install(const Updater& updater, const Release& release,
                                                std::string_view package, const std::string& root);

// The unpack-and-swap without a signature check, for a package built on this machine
// (make install).
std::expected<std::string, std::string> install_unsigned(std::string_view version,
                                                         std::string_view package,
                                                         const std::string& root);

}  // namespace updater
