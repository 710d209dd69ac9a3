// Processes: their table, their lines of descent, their arguments and watches on their end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// One process as the system's process table tells it. `started` is the system's stamp of its
// start (clock ticks since boot on Linux): a later start gives a larger stamp, so a process id
// that names another process by now shows another stamp.
struct ProcessStat {
  int pid = 0;
  int parent = 0;
  std::string name;
  std::uint64_t started = 0;
};

std::optional<ProcessStat> read_process(int pid);

// The user's own process that holds the client end of that loopback connection. The
// descendants of the `near` processes (a few levels: a hook's client below Claude Code and its
// shell) are looked at first; only when none holds it are all the user's processes looked
// through, newest first. The system keeps no client process with a TCP connection (the
// peer credentials of a socket are a local socket's only), so its open files tell.
std::optional<int> tcp_client_process(std::uint16_t client_port, std::uint16_t server_port,
                                      const std::vector<int>& near = {});

// The process and its ancestors, the process first, at most `limit` of them. The walk ends
// at init (not listed), at a process already listed, at one that can't be read, and at a
// parent that started after its child (its id now names another process).
std::vector<ProcessStat> process_ancestors(
    int pid, std::size_t limit,
    const std::function<std::optional<ProcessStat>(int)>& read = read_process);

// The children of a process, those of every thread of it, in no set order; empty when it has
// none or can't be read.
std::vector<ProcessStat> process_children(int pid);
// The process named by its id and start stamp while it is still that one: it runs (no zombie),
// its start is the one given and it is this user's own. None otherwise.
std::optional<ProcessStat> read_own_process(int pid, std::uint64_t started);
// A process's arguments (its argv); none when they can't be read (gone, another user's).
std::optional<std::vector<std::string>> process_arguments(int pid);
// The process still runs under that id: its start is the one given, and it has not ended (a
// zombie waiting to be reaped has).
bool same_process(const ProcessStat& process);

// A watch on one running process that becomes ready once the process has ended (a pidfd on
// Linux). Error when it has ended already, when its id names another process by now (another
// start), or when the system can't watch processes. end_process_watch ends and frees it.
struct ProcessWatch;
std::expected<ProcessWatch*, std::string> watch_process(const ProcessStat& process);
void end_process_watch(ProcessWatch* watch);
// A wake-up for the waits below (an eventfd on Linux): any thread may signal it at any time,
// and the next wait, or the one under way, returns at once. Made by the waiting thread and
// never freed (a signaller may hold it at any time).
struct ProcessWakeup;
std::expected<ProcessWakeup*, std::string> make_process_wakeup();
void signal_process_wakeup(ProcessWakeup* wakeup);

// Waits at most `timeout_ms` (a negative time: without a time-out) for any of the watched
// processes to end or for `wakeup` (none: nothing else ends the wait); the indexes of the
// watches whose process has ended (empty after the time-out or a wake-up, which the wait takes).
std::vector<std::size_t> wait_for_process_ends(const std::vector<ProcessWatch*>& watches,
                                               int timeout_ms, ProcessWakeup* wakeup = nullptr);

}  // namespace platform
