// Loopback sockets for the hook server, handed to its event loop.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace platform {

// A socket the system gave: the listener or one accepted connection. `native` is what an
// event loop adopts (a file descriptor on POSIX systems, a SOCKET on Windows); whoever holds
// it owns it, until the loop adopts it or close_socket closes it.
struct Socket {
  std::intptr_t native = -1;
};

// A listening TCP socket on 127.0.0.1:`port` (0 picks a free port), non-blocking and
// close-on-exec; the socket, or the system's error text.
std::expected<Socket, std::string> listen_loopback(std::uint16_t port, int backlog);

// Whether a program of another user listens where connections to 127.0.0.1:`port` would
// reach it: on that address, on 0.0.0.0, or on [::] or ::ffff:127.0.0.1 (from the system's
// table of TCP sockets). False when the table can't be read.
bool loopback_port_held_by_other_user(std::uint16_t port);

struct Accepted {
  std::optional<Socket> connection;  // the new connection, non-blocking and close-on-exec
  std::uint16_t peer_port = 0;  // the client's port, when the connection is IPv4 (else 0)
  bool would_block = false; // nothing is waiting
  std::string error;        // the system's error text otherwise
};
// Takes one waiting connection from a listening socket.
Accepted accept_connection(Socket listener);
// Closes a socket that could not be handed to its owner.
void close_socket(Socket socket);
// Raises this process's soft limit of open descriptors to its hard limit; the soft limit in
// force afterwards (0 when it can't be learnt, UINT64_MAX when there is none).
std::uint64_t raise_descriptor_limit();

}  // namespace platform
