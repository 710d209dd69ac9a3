// The program's own files and Claude Code's settings.json. The first byte picks the file:
// config.json (read, then written and read back the same), stats.json (likewise), or
// settings.json (the program's hooks merged in, then removed again, leaving none of its own).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "state/config.h"
#include "bridge/hooks.h"
#include "bridge/stats.h"

namespace {

bool has_own_hooks(const json::Value& v) {
  if (v.is_string()) return is_own_hook_command(v.get_ref<const std::string&>());
  if (v.is_structured())
    for (const auto& x : v)
      if (has_own_hooks(x)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto value = json::read(text, {.max_depth = 128, .reject_duplicates = true});
      if (!value) return 0;
      auto config = config_from_json(*value);
      if (!config) return 0;
      auto back = json::read(write_config_text(*config));
      if (!back) __builtin_trap();
      auto again = config_from_json(*back);
      if (!again || *again != *config) __builtin_trap();
      break;
    }
    case 1: {
      auto stats = parse_stats_json(text);
      if (!stats) return 0;
      auto back = parse_stats_json(write_stats_json(*stats));
      if (!back || write_stats_json(*back) != write_stats_json(*stats)) __builtin_trap();
      break;
    }
    case 2: {
      static const HookCommands commands =
          make_hook_commands(47823, "/home/u/.config/com.quellstow.app", "/opt/quellstow");
      auto doc = json::read(text);
      if (!doc || has_own_hooks(*doc)) return 0;
      if (install_hooks(*doc, commands.event_command, commands.decide_command)) {
        auto written = json::read(json::write_pretty(*doc));
        if (!written) __builtin_trap();
        strip_own_hooks(*written);
        if (has_own_hooks(*written)) __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
