// Secrets in URLs. The user information of a URL may carry a password (a proxy's above all); wherever
// such a URL reaches a log line or an error text, the password shows as eight asterisks and the rest of
// the URL as it was. Pure functions, safe from any task.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace corvantis::log {

// The masked form of every secret in log lines and error texts.
inline constexpr std::string_view kMasked = "********";

// One URL, given whole, with the password of its user information masked:
// "http://user:secret@host:3128" becomes "http://user:********@host:3128", also without a scheme
// ("user:********@host:3128"). However malformed the URL, no password survives: when an "@" comes
// after a "/", "?" or "#", it may end a password that holds those characters unencoded, so everything
// from the start of the authority up to the last "@" is masked ("http://user:se/cr?et@host" becomes
// "http://********@host"; so does the path of "http://host:1/a@b", which cannot be told apart). A URL
// without a colon before its last "@" (no password) comes back unchanged.
std::string RedactUrl(std::string_view url);

// A text that may quote URLs anywhere, such as a library's error message. Every URL of `known` quoted
// as given is replaced by its RedactUrl form (so a password with blanks or quotes is caught too), and
// then any other user information with a password ("user:secret@" of a URL, with or without a scheme)
// is masked as well, by the same rule as RedactUrl's.
std::string RedactUrls(std::string_view text, std::span<const std::string_view> known);

}  // namespace corvantis::log
