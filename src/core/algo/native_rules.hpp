// Exact linear-time matchers for the built-in masking rules whose backtracking
// run under re is quadratic on hostile text, or slow on ordinary text. Each finds the same matches, left
// to right and non-overlapping, that re.Pattern.finditer finds for the rule's
// pattern compiled without flags; the caller replaces them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "unicode_props.hpp"

namespace oxlo::algo::native_rules {

enum class Kind : uint8_t { kNone, kJwt, kConnStringCreds, kGenericCredentialKv };

inline constexpr std::string_view kJwtPattern =
    R"(eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})";
inline constexpr std::string_view kConnStringCredsPattern =
    R"((?:postgresql|mysql|mongodb(?:\+srv)?|redis|amqp)://[^:/\s]+:[^@\s]+@)";

inline constexpr std::string_view kGenericCredentialKvPattern =
    R"((?i)(?:(?:api[_-]?key|client_secret|secret|password|passwd|token|credential)\"?\s*[:=]\s*\"?[^\"\s,}]{8,}|(?<![\w-])(?:client_secret|secret|password|passwd)\"?\s*[:=]\s*\"?[^\"\s,}]+))";

// The matcher for a pattern's exact source text, or kNone.
Kind kind_for_pattern(std::string_view text);

// Whether the pattern text turns case-insensitive matching on by itself (its
// compiled flags then carry IGNORECASE and nothing else beyond re's default).
bool ignores_case(Kind kind);

struct Span {
  size_t begin, end;
};

template <class T>
void find_all(Kind kind, const T* s, size_t n, const UnicodeProps& u, std::vector<Span>& out);

extern template void find_all<uint8_t>(Kind, const uint8_t*, size_t, const UnicodeProps&, std::vector<Span>&);
extern template void find_all<uint16_t>(Kind, const uint16_t*, size_t, const UnicodeProps&, std::vector<Span>&);
extern template void find_all<uint32_t>(Kind, const uint32_t*, size_t, const UnicodeProps&, std::vector<Span>&);

}  // namespace oxlo::algo::native_rules
