// Hex digits: the one encoder and the one digit reader of both programs.
#pragma once
#include <cstddef>
#include <span>
#include <string>

// Two lowercase hex digits a byte, in order.
std::string hex_encode(std::span<const unsigned char> bytes);

// The value of one hex digit of either case ('0'-'9', 'a'-'f', 'A'-'F'); -1 for any other
// character. Callers decide what else a text may hold around its digits.
int hex_digit_value(char c);
