// The hook server's request path without a socket, for the fuzz targets.
#pragma once
#include <string>
#include <string_view>

struct SharedState;

// Runs raw bytes, as one connection would send them, through the same head checks, body rules
// and handlers as the server, on the calling thread and without a socket. The result is the
// wire bytes of the replies given at once, in order; it stops where the connection would
// close or wait (a refusal, the end of the bytes, a held /decide request).
std::string serve_bytes(SharedState& shared, std::string_view bytes);
