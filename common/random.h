// Random bytes from the system's source, for tokens, request ids and temporary names.
#pragma once
#include <expected>
#include <span>

// Fills `out` from the kernel's random source (getrandom: waits only until the source is
// seeded at boot). The error is the errno value; callers decide whether that ends the program.
std::expected<void, int> fill_random(std::span<unsigned char> out);
