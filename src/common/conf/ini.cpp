#include "common/conf/ini.h"

#include <utility>

#include "common/platform/files.h"
#include "common/text/text.h"

namespace corvantis::conf {
namespace {

// Section names are compared lower-cased, except the default section's own upper-case name.
std::string SectionKey(std::string_view name) {
  return name == kDefaultSection ? std::string(kDefaultSection) : text::AsciiLower(name);
}

// A line as quoted in an error: without its line end.
std::string LineText(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

// Hands out the file's lines one by one, each with its line feed when it has one. `eof` turns true
// once a line without a line feed (possibly empty) has been handed out: the end of the text.
class LineReader {
 public:
  explicit LineReader(std::string_view data) : data_(data) {}

  bool eof() const { return eof_; }

  std::string_view Next() {
    size_t nl = data_.find('\n', pos_);
    if (nl == std::string_view::npos) {
      eof_ = true;
      std::string_view rest = data_.substr(pos_);
      pos_ = data_.size();
      return rest;
    }
    std::string_view line = data_.substr(pos_, nl + 1 - pos_);
    pos_ = nl + 1;
    return line;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  bool eof_ = false;
};

struct KeyName {
  std::string name;
  size_t valueOffset;  // where the value part of the line begins: just after the delimiter
};

// The name of a key line and where its value begins. A name in double quotes, triple double quotes or
// backticks may contain the delimiters; anything between its closing quote and the delimiter is ignored.
std::expected<KeyName, Error> ReadKeyName(std::string_view line) {
  std::string_view quote;
  if (line[0] == '"') {
    quote = line.size() > 6 && line.starts_with(R"(""")") ? R"(""")" : R"(")";
  } else if (line[0] == '`') {
    quote = "`";
  }
  if (!quote.empty()) {
    size_t start = quote.size();
    size_t close = line.find(quote, start);
    if (close == std::string_view::npos) return Fail("missing closing key quote: " + LineText(line));
    size_t delim = line.find_first_of("=:", close + start);
    if (delim == std::string_view::npos) return Fail("key-value delimiter not found: " + LineText(line));
    return KeyName{std::string(text::Trim(line.substr(start, close - start))), delim + 1};
  }
  size_t delim = line.find_first_of("=:");
  if (delim == std::string_view::npos) return Fail("key-value delimiter not found: " + LineText(line));
  return KeyName{std::string(text::Trim(line.substr(0, delim))), delim + 1};
}

// True when `s` is wrapped in one pair of `quote` with no further `quote` inside.
bool HasSurroundingQuote(std::string_view s, char quote) {
  return s.size() >= 2 && s.front() == quote && s.back() == quote && s.find(quote, 1) == s.size() - 1;
}

// A value whose first line ends with a backslash: the following lines, each trimmed, are appended
// without separator until an empty line or one that does not end with a backslash.
std::string ReadContinuationLines(std::string value, LineReader& lines) {
  for (;;) {
    std::string_view next = text::Trim(lines.Next());
    if (next.empty()) break;
    value += next;
    if (value.back() != '\\') break;
    value.pop_back();
  }
  return value;
}

// A backtick or triple-quoted value without its closing quote on the first line: it runs on, line
// breaks included, to the last closing quote of the first line that has one.
std::expected<std::string, Error> ReadMultiline(std::string_view firstLine, std::string_view quote,
                                                LineReader& lines) {
  std::string value(firstLine.substr(quote.size()));
  for (;;) {
    std::string_view next = lines.Next();
    size_t close = next.rfind(quote);
    if (close != std::string_view::npos) {
      value += next.substr(0, close);
      return value;
    }
    value += next;
    if (lines.eof()) {
      return Fail("missing closing key quote from '" + LineText(firstLine) + "' to '" + LineText(next) + "'");
    }
  }
}

// The value part of a key line (everything after the delimiter, line feed included), reading further
// lines for multi-line and continued values.
std::expected<std::string, Error> ReadValue(std::string_view in, LineReader& lines) {
  std::string_view line = text::TrimLeft(in);
  if (line.empty()) return std::string();

  std::string_view quote;
  if (line.size() > 3 && line.starts_with(R"(""")")) {
    quote = R"(""")";
  } else if (line[0] == '`') {
    quote = "`";
  }
  if (!quote.empty()) {
    std::string_view body = line.substr(quote.size());
    size_t close = body.rfind(quote);
    if (close == std::string_view::npos) return ReadMultiline(line, quote, lines);
    return std::string(body.substr(0, close));
  }

  line = text::Trim(line);
  if (line.back() == '\\') return ReadContinuationLines(std::string(line.substr(0, line.size() - 1)), lines);

  if (size_t comment = line.find_first_of("#;"); comment != std::string_view::npos) {
    line = text::Trim(line.substr(0, comment));
  }
  if (HasSurroundingQuote(line, '\'') || HasSurroundingQuote(line, '"'))
    line = line.substr(1, line.size() - 2);
  return std::string(line);
}

std::string_view SkipByteOrderMark(std::string_view data) {
  if (data.starts_with("\xEF\xBB\xBF")) return data.substr(3);
  // A UTF-16 mark is skipped without converting what follows.
  if (data.starts_with("\xFE\xFF") || data.starts_with("\xFF\xFE")) return data.substr(2);
  return data;
}

struct Reference {
  size_t pos;
  size_t length;
  std::string_view name;
};

// The leftmost "%(name)s" in `s`: a name of at least one character, none of them ")".
std::optional<Reference> FindReference(std::string_view s) {
  for (size_t p = s.find("%("); p != std::string_view::npos; p = s.find("%(", p + 1)) {
    size_t close = s.find(')', p + 2);
    if (close == std::string_view::npos) return std::nullopt;
    if (close > p + 2 && close + 1 < s.size() && s[close + 1] == 's') {
      return Reference{p, close + 2 - p, s.substr(p + 2, close - p - 2)};
    }
  }
  return std::nullopt;
}

}  // namespace

const std::string* IniFile::raw(std::string_view section, std::string_view name) const {
  auto s = sections_.find(SectionKey(section));
  if (s == sections_.end()) return nullptr;
  auto k = s->second.find(text::AsciiLower(name));
  return k == s->second.end() ? nullptr : &k->second;
}

bool IniFile::Has(std::string_view section, std::string_view name) const {
  return raw(section, name) != nullptr;
}

std::optional<std::string> IniFile::Value(std::string_view section, std::string_view name) const {
  const std::string* own = raw(section, name);
  if (own == nullptr) return std::nullopt;
  std::string value = *own;
  const size_t limit = own->size() + kMaxReferenceGrowth;
  for (int step = 0; step < kMaxReferenceSteps; ++step) {
    std::optional<Reference> ref = FindReference(value);
    if (!ref) break;
    const std::string* target = nullptr;
    if (text::AsciiLower(ref->name) != text::AsciiLower(name)) target = raw(section, ref->name);
    if (target == nullptr) target = raw(kDefaultSection, ref->name);
    if (target == nullptr) break;

    const std::string pattern(value.substr(ref->pos, ref->length));
    std::string next;
    size_t from = 0;
    for (size_t at = value.find(pattern); at != std::string::npos; at = value.find(pattern, from)) {
      next.append(value, from, at - from);
      next += *target;
      from = at + pattern.size();
      if (next.size() > limit) return value;
    }
    next.append(value, from);
    if (next.size() > limit) return value;
    value = std::move(next);
  }
  return value;
}

std::expected<IniFile, Error> ParseIni(std::string_view data) {
  IniFile file;
  std::string section(kDefaultSection);
  file.sections_[section];
  LineReader lines(SkipByteOrderMark(data));
  while (!lines.eof()) {
    std::string_view line = text::TrimLeft(lines.Next());
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;

    if (line[0] == '[') {
      size_t close = line.rfind(']');
      if (close == std::string_view::npos) return Fail("unclosed section: " + LineText(line));
      section = SectionKey(line.substr(1, close - 1));
      file.sections_[section];
      continue;
    }

    auto key = ReadKeyName(line);
    if (!key) return Fail(key.error());
    auto value = ReadValue(line.substr(key->valueOffset), lines);
    if (!value) return Fail(value.error());
    file.sections_[section][text::AsciiLower(key->name)] = std::move(*value);
  }
  return file;
}

std::expected<IniFile, Error> ReadIniFile(const std::string& path) {
  auto data = platform::ReadWholeFile(path);
  if (!data) return Fail(data.error());
  return ParseIni(*data);
}

}  // namespace corvantis::conf
