// A small JSON reader for the daemon's status document: the whole text is
// parsed into a tree of values. Numbers are kept as doubles (exact for the
// integers the document carries), strings are decoded to UTF-8.
//
// The document comes from another process, so nothing is trusted: nesting
// deeper than kMaxJsonDepth, bad escapes, unpaired surrogates, control
// characters in strings and trailing bytes are refused.
//
// Threading: pure functions over values the caller owns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvelin::client {

// Arrays and objects nest at most this deep.
inline constexpr int kMaxJsonDepth = 16;

struct JsonMember;

struct JsonValue {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<JsonValue> items;     // kArray
  std::vector<JsonMember> members;  // kObject, in document order
  std::string_view raw;             // the value's own text in the parsed document

  // The member named `name` of an object (the last one when repeated), or
  // null.
  const JsonValue* Find(std::string_view name) const;
  // The member's number when it is one, else `fallback`.
  double NumberOr(std::string_view name, double fallback) const;
  // The member's string when it is one, else empty.
  std::string StringOr(std::string_view name) const;
};

// A member of an object: its name and its value. A struct of its own, not a
// std::pair, since a pair may not hold a JsonValue before JsonValue is
// complete.
struct JsonMember {
  std::string first;
  JsonValue second;
};

// Parses `text` as one JSON value with nothing but white space around it.
// 0 on success; -1 when the text is not JSON or too deep. `raw` fields
// point into `text`, which must outlive them.
int ParseJson(std::string_view text, JsonValue* value);

}  // namespace korvelin::client
