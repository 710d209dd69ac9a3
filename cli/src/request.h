// The requests quellstow-run posts to the desktop program: one head format for every route.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// "POST <target> HTTP/1.1" and the headers Host, Content-Type (application/json), the
// `extra` header lines (each ending in CRLF), Content-Length and Connection: close, then the
// blank line; the body follows it.
std::string post_head(std::string_view target, std::uint16_t port, std::string_view extra,
                      std::size_t length);
