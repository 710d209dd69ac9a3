// A package signature's trusted comment: any text the signer (or a forger, whose comment the
// signature check refuses later) might put there, read and compared with an offered release.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "companions/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view comment(reinterpret_cast<const char*>(data), size);
  auto as = updater::read_trusted_comment(comment);
  if (as && (as->file.empty() || as->version.empty())) __builtin_trap();
  updater::Release offered{"0.6.0", "https://updates.example/r/quellstow-0.6.0-linux-x86_64.tar.gz", "", "", ""};
  auto ok = updater::check_signed_as(offered, comment);
  // Only the comment scripts/package writes for this release passes.
  if (ok && (!as || as->version != "0.6.0" || as->file != "quellstow-0.6.0-linux-x86_64.tar.gz")) __builtin_trap();
  return 0;
}
