// The one JSON layer of the program: ordered objects, strict reading, safe writing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace json {

using Value = nlohmann::ordered_json;

struct ReadRules {
  std::size_t max_depth = 128;     // nesting deeper than this is an error
  bool reject_duplicates = false;  // a key twice in one object is an error
  // More values than this (each scalar, array and object counts one) is an error, found while
  // reading: what a document costs in memory grows with its values far more than its bytes
  // (`[{},{},…]` costs some sixty times its text).
  std::size_t max_values = SIZE_MAX;
};

// Reads exactly one JSON value: JSON white space may surround it, nothing else may.
// Errors: a byte-order mark, an empty text, invalid UTF-8 in a string, nesting deeper than
// `max_depth`, a repeated key when `reject_duplicates` is set, more than `max_values` values
// ("too many values"). "-0" reads as the float -0.0
// (never as an integer). A repeated key otherwise keeps its first place and its last value.
// Never throws; the error is the reader's text ("parse error at line 1, column 3: ...").
std::expected<Value, std::string> read(std::string_view text, const ReadRules& rules = {});

// The members of the object that `text` starts with which are read whole before the text ends
// or breaks the rules (the same rules as read()), in order: what the beginning of a file cut
// short says. An error when the text doesn't start with an object.
std::expected<Value, std::string> read_leading_members(std::string_view text,
                                                       const ReadRules& rules = {});

// Compact JSON (no white space). Invalid UTF-8 in strings is replaced, never thrown.
std::string write(const Value& value);

// Appends `text` as a JSON string, spelled exactly as write() spells it: for writers that
// build a large text directly, without a document.
void append_string(std::string& out, std::string_view text);
// A member of an object such writers build: `"key":value,` (the object's writer puts its `}`
// over the last comma). A number absent is null.
void put_field(std::string& out, std::string_view key, std::string_view text);
void put_field(std::string& out, std::string_view key, bool flag);
void put_field(std::string& out, std::string_view key, std::optional<std::uint64_t> n);
void put_field(std::string& out, std::string_view key, std::optional<std::int64_t> n);
// The `"key":` of a member whose value the caller writes.
void put_key(std::string& out, std::string_view key);

// Indented by two spaces, line feeds only, no trailing line feed.
std::string write_pretty(const Value& value);

// Small helpers for payload reading: the field when `v` is an object holding it with the
// wanted kind, else nullptr.
const Value* field(const Value& v, std::string_view key);
const std::string* text_field(const Value& v, std::string_view key);

// ---- Error texts ------------------------------------------------------------------------
// How every reader of the program names a value it refuses, in one vocabulary: "null",
// "boolean `true`", "integer `-3`", "floating point `5.0`" (float_text), "string \"…\""
// (written as JSON, cut after 64 bytes with "…"), "sequence", "map", "byte array".
// Exposed for the tests.
std::string describe(const Value& v);
// "invalid type: {describe(v)}, expected {wanted}".
std::string invalid_type(const Value& v, std::string_view wanted);
// A float the way the error texts show it: shortest round-trip digits, never an exponent,
// always with a decimal point ("5.0", "-0.0", "1000.0").
std::string float_text(double d);

}  // namespace json
