/*
 * Gives the ask operations fixed results: nothing is released or emitted, views are copied from
 * each ask in order, the written list is always empty, and every decision fails.
 */
#include "decide.h"

#include "state.h"

bool release_asks(std::vector<Ask>&, const json::Value&) { return false; }
void emit_asks(SharedState&) {}
std::vector<AskView> clone_ask_views(const std::vector<Ask>& asks) {
  std::vector<AskView> views;
  for (const auto& a : asks) views.push_back(a.view);
  return views;
}
std::string write_asks_json(const std::vector<AskView>&) { return "[]"; }
std::expected<void, std::string> decide(std::vector<Ask>&, std::string_view, std::string_view,
                                        std::string_view, const json::Value&) {
  return std::unexpected("Claude isn't waiting for this any more");
}
