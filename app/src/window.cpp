/*
 * Window lookup does nothing here, and focusing any session always answers with an error instead
 * of bringing a window forward.
 */
#include "window.h"

#include "state.h"

void find_session_window(SharedState&, const std::string&, const json::Value&, std::uint16_t,
                         std::uint64_t) {}
std::expected<void, std::string> focus_session(SharedState&, const std::string&) {
  return std::unexpected("No window is known for that session");
}
