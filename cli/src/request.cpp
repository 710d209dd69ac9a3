/*
 * Builds the head of a POST to the desktop program; the caller appends exactly `length` body bytes
 * after it.
 */
#include "request.h"

#include <fmt/format.h>

std::string post_head(std::string_view target, std::uint16_t port, std::string_view extra,
                      std::size_t length) {
  return fmt::format(
      "POST {} HTTP/1.1\r\n"
      "Host: 127.0.0.1:{}\r\n"
      "Content-Type: application/json\r\n"
      "{}"
      "Content-Length: {}\r\n"
      "Connection: close\r\n"
      "\r\n",
      target, port, extra, length);
}
