// UTF-8 and Unicode white space, as both programs read them.
#pragma once
#include <cstddef>
#include <string>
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
// True when the whole text is well-formed UTF-8 (Utf8Rule::Strict).
bool is_valid_utf8(std::string_view text);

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

// Copies `text`, replacing every ill-formed UTF-8 sequence by U+FFFD (one replacement for
// each maximal ill-formed subpart).
std::string replace_invalid_utf8(std::string_view text);
// "%XX" escapes decoded to their bytes; a "%" without two hex digits after it stays as it is.
std::string percent_decode(std::string_view text);

// At most `limit` characters (limit >= 1): the text itself when it fits, else its first
// limit - 1 characters and "…", exactly `limit` characters. Never cuts inside a character.
std::string truncate_chars(std::string_view text, std::size_t limit);
// The first line that isn't blank, trimmed of white space at both ends (Unicode white
// space; a carriage return before the line feed goes with it), cut to `limit` characters;
// empty when every line is blank.
std::string take_first_line(std::string_view text, std::size_t limit);
