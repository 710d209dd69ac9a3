// Cost of the strict JSON reader against nlohmann's own parser on a 10 MB hook-sized body
// (an object holding a long array of small objects, like a tool result with many lines).
// The strict reader checks depth, "-0" and, when asked, repeated keys while it reads; those
// checks should cost little. Then a 1 MB object of 100,000 keys, which must read in well under
// 50 ms (a reader that searches the keys one by one for every new key takes seconds).
// Prints the ratio strict / plain (best of 7) last; the target is below 1.5.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "common/json.h"

namespace {

double best_ms(auto&& fn) {
  double best = 1e300;
  for (int i = 0; i < 7; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  json::Value body = json::Value::object();
  body["session_id"] = "0b6c3f0e-7a43-4a59-9d0b-3e1f3c1f9a11";
  body["hook_event_name"] = "PostToolUse";
  json::Value lines = json::Value::array();
  for (int i = 0; i < 90000; ++i)
    lines.push_back({{"type", "text"}, {"text", std::string(80, 'x') + "\\\"q\""}, {"n", -i}});
  body["tool_response"] = lines;
  const std::string text = json::write(body);

  bool ok = true;
  double strict = best_ms([&] { ok = ok && json::read(text).has_value(); });
  double dup = best_ms([&] { ok = ok && json::read(text, {.reject_duplicates = true}).has_value(); });
  double plain = best_ms([&] { ok = ok && !json::Value::parse(text).is_null(); });
  if (!ok) {
    std::puts("json_read: a read failed");
    return 1;
  }
  std::printf("json_read: %.1f MB, plain %.1f ms, strict %.1f ms, strict with repeated keys checked %.1f ms\n",
              text.size() / 1e6, plain, strict, dup);
  std::string wide = "{";
  for (int i = 0; i < 100000; ++i) wide += fmt::format("{}\"k{:06}\":{}", i ? "," : "", i, i % 10);
  wide += "}";
  double wide_ms = best_ms([&] { ok = ok && json::read(wide).has_value(); });
  double wide_dup_ms =
      best_ms([&] { ok = ok && json::read(wide, {.reject_duplicates = true}).has_value(); });
  if (!ok) {
    std::puts("json_read: the object of 100,000 keys failed to read");
    return 1;
  }
  std::printf("json_read: %.1f MB object of 100,000 keys: %.1f ms, repeated keys checked %.1f ms "
              "(target < 50 ms)\n",
              wide.size() / 1e6, wide_ms, wide_dup_ms);
  std::printf("json_read: strict / plain = %.2f\n", strict / plain);
}
