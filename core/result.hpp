// Errors as values. A fallible function returns Result<T>; its Error carries the plain,
// human-readable text that users and the front end see, plus the chain of underlying
// causes (outermost first after the message) for command-line reports.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace zindo::core {

struct Error {
  std::string message;
  std::vector<std::string> causes;  // underlying errors, from the nearest to the root

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}

  // Wraps this error under a new outer message; the old message becomes the first cause.
  Error context(std::string outer) && {
    Error e(std::move(outer));
    e.causes.reserve(causes.size() + 1);
    e.causes.push_back(std::move(message));
    for (auto& c : causes) e.causes.push_back(std::move(c));
    return e;
  }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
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
