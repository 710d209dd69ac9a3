/*
 * Parses the text of Linux /proc files without reading them. split_fields cuts a line at runs of
 * spaces and tabs, and both the table parser and the stat parser build on it. The results are
 * views into the caller's text, so that text must outlive them. parse_proc_net_tcp drops the first
 * line and keeps rows of eight or more fields. parse_proc_stat reads its fields after the last
 * ")", so a process name holding spaces or parentheses does not shift them.
 */
#include "common/proc_text.h"

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Only a non-empty run is pushed: trailing blanks leave start equal to i, so "a  " gives one
    // field and a blank line gives none.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::vector<ProcNetTcpRow> parse_proc_net_tcp(std::string_view table) {
  std::vector<ProcNetTcpRow> rows;
  std::size_t pos = 0;
  bool header = true;
  while (pos < table.size()) {
    auto end = table.find('\n', pos);
    if (end == std::string_view::npos) end = table.size();
    auto line = table.substr(pos, end - pos);
    // After the last line end equals size and pos moves one past it, which ends the loop, so a
    // final newline adds no empty row.
    pos = end + 1;
    if (header) {  // "  sl  local_address rem_address   st tx_queue ..."
      header = false;
      continue;
    }
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    auto fields = split_fields(line);
    // The uid is fields[7], so a row needs at least eight fields; shorter lines such as "4:
    // garbage" or blank lines give no row.
    if (fields.size() < 8) continue;
    ProcNetTcpRow row{.local = fields[1], .remote = fields[2], .state = fields[3], .uid = {}, .inode = {}};
    // A uid that is not a number leaves the optional empty but keeps the row.
    if (unsigned long uid = 0; parse_whole_number(fields[7], uid)) row.uid = uid;
    if (std::uint64_t inode = 0; fields.size() >= 10 && parse_whole_number(fields[9], inode))
      row.inode = inode;
    rows.push_back(row);
  }
  return rows;
}

bool parse_proc_net_v4_end(std::string_view text, std::uint32_t& address, std::uint16_t& port) {
  auto colon = text.find(':');
  // The address must be exactly eight hex digits: an IPv6 end puts the colon at 32, and
  // "100007F:1F4F" puts it at 7.
  if (colon != 8) return false;
  return parse_whole_number(text.substr(0, colon), address, 16) &&
         parse_whole_number(text.substr(colon + 1), port, 16);
}

std::optional<ProcStatLine> parse_proc_stat(std::string_view stat) {
  // "pid (name) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
  //  stime cutime cstime priority nice threads itrealvalue starttime ..."
  auto open = stat.find('(');
  auto close = stat.rfind(')');
  // rfind finds the last ")", so a name like "a) b" still ends at the right place.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  ProcStatLine out;
  std::string_view pid_text = stat.substr(0, open);
  while (!pid_text.empty() && pid_text.back() == ' ') pid_text.remove_suffix(1);
  // The pid text before "(" is "123 " in a real line, so trailing spaces are trimmed before the
  // whole-number parse.
  if (!parse_whole_number(pid_text, out.pid) || out.pid <= 0) return std::nullopt;
  out.name = stat.substr(open + 1, close - open - 1);
  auto rest = stat.substr(close + 1);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
  auto fields = split_fields(rest);
  // fields[0] is the state (field 3 of the line); ppid is field 4, starttime field 22.
  if (fields.size() < 20) return std::nullopt;
  out.state = fields[0].front();
  if (!parse_whole_number(fields[1], out.parent) || out.parent < 0) return std::nullopt;
  if (!parse_whole_number(fields[19], out.started)) return std::nullopt;
  return out;
}
