#include "common/http/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "common/platform/host.h"
#include "common/text/text.h"

namespace corvantis::http {

namespace {

bool IsSchemeStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSchemeChar(char c) {
  return IsSchemeStart(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the scheme of `ref` ("https" of "https://h"), 0 when it has none.
size_t SchemeLength(std::string_view ref) {
  if (ref.empty() || !IsSchemeStart(ref[0])) return 0;
  size_t i = 1;
  while (i < ref.size() && IsSchemeChar(ref[i])) ++i;
  return i < ref.size() && ref[i] == ':' ? i : 0;
}

std::string_view DefaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

// The parts of a URL reference (RFC 3986 section 5.2), each kept with whether it was present.
struct Reference {
  std::optional<std::string_view> scheme, authority, query;
  std::string_view path;
};

Reference SplitReference(std::string_view ref) {
  Reference r;
  if (auto hash = ref.find('#'); hash != std::string_view::npos) ref = ref.substr(0, hash);
  if (size_t n = SchemeLength(ref); n > 0) {
    r.scheme = ref.substr(0, n);
    ref.remove_prefix(n + 1);
  }
  if (ref.starts_with("//")) {
    ref.remove_prefix(2);
    size_t end = ref.find_first_of("/?");
    r.authority = ref.substr(0, end);
    ref = end == std::string_view::npos ? std::string_view() : ref.substr(end);
  }
  if (auto q = ref.find('?'); q != std::string_view::npos) {
    r.query = ref.substr(q + 1);
    ref = ref.substr(0, q);
  }
  r.path = ref;
  return r;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  std::vector<std::string_view> out;
  bool absolute = in.starts_with('/');
  if (absolute) in.remove_prefix(1);
  bool trailing = false;
  while (true) {
    size_t slash = in.find('/');
    std::string_view seg = in.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else if (seg == ".") {
      trailing = true;
    } else {
      out.push_back(seg);
      trailing = false;
    }
    if (last) break;
    in.remove_prefix(slash + 1);
  }
  std::string path = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) path += '/';
    path += out[i];
  }
  if (trailing && !path.empty() && !path.ends_with('/')) path += '/';
  return path;
}

// RFC 3986 section 5.2.3, for a base that has an authority.
std::string Merge(std::string_view base_path, std::string_view ref_path) {
  if (base_path.empty()) return "/" + std::string(ref_path);
  return std::string(base_path.substr(0, base_path.rfind('/') + 1)) + std::string(ref_path);
}

// An IPv4 address in its one accepted spelling: four decimals from 0 to 255, dot-separated, without
// leading zeros.
std::optional<platform::IpAddress> DottedQuad(std::string_view text) {
  platform::IpAddress ip;
  for (size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (!text.starts_with('.')) return std::nullopt;
      text.remove_prefix(1);
    }
    size_t n = 0;
    while (n < text.size() && n < 4 && IsDigit(text[n])) ++n;
    if (n == 0 || n > 3 || (n > 1 && text[0] == '0')) return std::nullopt;
    unsigned value = 0;
    for (char c : text.substr(0, n)) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
    ip.bytes[part] = static_cast<uint8_t>(value);
    text.remove_prefix(n);
  }
  if (!text.empty()) return std::nullopt;
  return ip;
}

bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }

// A label that an address reader takes for a number: decimal, octal ("0177") or hex ("0x7f").
bool IsNumeric(std::string_view label) {
  if (label.starts_with("0x")) return std::all_of(label.begin() + 2, label.end(), IsHexDigit);
  return !label.empty() && std::all_of(label.begin(), label.end(), IsDigit);
}

bool IsNameChar(char c) { return (c >= 'a' && c <= 'z') || IsDigit(c) || c == '-' || c == '_'; }

// Settles the host as `written` (any letter case; brackets around IPv6) into `url`: true when it is
// a DNS name or an address in its one accepted spelling.
bool SettleHost(std::string_view written, Url& url) {
  if (written.starts_with('[')) {
    if (written.size() < 2 || !written.ends_with(']')) return false;
    std::string_view inside = written.substr(1, written.size() - 2);
    // Only hex digits, colons and dots: no zone, and nothing a lenient reader might skip.
    if (!std::all_of(inside.begin(), inside.end(),
                     [](char c) { return IsHexDigit(text::AsciiLower(c)) || c == ':' || c == '.'; })) {
      return false;
    }
    auto ip = platform::ParseIp(inside);
    // An IPv4 address spelled as IPv6 ("::ffff:127.0.0.1") is another spelling of it.
    if (!ip || ip->v4) return false;
    url.host = ip->String();
    url.address = ip;
    url.ipv6 = true;
    return true;
  }
  std::string host = text::AsciiLower(written);
  if (host.empty() || host.size() > 254) return false;
  std::string_view labels = host;
  if (labels.ends_with('.')) labels.remove_suffix(1);
  std::string_view last = labels.substr(labels.rfind('.') + 1);
  if (IsNumeric(last)) {
    // Whatever ends in a number is read as an address by the resolver: only the one spelling goes.
    auto ip = DottedQuad(host);
    if (!ip) return false;
    url.host = std::move(host);
    url.address = ip;
    return true;
  }
  for (size_t start = 0; start <= labels.size();) {
    size_t dot = labels.find('.', start);
    std::string_view label = labels.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || !std::all_of(label.begin(), label.end(), IsNameChar))
      return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  url.host = std::move(host);
  return true;
}

// `s` with every byte of 0x80 and above percent-encoded: a request line carries visible ASCII only.
std::string EncodeHighBytes(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

}  // namespace

std::string Url::Authority() const {
  std::string out = ipv6 ? "[" + host + "]" : host;
  if (!defaultPort) out += ":" + port;
  return out;
}

uint16_t Url::PortNumber() const {
  unsigned n = 0;
  for (char c : port) n = n * 10 + static_cast<unsigned>(c - '0');
  return static_cast<uint16_t>(n);
}

std::expected<Url, Error> ParseUrl(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return Fail(std::string(kNotAbsolute));
  }
  Reference r = SplitReference(text);
  if (!r.scheme || !r.authority) return Fail(std::string(kNotAbsolute));
  Url url;
  url.scheme = text::AsciiLower(*r.scheme);
  std::string_view authority = *r.authority;
  // Readers disagree on a backslash here (some take it for a slash), so the host is not certain.
  if (authority.find('\\') != std::string_view::npos) return Fail(std::string(kInvalidHost));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail(std::string(kInvalidHost));
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return Fail(std::string(kInvalidHost));
    if (!rest.empty()) port = rest.substr(1);
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!SettleHost(host, url)) return Fail(std::string(kInvalidHost));
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), IsDigit)) {
    return Fail(std::string(kInvalidPort));
  }
  std::string_view fallback = DefaultPort(url.scheme);
  if (port.empty()) {
    url.port = std::string(fallback);
  } else {
    unsigned long number = std::stoul(std::string(port));
    if (number == 0 || number > 65535) return Fail(std::string(kInvalidPort));
    url.portWritten = true;
    url.port = std::to_string(number);
    url.defaultPort = url.port == fallback;
  }
  url.target = EncodeHighBytes(r.path.empty() ? "/" : r.path);
  if (r.query) url.target += "?" + EncodeHighBytes(*r.query);
  return url;
}

std::optional<std::string> Resolve(std::string_view base_text, std::string_view location) {
  if (!ParseUrl(base_text)) return std::nullopt;
  Reference base = SplitReference(base_text), ref = SplitReference(location);
  std::string_view scheme = ref.scheme ? *ref.scheme : *base.scheme;
  std::string_view authority;
  std::string path;
  std::optional<std::string_view> query = ref.query;
  if (ref.scheme || ref.authority) {
    authority = ref.authority.value_or("");
    path = RemoveDotSegments(ref.path);
  } else {
    authority = *base.authority;
    if (ref.path.empty()) {
      path = std::string(base.path);
      if (!query) query = base.query;
    } else if (ref.path.starts_with('/')) {
      path = RemoveDotSegments(ref.path);
    } else {
      path = RemoveDotSegments(Merge(base.path, ref.path));
    }
  }
  std::string out = fmt::format("{}://{}{}", scheme, authority, path);
  if (query) out += "?" + std::string(*query);
  if (!ParseUrl(out)) return std::nullopt;
  return out;
}

}  // namespace corvantis::http
