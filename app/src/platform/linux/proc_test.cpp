#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/formats.h"
#include "platform/processes.h"

namespace {

// Rows as the kernel prints them; 127.0.0.1 is 0100007F, ports are hex (47823 = BACF,
// 51000 = C738).
constexpr std::string_view kTcpTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n"
    "   0: 0100007F:BACF 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 "
    "11111 1 0000000000000000 100 0 0 10 0\n"
    // the server's end of the connection: local and remote swapped
    "   1: 0100007F:BACF 0100007F:C738 01 00000000:00000000 00:00000000 00000000  1000 0 "
    "22222 1 0000000000000000 20 4 30 10 -1\n"
    // an earlier connection from port 51001, in TIME_WAIT: no inode
    "   2: 0100007F:C739 0100007F:BACF 06 00000000:00000000 03:00000F6A 00000000     0 0 "
    "0 3 0000000000000000\n"
    // the same ports on another loopback address
    "   3: 0200007F:C738 0100007F:BACF 01 00000000:00000000 00:00000000 00000000  1000 0 "
    "33333 1 0000000000000000 20 4 30 10 -1\n"
    // the client's end
    "   4: 0100007F:C738 0100007F:BACF 01 00000000:00000000 00:00000000 00000000  1000 0 "
    "44444 1 0000000000000000 20 4 30 10 -1\n"
    "   5: garbage\n";

TEST(ProcTcpTable, FindsTheClientEndOfTheConnection) {
  struct Case {
    std::uint16_t client, server;
    std::optional<std::uint64_t> inode;
  };
  const Case cases[] = {
      {51000, 47823, 44444},         // the client row, not the server's mirror row
      {47823, 51000, 22222},         // read the other way round it is the server's row
      {51001, 47823, std::nullopt},  // TIME_WAIT rows own no socket
      {51000, 47824, std::nullopt},  // another server port
      {51002, 47823, std::nullopt},  // no such connection
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::parse_tcp_socket_inode(kTcpTable, c.client, c.server), c.inode)
        << c.client << " -> " << c.server;
  }
  EXPECT_EQ(platform::parse_tcp_socket_inode("", 51000, 47823), std::nullopt);
  // The header line is never read as a row.
  EXPECT_EQ(platform::parse_tcp_socket_inode(kTcpTable.substr(kTcpTable.find("   4:")), 51000,
                                             47823),
            std::nullopt);
}

TEST(ProcStat, ReadsTheFieldsAfterTheLastParenthesis) {
  const std::string tail = " 0 0 0 0 0 0 0 0 20 0 1 0 71878 3133440 374 18446744073709551615";
  struct Case {
    std::string line;
    std::optional<platform::ProcessStat> want;
  };
  const Case cases[] = {
      {"21333 (bash) S 21329 21329 10940 0 -1 4194304" + tail + "\n",
       platform::ProcessStat{21333, 21329, "bash", 71878}},
      // a name may hold ")", spaces and "(": only the last ")" ends it
      {"77 (a) S 5 (b)) R 12 1 1 0 -1 0" + tail, platform::ProcessStat{77, 12, "a) S 5 (b)", 71878}},
      {"78 () Z 0 0 0 0 -1 0" + tail, platform::ProcessStat{78, 0, "", 71878}},
      {"21333 bash S 21329", std::nullopt},                       // no parentheses
      {"21333 (bash) S 21329 21329", std::nullopt},                // cut short
      {"x (bash) S 21329 21329 10940 0 -1 4194304" + tail, std::nullopt},  // no pid
      {"21333 (bash) S -4 21329 10940 0 -1 4194304" + tail, std::nullopt},  // bad parent
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = platform::parse_process_stat(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->pid, c.want->pid) << c.line;
    EXPECT_EQ(got->parent, c.want->parent) << c.line;
    EXPECT_EQ(got->name, c.want->name) << c.line;
    EXPECT_EQ(got->started, c.want->started) << c.line;
  }
}

// A process table for the walk: pid -> (parent, start).
std::vector<int> walk(const std::map<int, std::pair<int, std::uint64_t>>& table, int from,
                      std::size_t limit = 24) {
  auto read = [&](int pid) -> std::optional<platform::ProcessStat> {
    auto it = table.find(pid);
    if (it == table.end()) return std::nullopt;
    return platform::ProcessStat{pid, it->second.first, "p" + std::to_string(pid),
                                 it->second.second};
  };
  std::vector<int> pids;
  for (const auto& p : platform::process_ancestors(from, limit, read)) pids.push_back(p.pid);
  return pids;
}

TEST(ProcAncestors, WalksUpToInitAndStopsWhereTheChainBreaks) {
  // curl <- sh <- claude <- bash <- terminal <- systemd --user <- init
  std::map<int, std::pair<int, std::uint64_t>> table = {
      {900, {800, 90}}, {800, {700, 80}}, {700, {600, 70}}, {600, {500, 60}},
      {500, {400, 50}}, {400, {1, 10}},   {1, {0, 1}}};
  EXPECT_EQ(walk(table, 900), (std::vector<int>{900, 800, 700, 600, 500, 400}));
  EXPECT_EQ(walk(table, 900, 3), (std::vector<int>{900, 800, 700}));
  EXPECT_EQ(walk(table, 42), std::vector<int>{});

  // The terminal died and its id went to a younger process: the walk ends below it.
  auto reused = table;
  reused[500] = {1, 95};
  EXPECT_EQ(walk(reused, 900), (std::vector<int>{900, 800, 700, 600}));
  // A parent started in the same tick as its child still counts.
  auto same_tick = table;
  same_tick[800] = {700, 70};
  EXPECT_EQ(walk(same_tick, 900).size(), 6u);

  // A parent that can't be read ends the walk after the child.
  auto gone = table;
  gone.erase(700);
  EXPECT_EQ(walk(gone, 900), (std::vector<int>{900, 800}));

  // A loop (a corrupt table) is listed once.
  std::map<int, std::pair<int, std::uint64_t>> loop = {{10, {11, 5}}, {11, {10, 5}}};
  EXPECT_EQ(walk(loop, 10), (std::vector<int>{10, 11}));

  // A long chain: never more than 24.
  std::map<int, std::pair<int, std::uint64_t>> deep;
  for (int pid = 100; pid < 140; ++pid) deep[pid] = {pid + 1, 10};
  EXPECT_EQ(walk(deep, 100).size(), 24u);
}

TEST(ProcLive, FindsThisProcessFromItsLoopbackConnection) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t server_port = ntohs(addr.sin_port);

  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  sockaddr_in local{};
  len = sizeof local;
  getsockname(client, reinterpret_cast<sockaddr*>(&local), &len);
  const std::uint16_t client_port = ntohs(local.sin_port);

  EXPECT_EQ(platform::tcp_client_process(client_port, server_port), getpid());
  EXPECT_EQ(platform::tcp_client_process(client_port, server_port + 1), std::nullopt);
  // Found among the descendants of a near process too, and without one when the near ones
  // don't hold it.
  EXPECT_EQ(platform::tcp_client_process(client_port, server_port, {getppid()}), getpid());
  EXPECT_EQ(platform::tcp_client_process(client_port, server_port, {getpid()}), getpid());

  auto me = platform::read_process(getpid());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->parent, getppid());
  // The start time is the real field: the parent started no later than this process.
  auto parent = platform::read_process(getppid());
  ASSERT_TRUE(parent);
  EXPECT_LE(parent->started, me->started);
  EXPECT_GT(me->started, 0u);
  auto chain = platform::process_ancestors(getpid(), 24);
  ASSERT_GE(chain.size(), 1u);
  EXPECT_EQ(chain[0].pid, getpid());
  close(client);
  close(listener);
}

TEST(ProcLive, ListsAChildWithItsArgumentsAndWatchesItEnd) {
  pid_t child = fork();
  if (child == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(child, 0);
  const std::vector<std::string> want = {"sleep", "30"};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (platform::process_arguments(child) != want && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(platform::process_arguments(child), want);

  auto children = platform::process_children(getpid());
  auto it = std::find_if(children.begin(), children.end(),
                         [&](const platform::ProcessStat& p) { return p.pid == child; });
  ASSERT_NE(it, children.end());
  const platform::ProcessStat stat = *it;
  EXPECT_EQ(stat.parent, getpid());
  EXPECT_TRUE(platform::same_process(stat));

  // The same id with another start time names another process: nothing to watch.
  platform::ProcessStat other = stat;
  other.started += 1;
  EXPECT_FALSE(platform::same_process(other));
  EXPECT_FALSE(platform::watch_process(other));

  auto watch = platform::watch_process(stat);
  ASSERT_TRUE(watch) << watch.error();
  EXPECT_TRUE(platform::wait_for_process_ends({*watch}, 0).empty());
  kill(child, SIGKILL);
  // It counts as ended before anyone reaps it.
  EXPECT_EQ(platform::wait_for_process_ends({*watch}, 20000), std::vector<std::size_t>{0});
  EXPECT_FALSE(platform::same_process(stat));
  waitpid(child, nullptr, 0);
  platform::end_process_watch(*watch);
  EXPECT_FALSE(platform::watch_process(stat));
}

}  // namespace
