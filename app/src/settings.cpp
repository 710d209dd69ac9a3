/*
 * set_setting refuses every key with "not built yet"; set_autostart does nothing.
 */
#include "settings.h"

#include "state.h"

std::expected<void, std::string> set_setting(SharedState&, const std::string&,
                                             const json::Value&) {
  return std::unexpected("not built yet");
}
void set_autostart(bool) {}
