// A regular expression as Python's own `re` parser reads it, mirrored in plain
// C++ so the analyses over it need no Python objects. Node kinds follow the
// parser's opcodes; whatever a translator cannot map becomes kUnknown, which
// every analysis must treat as "anything could happen here".
#pragma once
#include <cstdint>
#include <vector>

namespace oxlo::algo::regex {

enum Flag : uint32_t {
  kIgnoreCase = 1u << 0,
  kAsciiOnly = 1u << 1,  // re.ASCII: \d, \s, \w and case folding stay ASCII
  kDotAll = 1u << 2,
};

enum Category : uint8_t {
  kDigit = 1u << 0,
  kNotDigit = 1u << 1,
  kSpace = 1u << 2,
  kNotSpace = 1u << 3,
  kWord = 1u << 4,
  kNotWord = 1u << 5,
};

struct ClassItem {
  enum Kind : uint8_t { kLiteral, kRange, kCategory, kUnknown };
  Kind kind = kUnknown;
  char32_t lo = 0, hi = 0;  // kLiteral uses lo
  uint8_t category = 0;     // one Category bit
};

struct Node {
  enum Kind : uint8_t {
    kLiteral,        // ch
    kNotLiteral,     // ch
    kAny,            // .
    kIn,             // items, negate
    kBranch,         // alts: one sequence per alternative
    kGroup,          // alts[0]: capturing, non-capturing and atomic groups
    kRepeat,         // min, max, alts[0]
    kAt,             // anchors and \b, \B
    kAssert,         // positive lookaround: alts[0]
    kAssertNot,      // negative lookaround
    kGroupRef,       // backreference
    kGroupRefExists, // alts[0] yes, alts[1] no (possibly empty)
    kUnknown,
  };
  Kind kind = kUnknown;
  uint32_t flags = 0;  // effective flags where the node stands
  char32_t ch = 0;
  bool negate = false;
  uint32_t min = 0, max = 0;
  std::vector<ClassItem> items;
  std::vector<std::vector<Node>> alts;
};

using Sequence = std::vector<Node>;

}  // namespace oxlo::algo::regex
