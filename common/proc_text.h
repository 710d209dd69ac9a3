// The text of Linux's /proc files: fields, whole numbers, /proc/<pid>/stat, the rows of
// /proc/net/tcp and /proc/net/tcp6. Parsers only: reading the files is the caller's job.
#pragma once
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// The fields of a line, split at runs of spaces and tabs.
std::vector<std::string_view> split_fields(std::string_view line);

// The whole text as a number in `base` (std::from_chars' rules: no '+', no space, nothing
// left over; '-' only for a signed T). False for an empty text.
template <class T>
bool parse_whole_number(std::string_view text, T& out, int base = 10) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// One connection row. The ends are the kernel's text: the address as raw 32-bit words in
// %08X (one word for IPv4, four for IPv6), a colon, the port in %04X.
struct ProcNetTcpRow {
  std::string_view local;
  std::string_view remote;
  std::string_view state;  // "0A": listening
  std::optional<unsigned long> uid;   // none when the field is missing or not a number
  std::optional<std::uint64_t> inode;  // none when missing or not a number; 0 for rows that
                                       // own no socket (TIME_WAIT)
};

// The rows after the column titles; lines with fewer than eight fields are skipped. The views
// point into `table`.
std::vector<ProcNetTcpRow> parse_proc_net_tcp(std::string_view table);

// An IPv4 end as printed in /proc/net/tcp ("0100007F:1F4F"): the raw network-order word in
// the machine's own order and the port. False for anything else.
bool parse_proc_net_v4_end(std::string_view text, std::uint32_t& address, std::uint16_t& port);

// The fields of a /proc/<pid>/stat line that both programs read. The name may hold ")" itself,
// so the fields are read after the last ")". `started` is field 22, the start in clock ticks
// since boot; `state` is field 3 ('Z' and 'X': ended, not reaped yet).
struct ProcStatLine {
  int pid = 0;
  int parent = 0;
  std::string_view name;  // points into the line
  std::uint64_t started = 0;
  char state = 0;
};
// None when the line is malformed.
std::optional<ProcStatLine> parse_proc_stat(std::string_view stat);

// A process and its ancestors, the process first, at most `limit` of them, each read by
// `read(pid)` (an optional of a record with `pid`, `parent` and `started`). The walk ends at
// init (not listed), at a process already listed, at one that can't be read, and at a parent
// that started after its child (its id now names another process).
template <class Read>
auto walk_ancestors(int pid, std::size_t limit, const Read& read) {
  using Stat = typename decltype(read(pid))::value_type;
  std::vector<Stat> listed;
  auto current = read(pid);
  while (current && listed.size() < limit) {
    // init adopts every orphan: the walk ends before it.
    if (current->pid <= 1) break;
    if (std::any_of(listed.begin(), listed.end(), [&](const Stat& p) { return p.pid == current->pid; }))
      break;
    listed.push_back(*current);
    auto parent = read(current->parent);
    if (parent && parent->started > current->started) break;
    current = std::move(parent);
  }
  return listed;
}
