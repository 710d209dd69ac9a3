/*
 * Writes a start-up failure message to stderr and returns exit status 1.
 */
#include "app.h"

#include <cstdio>

int run_app(int, char**) {
  std::fprintf(stderr, "Quellstow couldn't start: the desktop shell isn't built yet\n");
  return 1;
}
