// JSON text as Python's json module reads it (RFC 8259, and NaN, Infinity
// and -Infinity where a value stands, as json.dumps writes floats that are
// not finite) read as its scalar tokens, so that strings can be rewritten
// where they stand and every other character kept as written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace oxlo::algo::json {

enum class Kind : uint8_t { kString, kNumber, kLiteral };

// One scalar of a document: a string (an object member's name included), a
// number (NaN, Infinity and -Infinity included), or one of true, false and
// null, as written in the text.
struct Token {
  size_t begin;  // first code point; a string's opening quote
  size_t end;    // past the last; past a string's closing quote
  Kind kind;
  bool name;     // an object member's name
  bool member;   // an object member's value; its name is the token before it
  bool escaped;  // a string holding a backslash escape
};

// Reads texts one after another, reusing its storage.
class Scanner {
 public:
  // True when `text` is exactly one JSON document, with only JSON whitespace
  // around it; `tokens()` then holds its scalars in text order. Open
  // containers are kept on the heap, so any depth of nesting is read.
  template <class Ch>
  bool scan(const Ch* text, size_t n);

  const std::vector<Token>& tokens() const { return tokens_; }

 private:
  std::vector<Token> tokens_;
  std::vector<uint8_t> open_;  // per open container: 1 for an object
};

// Appends the code points of string token `t` of `text` with its escapes
// resolved, as Python's json decodes them: a \u escape of a high surrogate
// directly followed by one of a low surrogate is one code point; any other
// surrogate escape stays a lone surrogate. `t` comes from a successful scan.
template <class Ch>
void decode(const Ch* text, const Token& t, std::vector<uint32_t>& out);

// Appends `s` as a JSON string token: in quotes, with `"` and `\` escaped,
// backspace, form feed, line feed, carriage return and tab by their short
// escapes, the other control characters and every surrogate code point as
// \u escapes in lower-case hex, and everything else as it is.
void quote(const uint32_t* s, size_t n, std::vector<uint32_t>& out);

extern template bool Scanner::scan<uint8_t>(const uint8_t*, size_t);
extern template bool Scanner::scan<uint16_t>(const uint16_t*, size_t);
extern template bool Scanner::scan<uint32_t>(const uint32_t*, size_t);
extern template void decode<uint8_t>(const uint8_t*, const Token&, std::vector<uint32_t>&);
extern template void decode<uint16_t>(const uint16_t*, const Token&, std::vector<uint32_t>&);
extern template void decode<uint32_t>(const uint32_t*, const Token&, std::vector<uint32_t>&);

}  // namespace oxlo::algo::json
