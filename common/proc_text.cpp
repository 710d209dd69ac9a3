#include "common/proc_text.h"

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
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
    pos = end + 1;
    if (header) {  // "  sl  local_address rem_address   st tx_queue ..."
      header = false;
      continue;
    }
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    auto fields = split_fields(line);
    if (fields.size() < 8) continue;
    ProcNetTcpRow row{.local = fields[1], .remote = fields[2], .uid = {}, .inode = {}};
    if (unsigned long uid = 0; parse_whole_number(fields[7], uid)) row.uid = uid;
    if (std::uint64_t inode = 0; fields.size() >= 10 && parse_whole_number(fields[9], inode))
      row.inode = inode;
    rows.push_back(row);
  }
  return rows;
}

bool parse_proc_net_v4_end(std::string_view text, std::uint32_t& address, std::uint16_t& port) {
  auto colon = text.find(':');
  if (colon != 8) return false;
  return parse_whole_number(text.substr(0, colon), address, 16) &&
         parse_whole_number(text.substr(colon + 1), port, 16);
}
