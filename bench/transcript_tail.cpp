// Cost of handling a Stop event when 10 KB were appended to a transcript of 1 MB and to one
// of 500 MB. The transcript is read from the offset recorded at the prompt, so the cost
// should follow the new bytes, not the file's size: the ratio (500 MB / 1 MB) is below 1.2.
// Then a turn that appended 2 GB (a sparse file): a Stop reads at most the last 32 MiB, so it
// takes bounded time, under 100 ms (it took 2.76 s when the whole turn was read); printed last.
// The files live in a temporary folder inside the working folder (the build folder under
// `make bench`), removed after.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bridge/sessions.h"
#include "state/state.h"
#include "platform/null/recording.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 41;

// About 10 KB of transcript: user and assistant lines, two of them with usage.
std::string turn_lines(int round) {
  std::string filler(2000, 'x');
  std::string out;
  for (int i = 0; i < 2; ++i) {
    out += fmt::format(R"({{"type":"user","message":{{"role":"user","content":"{}"}},"uuid":"u{}-{}"}})" "\n",
                       filler, round, i);
    out += fmt::format(
        R"({{"type":"assistant","requestId":"req_{}_{}","message":{{"role":"assistant","content":[{{"type":"text","text":"{}"}}],)"
        R"("usage":{{"input_tokens":12,"cache_creation_input_tokens":300,"cache_read_input_tokens":4000,"output_tokens":25}}}}}})" "\n",
        round, i, filler);
  }
  out.resize(std::max<std::size_t>(out.size(), 10 * 1024), ' ');
  out += "\n";
  return out;
}

bool resize(const fs::path& file, std::uint64_t size) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  ::close(fd);
  return ok;
}

bool append_text(const fs::path& file, const std::string& text) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A transcript of `size` bytes: real lines for the first megabyte, the rest left sparse.
bool make_transcript(const fs::path& file, std::uint64_t size) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string lines;
  for (int i = 0; lines.size() < (1u << 20); ++i) lines += turn_lines(-1 - i);
  lines.resize(std::min<std::uint64_t>(size, lines.size()));
  bool ok = ::write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size()) &&
            ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  ::close(fd);
  return ok;
}

double stop_cost_us(SharedState& shared, const std::string& session, const fs::path& transcript, int round) {
  json::Value prompt = {{"session_id", session},
                        {"hook_event_name", "UserPromptSubmit"},
                        {"prompt_id", fmt::format("p{}", round)},
                        {"prompt", "go"},
                        {"transcript_path", transcript.string()}};
  json::Value stop = {{"session_id", session},
                      {"hook_event_name", "Stop"},
                      {"prompt_id", fmt::format("p{}", round)},
                      {"last_assistant_message", "done"},
                      {"background_tasks", json::Value::array()}};
  handle_hook_event(shared, decode_hook_event(prompt));
  append_text(transcript, turn_lines(round));
  auto start = std::chrono::steady_clock::now();
  handle_hook_event(shared, decode_hook_event(stop));
  auto took = std::chrono::steady_clock::now() - start;
  platform::take_emitted(shared.app);
  return std::chrono::duration<double, std::micro>(took).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::string tmpl = (fs::current_path() / "qs-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path dir = tmpl;
  fs::path small = dir / "small.jsonl", big = dir / "big.jsonl";
  int rc = 0;
  if (!make_transcript(small, 1ull << 20) || !make_transcript(big, 500ull << 20)) {
    std::fprintf(stderr, "couldn't create the transcripts in %s\n", dir.c_str());
    rc = 1;
  } else {
    SharedState shared;
    shared.app = platform::make_recording_app();
    shared.config_path = dir / "config.json";
    std::vector<double> small_us, big_us;
    for (int round = 0; round < kRounds; ++round) {  // interleaved, so drift hits both alike
      small_us.push_back(stop_cost_us(shared, "small", small, round));
      big_us.push_back(stop_cost_us(shared, "big", big, round));
    }
    double s = median(small_us), b = median(big_us);
    std::printf("transcript_tail: Stop after 10 KB appended, median of %d rounds\n", kRounds);
    std::printf("  1 MB transcript:   %.1f us\n", s);
    std::printf("  500 MB transcript: %.1f us\n", b);
    std::printf("  ratio %.3f (target < 1.2)\n", b / s);
    std::fflush(stdout);  // the Stops below say on stderr what they skip
    // A turn whose transcript grew by 2 GB (sparse): the Stop reads only the last bytes.
    std::vector<double> huge_us;
    for (int round = 0; round < 3; ++round) {
      json::Value prompt = {{"session_id", "huge"}, {"hook_event_name", "UserPromptSubmit"},
                            {"prompt_id", fmt::format("h{}", round)}, {"prompt", "go"},
                            {"transcript_path", small.string()}};
      handle_hook_event(shared, decode_hook_event(prompt));
      if (!resize(small, fs::file_size(small) + (2ull << 30)) || !append_text(small, turn_lines(round))) {
        std::fprintf(stderr, "couldn't grow %s by 2 GB\n", small.c_str());
        rc = 1;
        break;
      }
      json::Value stop = {{"session_id", "huge"}, {"hook_event_name", "Stop"},
                          {"prompt_id", fmt::format("h{}", round)}};
      auto start = std::chrono::steady_clock::now();
      handle_hook_event(shared, decode_hook_event(stop));
      huge_us.push_back(std::chrono::duration<double, std::micro>(
                            std::chrono::steady_clock::now() - start).count());
      platform::take_emitted(shared.app);
      resize(small, 1ull << 20);
    }
    if (!huge_us.empty())
      std::printf("transcript_tail: Stop after 2 GB appended (sparse), median of %zu: %.1f ms "
                  "(target < 100 ms; 2,760 ms when the whole turn was read)\n",
                  huge_us.size(), median(huge_us) / 1000);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
