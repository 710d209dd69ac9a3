// Unicode case mapping with GLib's tables.
#include <glib.h>

#include "platform/case_mapping.h"

namespace platform {

// g_utf8_make_valid takes an explicit length, so the view needs no terminating NUL, and it gives
// g_utf8_strdown valid UTF-8 with bad bytes replaced. Both GLib strings are freed once they have
// been copied into `out`.
std::string lowercase(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  gchar* lower = g_utf8_strdown(valid, -1);
  std::string out(lower);
  g_free(lower);
  g_free(valid);
  return out;
}

// The same as lowercase but with g_utf8_strup, so one character may grow into several.
std::string uppercase(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  gchar* upper = g_utf8_strup(valid, -1);
  std::string out(upper);
  g_free(upper);
  g_free(valid);
  return out;
}

}  // namespace platform
