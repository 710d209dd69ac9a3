#include "bridge/stats.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "bridge/sessions.h"
#include "state/state.h"
#include "platform/null/recording.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::string read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SumTranscriptUsage, CountsEachRequestOnceWithItsLastLine) {
  struct Case {
    const char* what;
    std::string text;
    Tokens want;
  } cases[] = {
      {"last line of a request wins",
       R"({"requestId":"a","message":{"usage":{"output_tokens":10}}})" "\n"
       R"({"requestId":"a","message":{"usage":{"output_tokens":25}}})",
       {0, 25}},
      {"input counts cache creation and reads",
       R"({"requestId":"a","message":{"usage":{"input_tokens":1,"cache_creation_input_tokens":20,"cache_read_input_tokens":300,"output_tokens":4}}})",
       {321, 4}},
      {"usage null replaces with zeros",
       R"({"requestId":"a","message":{"usage":{"output_tokens":10}}})" "\n"
       R"({"requestId":"a","message":{"usage":null}})" "\n",
       {0, 0}},
      {"no usage leaves the earlier numbers",
       R"({"requestId":"a","message":{"usage":{"output_tokens":10}}})" "\n"
       R"({"requestId":"a","message":{"content":"x"}})" "\n",
       {0, 10}},
      {"nested or numeric requestId counts nothing",
       R"({"x":{"requestId":"a"},"message":{"usage":{"output_tokens":10}}})" "\n"
       R"({"requestId":7,"message":{"usage":{"output_tokens":10}}})" "\n",
       {0, 0}},
      {"CRLF lines and a last line without a line end",
       "{\"requestId\":\"a\",\"message\":{\"usage\":{\"output_tokens\":1}}}\r\n"
       "{\"requestId\":\"b\",\"message\":{\"usage\":{\"output_tokens\":2}}}",
       {0, 3}},
      {"invalid UTF-8 is replaced, the line still counts",
       "{\"requestId\":\"a\",\"message\":{\"content\":\"bad \xC3\x28 \xED\xA0\x80 \xF0\x9F\",\"usage\":{\"output_tokens\":6}}}\n",
       {0, 6}},
      {"negative, fractional and text counts count 0",
       R"({"requestId":"a","message":{"usage":{"input_tokens":-5,"cache_read_input_tokens":2.5,"cache_creation_input_tokens":"9","output_tokens":3}}})",
       {0, 3}},
      {"broken lines are skipped",
       "{\"requestId\":\"a\",\"message\":{\"usage\":{\"output_tokens\":1}}\n"
       "not json \"requestId\"\n"
       "{\"requestId\":\"b\",\"message\":[]}\n"
       "{\"requestId\":\"c\",\"message\":{\"usage\":{\"output_tokens\":2}}}\n",
       {0, 2}},
      {"sums saturate",
       R"({"requestId":"a","message":{"usage":{"input_tokens":18446744073709551615,"cache_read_input_tokens":5}}})" "\n"
       R"({"requestId":"b","message":{"usage":{"input_tokens":7}}})",
       {std::numeric_limits<std::uint64_t>::max(), 0}},
      {"empty text", "", {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(sum_transcript_usage(c.text), c.want) << c.what;
}

TEST(SumTranscriptTail, RecordedTranscriptFromAnOffset) {
  fs::path fixture = fs::path(QS_SOURCE_DIR) / "app/src/testdata/claude-code/transcript-full.jsonl";
  EXPECT_EQ(sum_transcript_tail(fixture, 0), (Tokens{14530, 95}));
  EXPECT_EQ(sum_transcript_tail(fixture, fs::file_size(fixture)), (Tokens{0, 0}));
  EXPECT_EQ(sum_transcript_tail(fixture, 1ull << 40), (Tokens{0, 0}));  // file shrank
  EXPECT_EQ(sum_transcript_tail("/nonexistent/t.jsonl", 0), std::nullopt);
  EXPECT_EQ(sum_transcript_tail(fixture.parent_path(), 0), std::nullopt);
  // Not a regular file: refused at once rather than read or waited on.
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(sum_transcript_tail(dir.path / "fifo", 0), std::nullopt);
  EXPECT_EQ(sum_transcript_tail("/dev/zero", 0), std::nullopt);
}

TEST(SumTranscriptTail, LongLinesAcrossReadsAndOverTheBound) {
  TempDir dir;
  fs::path t = dir.path / "t.jsonl";
  // A 200 KB line spans several reads and still counts; a line past the bound is dropped
  // without being held, and the line after it counts.
  std::string big(200'000, 'x');
  std::string huge(kMaxTranscriptLine + 10, 'y');
  write(t, "{\"requestId\":\"a\",\"message\":{\"content\":\"" + big + "\",\"usage\":{\"output_tokens\":4}}}\n" +
               "{\"requestId\":\"b\",\"message\":{\"content\":\"" + huge + "\",\"usage\":{\"output_tokens\":100}}}\n" +
               "partial line with no end \"requestId\"\n" +
               "{\"requestId\":\"c\",\"message\":{\"usage\":{\"output_tokens\":1}}}");
  EXPECT_EQ(sum_transcript_tail(t, 0), (Tokens{0, 5}));
}

TEST(StatsJson, ReadsObjectsAndArraysAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::optional<Stats> want;
  } cases[] = {
      {R"({"date":"2026-03-07","turns":3,"ms":10,"input":4,"output":5})", Stats{"2026-03-07", 3, 10, 4, 5}},
      {R"({"turns":3,"other":[1]})", Stats{"", 3, 0, 0, 0}},
      {R"(["2026-01-02",1,2])", Stats{"2026-01-02", 1, 2, 0, 0}},
      {"[]", Stats{}},
      {R"(["d",1,2,3,4,5])", std::nullopt},
      {R"({"date":"x","date":"y"})", std::nullopt},
      {R"({"turns":-1})", std::nullopt},
      {R"({"turns":1.5})", std::nullopt},
      {R"({"turns":-0})", std::nullopt},
      {R"({"date":3})", std::nullopt},
      {R"({"turns":1} x)", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {"", std::nullopt},
      {"7", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_stats_json(c.text), c.want) << c.text;
  Stats s{"2026-03-07", 1, 2, 3, 18446744073709551615ull};
  EXPECT_EQ(write_stats_json(s), R"({"date":"2026-03-07","turns":1,"ms":2,"input":3,"output":18446744073709551615})");
  EXPECT_EQ(parse_stats_json(write_stats_json(s)), s);
}

TEST(StatsFile, LoadsBesideConfigAndFallsBackToEmpty) {
  TempDir dir;
  fs::path config = dir.path / "config.json";
  EXPECT_EQ(make_stats_path(config), dir.path / "stats.json");
  EXPECT_EQ(load_stats(config), Stats{});
  write(dir.path / "stats.json", R"({"turns":3})");
  EXPECT_EQ(load_stats(config), (Stats{"", 3, 0, 0, 0}));
  write(dir.path / "stats.json", "{\"turns\":");
  EXPECT_EQ(load_stats(config), Stats{});
}

// Runs the body with TZ set to a zone far from UTC and puts the old value back.
struct ScopedTz {
  std::optional<EnvVar> tz;
  explicit ScopedTz(const char* zone) {
    tz.emplace("TZ", zone);
    ::tzset();
  }
  ~ScopedTz() {
    tz.reset();
    ::tzset();
  }
};

TEST(RecordTurn, RollsTheDayOnTheLocalDate) {
  ScopedTz tz("QST-14");  // fourteen hours ahead of UTC
  // 2026-03-06 09:59:59 UTC is 23:59:59 local; 10:00:00 UTC is local midnight of the 7th.
  const std::uint64_t before_midnight = 1772791199000ull, after_midnight = 1772791200000ull;
  EXPECT_EQ(local_date(before_midnight), "2026-03-06");
  EXPECT_EQ(local_date(after_midnight), "2026-03-07");

  TempDir dir;
  SharedState shared;
  shared.app = platform::make_recording_app();
  shared.config_path = dir.path / "config.json";
  shared.stats.value = Stats{"2026-03-06", 2, 100, 10, 20};

  Session turn;
  turn.lastTurnMs = 50;
  turn.tokens = Tokens{3, 4};
  record_turn_at(shared, turn, before_midnight);
  EXPECT_EQ(read_part(shared.stats), (Stats{"2026-03-06", 3, 150, 13, 24}));

  // The first turn after midnight starts the day afresh; no lastTurnMs counts 0 ms and no
  // tokens leave the token sums alone.
  Session bare;
  record_turn_at(shared, bare, after_midnight);
  Stats want{"2026-03-07", 1, 0, 0, 0};
  EXPECT_EQ(read_part(shared.stats), want);
  EXPECT_EQ(read_whole(dir.path / "stats.json"), write_stats_json(want));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / "stats.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto emitted = platform::take_emitted(shared.app);
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[1].label, "island");
  EXPECT_EQ(emitted[1].event, "stats");
  EXPECT_EQ(emitted[1].payload, write_stats_json(want));
  // Nothing but stats.json is left in the folder (no temporary files).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(RecordTurn, CountersSaturateAndAFailedWriteStillEmits) {
  SharedState shared;
  shared.app = platform::make_recording_app();
  shared.config_path = "/nonexistent-folder/config.json";
  const auto max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t now = 1772791200000ull;
  shared.stats.value = Stats{local_date(now), max, max - 1, max - 2, 5};
  Session turn;
  turn.lastTurnMs = 10;
  turn.tokens = Tokens{10, 10};
  record_turn_at(shared, turn, now);
  EXPECT_EQ(read_part(shared.stats), (Stats{local_date(now), max, max, max, 15}));
  auto emitted = platform::take_emitted(shared.app);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "stats");
}

}  // namespace

// A turn that added more than the bound is read only from its last bytes, and says so.
TEST(SumTranscriptTail, ReadsAtMostTheBoundOfOneTurn) {
  TempDir dir;
  auto t = dir.path / "t.jsonl";
  const std::string early = R"({"requestId":"r1","message":{"usage":{"output_tokens":7}}})" "\n";
  const std::string late = R"({"requestId":"r2","message":{"usage":{"output_tokens":5}}})" "\n";
  {
    std::ofstream out(t, std::ios::binary);
    out << "{\"prompt\":1}\n" << early;
  }
  // A sparse gap, then a line that straddles the bound's start, then the last line.
  fs::resize_file(t, kMaxTurnTranscript + 4096);
  {
    std::ofstream out(t, std::ios::binary | std::ios::app);
    out << "\n" << late;
  }
  fs::resize_file(t, fs::file_size(t));
  testing::internal::CaptureStderr();
  EXPECT_EQ(sum_transcript_tail(t, 13), (Tokens{0, 5}));
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("counted from the lines in the last 33554432 bytes only"), std::string::npos)
      << said;
  // Within the bound, everything after the offset counts and nothing is said.
  auto small = dir.path / "small.jsonl";
  std::ofstream(small, std::ios::binary) << early << late;
  testing::internal::CaptureStderr();
  EXPECT_EQ(sum_transcript_tail(small, 0), (Tokens{0, 12}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A transcript that another process keeps extending while it is read: the reader stops at the
// size the file had when it was opened, for the token sum and for the interruption scan alike.
TEST(StreamTranscriptLines, StopsAtTheSizeSeenAtOpen) {
  TempDir dir;
  auto t = dir.path / "growing.jsonl";
  const std::string line = R"({"requestId":"r","message":{"usage":{"output_tokens":1}}})";
  std::string start;
  for (int i = 0; i < 3; ++i) start += line + "\n";
  for (bool whole_lines_only : {false, true}) {
    SCOPED_TRACE(whole_lines_only);
    write(t, start);
    std::ofstream grower(t, std::ios::binary | std::ios::app);
    std::size_t lines = 0;
    // Each line handled appends another, as a busy writer would (limited, so that a reader
    // that follows the growth still ends).
    auto end = stream_transcript_lines(t, 0, whole_lines_only, [&](std::string_view) {
      ++lines;
      if (lines < 100'000) grower << line << "\n" << std::flush;
    });
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, start.size());
    EXPECT_EQ(lines, 3u);
  }
}
