// make install: puts a package built on this machine into the per-user install, with the same
// unpack and link swap as an update, and links quellstow-run into <prefix>/bin.
// Usage: install_package <package.tar.gz> <version> <prefix>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/files.h"
#include "core/app.h"
#include "companions/updater.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "Usage: install_package <package.tar.gz> <version> <prefix>\n");
    return 2;
  }
  auto package = read_file_bytes(argv[1]);
  if (!package) {
    std::fprintf(stderr, "install: can't read %s\n", argv[1]);
    return 1;
  }
  std::filesystem::path prefix(argv[3]);
  std::string root = (prefix / "lib" / "quellstow").string();
  auto program = updater::install_unsigned(argv[2], *package, root);
  if (!program) {
    std::fprintf(stderr, "install: %s\n", program.error().c_str());
    return 1;
  }
  if (auto linked = link_run_command(*program, prefix / "bin"); !linked)
    std::fprintf(stderr, "install: %s\n", linked.error().c_str());
  std::printf("Installed %s; start it as %s\n", argv[2], program->c_str());
  return 0;
}
