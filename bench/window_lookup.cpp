// Cost of one terminal window lookup on a busy machine: the hook's client is found from its
// loopback connection among the user's processes and their open files (here this process
// holds 4,000 extra descriptors), then its ancestors are walked. The trace runs off the hook
// thread while the hook's curl waits for its reply, which doesn't wait for it. Prints the median in milliseconds last; the
// target is below 100 ms.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "state/state.h"
#include "bridge/claude_process.h"
#include "bridge/terminal.h"
#include "platform/null/recording.h"

int main() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
  setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> extra;
  for (int i = 0; i < 4000; ++i) {
    int fd = open("/dev/null", O_RDONLY);
    if (fd < 0) break;
    extra.push_back(fd);
  }

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listener, 1);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  sockaddr_in local{};
  len = sizeof local;
  getsockname(client, reinterpret_cast<sockaddr*>(&local), &len);

  SharedState shared;
  shared.app = platform::make_recording_app();
  shared.config.value.port = ntohs(addr.sin_port);
  const json::Value body = {{"cwd", "/home/ann/project"}};
  const std::string leaf = folder_leaf(decode_hook_event(body));

  std::vector<double> ms;
  for (int round = 0; round < 21; ++round) {
    auto start = std::chrono::steady_clock::now();
    find_session_window(shared, "bench", leaf, trace_client(shared, "bench", ntohs(local.sin_port)), 1);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    platform::take_emitted(shared.app);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("window lookup with %zu open descriptors: median %.2f ms, worst %.2f ms\n",
              extra.size(), ms[ms.size() / 2], ms.back());
  std::printf("%.2f\n", ms[ms.size() / 2]);
  return 0;
}
