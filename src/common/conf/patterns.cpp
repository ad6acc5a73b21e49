// The validation patterns, each a small hand-written matcher of exactly the language of its regular
// expression (written above each one), in linear time and without a regular-expression engine.
#include "common/conf/patterns.h"

#include <cstddef>

#include "common/text/text.h"

namespace corvantis::conf {
namespace {

bool IsWord(unsigned char c) {  // \w
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }                     // \d
bool IsLowerHex(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }  // [a-f0-9]
bool IsSpace(unsigned char c) {                                                    // \s
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
bool IsTagChar(unsigned char c) { return IsWord(c) || c == '-' || c == '.'; }  // [\w\d_\-\.]

// A cursor over the value; every matcher consumes from the front and fails on what it does not expect.
struct Cursor {
  std::string_view s;
  size_t i = 0;

  bool AtEnd() const { return i == s.size(); }
  unsigned char Peek() const { return static_cast<unsigned char>(s[i]); }
  bool Take(char c) {
    if (AtEnd() || s[i] != c) return false;
    ++i;
    return true;
  }
  bool Take(std::string_view text) {
    if (s.substr(i).starts_with(text)) {
      i += text.size();
      return true;
    }
    return false;
  }
  // One or more characters of the class; the count taken.
  template <typename Pred>
  size_t TakeWhile(Pred pred) {
    const size_t start = i;
    while (!AtEnd() && pred(Peek())) ++i;
    return i - start;
  }
};

// [a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}
bool TakeUuid(Cursor& c) {
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  for (size_t g = 0; g < 5; ++g) {
    if (g > 0 && !c.Take('-')) return false;
    for (size_t k = 0; k < kGroups[g]; ++k) {
      if (c.AtEnd() || !IsLowerHex(c.Peek())) return false;
      ++c.i;
    }
  }
  return true;
}

// "." consumes one character: any code point but a line feed, in its well-formed UTF-8 form. A byte
// that starts no such form (a stray continuation byte, a truncated sequence, an overlong form, an encoded
// surrogate, a code point past U+10FFFF) matches nothing, so a value with one never matches: the modules
// get the configuration as JSON, which would carry each such byte as U+FFFD, a different value.
size_t CharLength(std::string_view s, size_t i) {
  if (s[i] == '\n') return 0;
  return text::Utf8SequenceLength(s.substr(i));
}

// ^[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}$
bool Account(std::string_view v) {
  Cursor c{v};
  return TakeUuid(c) && c.AtEnd();
}

// ^.{25,100}$
bool Key(std::string_view v) {
  size_t chars = 0;
  for (size_t i = 0; i < v.size(); ++chars) {
    const size_t n = CharLength(v, i);
    if (n == 0 || chars == 100) return false;
    i += n;
  }
  return chars >= 25;
}

// ^http(s)?://[\w\.]+(:\d+)?(/[\w\-_]+)$
bool Intake(std::string_view v) {
  Cursor c{v};
  if (!c.Take("http://") && !c.Take("https://")) return false;
  if (c.TakeWhile([](unsigned char ch) { return IsWord(ch) || ch == '.'; }) == 0) return false;
  if (c.Take(':') && c.TakeWhile(IsDigit) == 0) return false;
  if (!c.Take('/')) return false;
  if (c.TakeWhile([](unsigned char ch) { return IsWord(ch) || ch == '-'; }) == 0) return false;
  return c.AtEnd();
}

// ^(([\w\d_\-\.]+:[\w\d_\-\.]+)(\s+[\w\d_\-\.]+:[\w\d_\-\.]+)*)?$
bool Tags(std::string_view v) {
  Cursor c{v};
  if (c.AtEnd()) return true;
  for (;;) {
    if (c.TakeWhile(IsTagChar) == 0 || !c.Take(':') || c.TakeWhile(IsTagChar) == 0) return false;
    if (c.AtEnd()) return true;
    if (c.TakeWhile(IsSpace) == 0) return false;
  }
}

// ^(([a-f0-9]{8}-...-[a-f0-9]{12})(,\s*[a-f0-9]{8}-...-[a-f0-9]{12})*)?$
bool Projects(std::string_view v) {
  Cursor c{v};
  if (c.AtEnd()) return true;
  for (;;) {
    if (!TakeUuid(c)) return false;
    if (c.AtEnd()) return true;
    if (!c.Take(',')) return false;
    c.TakeWhile(IsSpace);
  }
}

}  // namespace

bool Matches(Pattern pattern, std::string_view value) {
  switch (pattern) {
    case Pattern::kAccount:
      return Account(value);
    case Pattern::kKey:
      return Key(value);
    case Pattern::kIntake:
      return Intake(value);
    case Pattern::kTags:
      return Tags(value);
    case Pattern::kProjects:
      return Projects(value);
  }
  return false;
}

}  // namespace corvantis::conf
