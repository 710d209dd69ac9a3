// The text of Linux's /proc files: fields, whole numbers, the rows of /proc/net/tcp and
// /proc/net/tcp6. Parsers only: reading the files is the caller's job.
#pragma once
#include <charconv>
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
