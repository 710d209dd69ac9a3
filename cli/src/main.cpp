// quellstow-run: `--decide <port>` forwards a Claude Code permission request to Quellstow and
// prints its signed answer; `--event <port>` posts any other hook event; `<command> [arguments]`
// runs a command and shows it on the island.
#include <string>
#include <vector>

#include "common/sign.h"
#include "decide.h"
#include "event.h"
#include "os.h"
#include "run.h"

int main(int argc, char** argv) {
  os::ignore_sigpipe();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty()) {
    os::write_stderr(
        "Usage: quellstow-run <command> [arguments]\n"
        "  e.g. quellstow-run npm run build\n");
    return 2;
  }
  if (args[0] == "--decide") {
    decide_mode(args);
    return 0;
  }
  if (args[0] == kEventFlag) {
    event_mode(args);
    return 0;
  }
  run_mode(args);
}
