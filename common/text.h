// UTF-8 and Unicode white space, as both programs read them.
#pragma once
#include <cstddef>
#include <string_view>

// How a decoder treats a sequence: Lenient takes any lead byte with the right number of
// continuation bytes (overlong forms and surrogates included); Strict takes only well-formed
// UTF-8 (no overlong form, no surrogate, nothing past U+10FFFF).
enum class Utf8Rule { Lenient, Strict };

// One character of a UTF-8 text. An invalid byte is a character of its own, one byte long,
// with `valid` false and `code` the byte's value.
struct Utf8Char {
  char32_t code = 0;
  std::size_t length = 1;
  bool valid = true;
};
Utf8Char decode_utf8_at(std::string_view text, std::size_t at, Utf8Rule rule = Utf8Rule::Lenient);

// The Unicode White_Space property.
bool is_unicode_space(char32_t code);

// What an invalid byte counts as for the white-space helpers: never white space, or the
// Latin-1 character of its value (a stray 0x85 or 0xA0 byte then counts as white space).
enum class StrayByte { NotSpace, Latin1 };

// The text without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text, Utf8Rule rule = Utf8Rule::Lenient,
                                    StrayByte stray = StrayByte::NotSpace);
// True when a character of the text has the White_Space property (invalid bytes never do).
bool has_unicode_space(std::string_view text);
