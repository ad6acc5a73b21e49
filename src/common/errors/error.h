// Error values: what a failing operation returns instead of throwing.
//
// An Error carries the exact text the system defines for the failure and a kind, so that a caller that
// must tell one failure from another (an authentication failure, a time-out, a bad configuration...)
// can do so without comparing texts. Errors are plain values: copy them, store them, log them.
//
// Operations with a result return std::expected<T, Error>; operations without one return Status
// (std::expected<void, Error>), so success is `return {};` and failure `return Fail("text");`.
// Status and Error are [[nodiscard]]: a failure nobody looked at is a bug, so a caller that really has
// nothing to do with one says so with (void) and a comment giving the reason.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace corvantis {

enum class ErrorKind {
  kGeneric,
  kTimeout,               // a network exchange ran out of time
  kAuthFailed,            // the intake service refused our credentials
  kBadFormat,             // a configuration value is malformed
  kChecksum,              // a downloaded file does not have the expected MD5
  kOsArch,                // a module manifest is for another platform
  kModuleAlreadyRunning,  // a module process is already running
  kNotFound,              // a file or directory does not exist
  kTooLarge,              // outside input beyond its size limit
  kCancelled,             // the owner of a network exchange called it off (a stop)
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kGeneric, int sysErrno = 0)
      : text_(std::move(text)), kind_(kind), errno_(sysErrno) {}

  // The text the system defines for this failure, letter for letter.
  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  bool Is(ErrorKind k) const { return kind_ == k; }
  // The operating-system error number behind the failure, 0 when there is none.
  int sysErrno() const { return errno_; }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kGeneric;
  int errno_ = 0;
};

// std::expected<void, Error> under a name of its own, only so that the compiler warns when one is dropped
// (an alias cannot carry [[nodiscard]]). Everything else is std::expected's.
class [[nodiscard]] Status : public std::expected<void, Error> {
 public:
  using std::expected<void, Error>::expected;
  Status() = default;
  Status(std::expected<void, Error> e)
      : std::expected<void, Error>(std::move(e)) {}  // NOLINT: implicit on purpose
};

// Fail("text") builds the failed side of any std::expected.
inline std::unexpected<Error> Fail(std::string text, ErrorKind kind = ErrorKind::kGeneric) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace corvantis

// Errors print as their text, in log lines and in fmt::format alike.
template <>
struct fmt::formatter<corvantis::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const corvantis::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
