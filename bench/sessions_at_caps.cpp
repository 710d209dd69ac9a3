// A valid /hook while 1,000 sessions are live, each at every cap of what it may hold: ids at
// their longest, 64 agents and 64 background tasks, every text spelled with control characters
// (six bytes each in JSON). Each event sends the whole list to the island, so its cost is what
// one session's JSON may cost times what an event writes again. Target: /hook p99 < 100 ms
// (0.52 s with 100 such sessions and 6.7 s with 200 when every event wrote every session).
// Posted work (the join of the list) runs on a loop thread of its own, as on the shell's main
// thread; the handler alone is timed too.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/hook_bench.h"
#include "bridge/sessions.h"
#include "platform/app_handle.h"

namespace {

json::Value at_caps(const std::string& id, std::string name, json::Value extra) {
  const std::string controls(1000, '\x01');
  extra["session_id"] = id;
  extra["hook_event_name"] = std::move(name);
  extra["cwd"] = "/" + std::string(kMaxPathBytes - 1, 'c');
  extra["prompt"] = controls;
  extra["last_assistant_message"] = controls;
  return extra;
}

std::string padded(std::string head, char fill) {
  head.resize(kMaxIdBytes, fill);
  return head;
}

void fill_session(SharedState& shared, const std::string& id) {
  const std::string controls(1000, '\x01');
  handle_hook_event(shared, decode_hook_event(at_caps(id, "UserPromptSubmit", json::Value::object())));
  for (std::size_t i = 0; i < kMaxListed; ++i)
    handle_hook_event(shared, decode_hook_event(at_caps(id, "SubagentStart",
                                                        {{"agent_id", padded(std::to_string(i) + "-", 'a')},
                                                         {"agent_type", controls}})));
  json::Value tasks = json::Value::array();
  for (std::size_t i = 0; i < kMaxListed; ++i)
    tasks.push_back({{"id", padded(std::to_string(i) + "-", 't')}, {"type", "shell"},
                     {"status", controls}, {"description", controls}, {"command", controls}});
  handle_hook_event(shared, decode_hook_event(at_caps(id, "Stop", {{"background_tasks", tasks}})));
  // The agents not listed as tasks went at the Stop; bring them back.
  for (std::size_t i = 0; i < kMaxListed; ++i)
    handle_hook_event(shared, decode_hook_event(at_caps(id, "SubagentStart",
                                                        {{"agent_id", padded(std::to_string(i) + "-", 'a')},
                                                         {"agent_type", controls}})));
}

// Posted work runs on a thread of its own, one piece after another, as on the shell's main
// loop (the recording application would run it on the caller's thread).
void run_posted_work_on_a_loop(platform::App* app) {
  struct Loop {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> work;
  };
  auto loop = std::make_shared<Loop>();
  app->post = [loop](std::function<void()> fn) {
    {
      std::lock_guard guard(loop->lock);
      loop->work.push_back(std::move(fn));
    }
    loop->wake.notify_one();
    return true;
  };
  std::thread([loop] {
    for (;;) {
      std::unique_lock guard(loop->lock);
      loop->wake.wait(guard, [&] { return !loop->work.empty(); });
      auto fn = std::move(loop->work.front());
      loop->work.pop_front();
      guard.unlock();
      fn();
    }
  }).detach();
}

}  // namespace

int main() {
  auto server = start_bench_server();
  if (!server) return 1;
  SharedState& shared = *server->shared;
  run_posted_work_on_a_loop(shared.app);
  // One session brought to its caps by hook events, then copied under 1,000 ids.
  SharedState scratch;
  scratch.app = platform::make_recording_app();
  const std::string model_id = padded("model-", 's');
  fill_session(scratch, model_id);
  Session model = scratch.sessions.value.at(model_id);
  std::size_t list_bytes = 0;
  {
    std::lock_guard guard(shared.sessions.lock);
    for (int s = 0; s < 1000; ++s) {
      Session copy = model;
      copy.id = padded(fmt::format("s{:04}-", s), 's');
      copy.lastEventMs = now_ms();
      copy.written.reset();
      shared.sessions.value.emplace(copy.id, std::move(copy));
    }
    list_bytes = write_live_sessions_json(shared.sessions.value, now_ms()).size();
  }
  std::printf("sessions_at_caps: one session at its caps holds %zu agents and %zu tasks; the list "
              "of 1,000 is %.1f MB\n",
              model.agents.size(), model.tasks.size(), list_bytes / 1e6);

  {
    // The handler alone, on this thread, each list freed at once as the shell would.
    std::vector<double> direct;
    for (int i = 0; i < 100; ++i) {
      json::Value payload = {{"session_id", fmt::format("direct-{}", i % 10)},
                             {"hook_event_name", "PreToolUse"}, {"cwd", "/home/ana/src/shop"},
                             {"tool_name", "Bash"}, {"tool_use_id", fmt::format("toolu_d{:07}", i)},
                             {"tool_input", {{"command", "npm test"}}}};
      auto start = Clock::now();
      handle_hook_event(shared, decode_hook_event(payload));
      direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(direct.begin(), direct.end());
    std::printf("sessions_at_caps: the handler alone: p50 %.2f ms, p99 %.2f ms\n",
                direct[direct.size() / 2], direct[direct.size() * 99 / 100]);
  }
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port));
  socket.set_option(tcp::no_delay(true));
  beast::flat_buffer buffer;
  std::vector<double> ms;
  for (int i = 0; i < 300; ++i) {
    std::string body = fmt::format(
        R"({{"session_id":"valid-{}","hook_event_name":"PreToolUse","cwd":"/home/ana/src/shop","tool_name":"Bash","tool_use_id":"toolu_{:08}","tool_input":{{"command":"npm test"}}}})",
        i % 10, i);
    auto start = Clock::now();
    asio::write(socket, asio::buffer(hook_request(server->port, body)));
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    if (res.result_int() != 204) {
      std::fprintf(stderr, "unexpected status %u\n", res.result_int());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("sessions_at_caps: valid /hook with 1,000 sessions at their caps: p50 %.2f ms, "
              "p99 %.2f ms (target p99 < 100 ms)\n",
              ms[ms.size() / 2], ms[ms.size() * 99 / 100]);
}
