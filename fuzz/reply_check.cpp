// quellstow-run's check of the reply to POST /decide: any bytes, as the server (or whoever
// holds the port) might send them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view reply(reinterpret_cast<const char*>(data), size);
  auto body = check_reply(reply, "0123456789abcdef0123456789abcdef", "00112233445566778899aabbccddeeff");
  if (body && (body->data() < reply.data() || body->data() + body->size() > reply.data() + reply.size()))
    __builtin_trap();  // the body is a part of the reply
  (void)reply_complete(reply);
  return 0;
}
