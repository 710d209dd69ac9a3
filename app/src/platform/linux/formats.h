// Readers and writers of Linux's own text formats, used by the Linux backend (and tested
// beside it): /proc/<pid>/stat, /proc/net/tcp, the Exec key of a Desktop Entry.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/processes.h"

namespace platform {

// A /proc/<pid>/stat line; none when it is malformed. The name may hold ")" itself, so the
// fields are read after the last ")".
std::optional<ProcessStat> parse_process_stat(std::string_view stat);

// The socket inode of the /proc/net/tcp row whose local end is 127.0.0.1:client_port and
// remote end 127.0.0.1:server_port (rows without an inode, such as TIME_WAIT, are skipped).
std::optional<std::uint64_t> parse_tcp_socket_inode(std::string_view table,
                                                    std::uint16_t client_port,
                                                    std::uint16_t server_port);

// One program path as one argument of a Desktop Entry's Exec key, quoted and escaped.
std::expected<std::string, std::string> desktop_exec_argument(std::string_view path);

}  // namespace platform
