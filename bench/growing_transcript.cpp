// A Stop while another process keeps extending the session's transcript as fast as it can:
// the Stop's answer through the hook server, and a valid /hook sent right after it. The reader
// takes the bytes the file held when it was opened (at most the last 32 MiB of the turn), so
// both are answered however long the writer goes on. The writer stops after 1 GiB or once the
// /hook is answered; the file lives in a temporary folder inside the working folder (the build
// folder under `make bench`), removed after. Target: the Stop is answered within 1 s; printed
// last.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/hook_bench.h"

namespace fs = std::filesystem;

namespace {

// About 1 MiB of transcript lines, a quarter of them with usage.
std::string transcript_chunk() {
  std::string chunk;
  for (int i = 0; chunk.size() < (1u << 20); ++i) {
    if (i % 4 == 0)
      chunk += fmt::format(
          R"({{"type":"assistant","requestId":"req_{:08}","message":{{"role":"assistant","usage":{{"input_tokens":12,"cache_read_input_tokens":4000,"output_tokens":80}},"content":[{{"type":"text","text":"{}"}}]}}}})"
          "\n",
          i, std::string(600, 'w'));
    else
      chunk += fmt::format(
          R"({{"type":"user","message":{{"role":"user","content":[{{"type":"tool_result","content":"{}"}}]}}}})"
          "\n",
          std::string(900, 'r'));
  }
  return chunk;
}

double answer_ms(tcp::socket& socket, beast::flat_buffer& buffer, std::uint16_t port,
                 const std::string& body) {
  auto t0 = Clock::now();
  asio::write(socket, asio::buffer(hook_request(port, body)));
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  if (res.result_int() != 204) {
    std::fprintf(stderr, "unexpected status %u\n", res.result_int());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  auto server = start_bench_server();
  if (!server) return 1;
  fs::path dir = fs::absolute(fmt::format("growing-transcript-{}", ::getpid()));
  fs::create_directories(dir);
  fs::path transcript = dir / "session.jsonl";
  std::ofstream(transcript) << R"({"type":"user","message":{"role":"user","content":"go"}})" "\n";

  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port));
  socket.set_option(tcp::no_delay(true));
  beast::flat_buffer buffer;
  const std::string head = fmt::format(R"("session_id":"grow","cwd":"/home/ana/src/shop","transcript_path":"{}")",
                                       transcript.string());
  answer_ms(socket, buffer, server->port,
            fmt::format(R"({{{},"hook_event_name":"UserPromptSubmit","prompt":"go"}})", head));

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> written{0};
  std::thread writer([&] {
    const std::string chunk = transcript_chunk();
    std::ofstream out(transcript, std::ios::binary | std::ios::app);
    while (!stop && written < (1ull << 30)) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      out.flush();
      written += chunk.size();
    }
  });
  while (written < (64u << 20)) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  double stop_ms = answer_ms(socket, buffer, server->port,
                             fmt::format(R"({{{},"hook_event_name":"Stop"}})", head));
  double hook_ms = answer_ms(
      socket, buffer, server->port,
      R"({"session_id":"other","hook_event_name":"PreToolUse","cwd":"/tmp","tool_name":"Bash","tool_input":{"command":"ls"}})");
  stop = true;
  writer.join();
  std::uint64_t total = written;
  fs::remove_all(dir);
  std::printf("growing_transcript: %.0f MiB appended meanwhile; the /hook after it: %.1f ms\n",
              total / 1048576.0, hook_ms);
  std::printf("growing_transcript: Stop on a growing transcript answered in %.1f ms (target < 1000 ms)\n",
              stop_ms);
}
