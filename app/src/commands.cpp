/*
 * Takes no command: it ignores its arguments and returns false.
 */
#include "commands.h"

#include "state.h"

bool dispatch_command(const std::shared_ptr<SharedState>&, PreviousForeground&, CommandCall) {
  return false;
}
