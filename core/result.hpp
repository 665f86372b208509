// Errors as values. A fallible function returns Result<T>; its Error carries the plain,
// human-readable text that users and the front end see, plus the chain of underlying
// causes (outermost first after the message) for command-line reports, and a kind for the
// few callers that act on what went wrong rather than only showing it.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace zindo::core {

enum class ErrorKind {
  Other,
  // A service the work needs could not be reached (its connection refused, or no connection
  // free in time): starting the service or trying again later may help.
  Unavailable,
};

struct Error {
  std::string message;
  std::vector<std::string> causes;  // underlying errors, from the nearest to the root
  ErrorKind kind = ErrorKind::Other;

  Error() = default;
  explicit Error(std::string msg, ErrorKind k = ErrorKind::Other)
      : message(std::move(msg)), kind(k) {}

  // Wraps this error under a new outer message; the old message becomes the first cause.
  // The kind stays: what went wrong has not changed.
  Error context(std::string outer) && {
    Error e(std::move(outer), kind);
    e.causes.reserve(causes.size() + 1);
    e.causes.push_back(std::move(message));
    for (auto& c : causes) e.causes.push_back(std::move(c));
    return e;
  }
};

// std::expected with its whole interface, but a result that is dropped unseen does not
// compile: every failure is handled, passed on or ignored in so many words.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  using std::expected<T, Error>::operator=;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

}  // namespace zindo::core

// ZTRY(expr): evaluates a Result; on error returns it from the enclosing function, otherwise
// yields the value (or nothing for Result<void>).
#define ZTRY(expr)                                                                            \
  ({                                                                                          \
    auto&& zindo_try_result_ = (expr);                                                        \
    if (!zindo_try_result_) return ::std::unexpected(::std::move(zindo_try_result_).error()); \
    ::std::move(zindo_try_result_).value();                                                   \
  })

// ZTRY_CTX(expr, text): as ZTRY, wrapping the error under `text`.
#define ZTRY_CTX(expr, text)                                                          \
  ({                                                                                  \
    auto&& zindo_try_result_ = (expr);                                                \
    if (!zindo_try_result_)                                                           \
      return ::std::unexpected(::std::move(zindo_try_result_).error().context(text)); \
    ::std::move(zindo_try_result_).value();                                           \
  })
