// Prints the content-security policy that quellstow sends with its page, so the page test in
// Chromium runs under the program's own policy text rather than a copy of it.
#include <cstdio>

#include "core/context.h"

int main() {
  auto served = serve_asset(build_app_context(), "/index.html");
  if (!served || served->csp.empty()) {
    std::fprintf(stderr, "page_policy: the program serves no policy with /index.html\n");
    return 1;
  }
  std::printf("%s\n", served->csp.c_str());
  return 0;
}
