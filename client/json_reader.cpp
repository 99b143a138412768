/*
 * Parses a JSON text into a JsonValue tree by recursive descent. One Parser holds the text and a
 * cursor `pos_`, and each grammar method starts at the cursor, consumes its construct and returns
 * false at the first error. Value dispatches on the first byte and records the type and raw text.
 * Object and Array recurse through Value one level deeper, so nesting stops at kMaxJsonDepth.
 * ParseJson changes the caller's value only when the whole text parses, and the JsonValue lookups
 * scan an object's members by name.
 */
#include "client/json_reader.h"

#include <cstdlib>
#include <utility>

namespace korvelin::client {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  bool Document(JsonValue* value) {
    // After the value only white space may remain: for "1 x" the cursor stops at 2 of 3 bytes and
    // the document is refused.
    if (!Value(value, 0)) return false;
    SkipSpace();
    return pos_ == text_.size();
  }

 private:
  void SkipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }

  bool Literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool Value(JsonValue* value, int depth) {
    // The top value has depth 0 and each container adds one, so a value inside sixteen nested
    // brackets, such as the 1 in sixteen-fold [[...[1]...]], is refused.
    if (depth >= kMaxJsonDepth) return false;
    SkipSpace();
    if (pos_ >= text_.size()) return false;
    const std::size_t start = pos_;
    bool ok = false;
    switch (text_[pos_]) {
      case '{':
        value->type = JsonValue::Type::kObject;
        ok = Object(value, depth);
        break;
      case '[':
        value->type = JsonValue::Type::kArray;
        ok = Array(value, depth);
        break;
      case '"':
        value->type = JsonValue::Type::kString;
        ok = String(&value->string);
        break;
      case 't':
        value->type = JsonValue::Type::kBool;
        value->boolean = true;
        ok = Literal("true");
        break;
      case 'f':
        value->type = JsonValue::Type::kBool;
        ok = Literal("false");
        break;
      // null leaves type at its default kNull; every value reaching here is freshly constructed by
      // Object, Array or ParseJson, so no earlier type survives.
      case 'n':
        ok = Literal("null");
        break;
      // Any other first byte is tried as a number; Number refuses anything that does not start
      // with '-' or a digit.
      default:
        value->type = JsonValue::Type::kNumber;
        ok = Number(&value->number);
    }
    // raw runs from the value's first non-space byte to its end: for "  [1, 2]" it is "[1, 2]", a
    // view into the caller's text.
    if (ok) value->raw = text_.substr(start, pos_ - start);
    return ok;
  }

  bool Object(JsonValue* value, int depth) {
    ++pos_;
    SkipSpace();
    // Only an immediate '}' makes an empty object; {"a":1,} fails because each later pass demands
    // a quoted name.
    if (pos_ < text_.size() && text_[pos_] == '}') return ++pos_, true;
    for (;;) {
      SkipSpace();
      JsonMember member;
      if (pos_ >= text_.size() || text_[pos_] != '"' || !String(&member.first)) return false;
      SkipSpace();
      if (pos_ >= text_.size() || text_[pos_] != ':') return false;
      ++pos_;
      if (!Value(&member.second, depth + 1)) return false;
      // Repeated names are all kept in document order; Find then returns the last.
      value->members.push_back(std::move(member));
      SkipSpace();
      if (pos_ >= text_.size()) return false;
      // The post-increment consumes the separator, so anything other than '}' or ',' fails at the
      // check below.
      if (text_[pos_++] == '}') return true;
      if (text_[pos_ - 1] != ',') return false;
    }
  }

  bool Array(JsonValue* value, int depth) {
    ++pos_;
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == ']') return ++pos_, true;
    for (;;) {
      JsonValue item;
      if (!Value(&item, depth + 1)) return false;
      value->items.push_back(std::move(item));
      SkipSpace();
      if (pos_ >= text_.size()) return false;
      if (text_[pos_++] == ']') return true;
      if (text_[pos_ - 1] != ',') return false;
    }
  }

  // JSON's number grammar, checked here; strtod only converts.
  bool Number(double* number) {
    const std::size_t start = pos_;
    const auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    // A leading 0 is taken alone, so "01" converts as 0 and leaves "1", which then fails as
    // trailing text or a missing separator.
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    // strtod needs a NUL-terminated string and the view has none; the grammar above already bounds
    // exactly what it converts.
    const std::string copy(text_.substr(start, pos_ - start));
    *number = std::strtod(copy.c_str(), nullptr);
    return true;
  }

  bool Hex4(uint32_t* unit) {
    // pos_ never exceeds size, so this subtraction cannot wrap.
    if (text_.size() - pos_ < 4) return false;
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) {
      const char ch = text_[pos_++];
      u <<= 4;
      if (ch >= '0' && ch <= '9') {
        u |= static_cast<uint32_t>(ch - '0');
      } else if (ch >= 'a' && ch <= 'f') {
        u |= static_cast<uint32_t>(ch - 'a' + 10);
      } else if (ch >= 'A' && ch <= 'F') {
        u |= static_cast<uint32_t>(ch - 'A' + 10);
      } else {
        return false;
      }
    }
    *unit = u;
    return true;
  }

  // Callers pass at most 0x10FFFF (the largest surrogate-pair result), so four bytes always
  // suffice.
  static void AppendUtf8(uint32_t code, std::string* out) {
    if (code < 0x80) {
      *out += static_cast<char>(code);
    } else if (code < 0x800) {
      *out += static_cast<char>(0xC0 | (code >> 6));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      *out += static_cast<char>(0xE0 | (code >> 12));
      *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (code >> 18));
      *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  bool String(std::string* out) {
    ++pos_;  // the opening quote
    while (pos_ < text_.size()) {
      const char ch = text_[pos_++];
      if (ch == '"') return true;
      // Raw control bytes are refused, but bytes of 0x80 and above are copied unchecked.
      if (static_cast<unsigned char>(ch) < 0x20) return false;
      if (ch != '\\') {
        *out += ch;
        continue;
      }
      if (pos_ >= text_.size()) return false;
      const char escaped = text_[pos_++];
      switch (escaped) {
        case '"':
        case '\\':
        case '/':
          *out += escaped;
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          uint32_t unit = 0;
          if (!Hex4(&unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            uint32_t low = 0;
            if (!Literal("\\u") || !Hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(unit, out);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// The scan runs over every member and keeps the last match; a non-object has no members and gets
// null.
const JsonValue* JsonValue::Find(std::string_view name) const {
  const JsonValue* found = nullptr;
  for (const auto& member : members)
    if (member.first == name) found = &member.second;
  return found;
}

double JsonValue::NumberOr(std::string_view name, double fallback) const {
  const JsonValue* member = Find(name);
  return member != nullptr && member->type == Type::kNumber ? member->number : fallback;
}

std::string JsonValue::StringOr(std::string_view name) const {
  const JsonValue* member = Find(name);
  return member != nullptr && member->type == Type::kString ? member->string : std::string();
}

int ParseJson(std::string_view text, JsonValue* value) {
  // Parsing goes into a local, so on failure *value keeps its previous contents.
  JsonValue parsed;
  if (!Parser(text).Document(&parsed)) return -1;
  *value = std::move(parsed);
  return 0;
}

}  // namespace korvelin::client
