// Shared libraries that only some features use, opened on their first use instead of by the
// dynamic loader when the program starts: start-up does not pay for binding them, and a
// machine without one still runs everything else, the feature failing with a plain error.
//
// A user lists the functions it calls once, as a table typed by the library's own header,
// and loads it where the feature starts:
//
//   #define CURL_FUNCTIONS(X) X(curl_easy_init) X(curl_easy_cleanup)
//   ZINDO_DYNLIB_TABLE(Curl, CURL_FUNCTIONS)
//   const core::Result<Curl>& curl = core::dynlib::load<Curl>({"libcurl.so.4"}, "libcurl");
//
// The library stays loaded for the life of the process, so the functions never dangle.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace zindo::core::dynlib {

class Library {
 public:
  // The first of `names` (sonames, or paths) that loads, with all its symbols bound now; the
  // error names the library as `shown` ("libcurl is not installed: …").
  static Result<Library> open(std::initializer_list<const char*> names, std::string_view shown);

  // `symbol` as a function of the type of `out`, or an error that says the library lacks it.
  template <class F>
  Result<> bind(F*& out, const char* symbol) const {
    void* p = find(symbol);
    if (!p) return missing(symbol);
    out = reinterpret_cast<F*>(p);
    return {};
  }

 private:
  Library(void* handle, std::string shown) : handle_(handle), shown_(std::move(shown)) {}
  void* find(const char* symbol) const;
  std::unexpected<Error> missing(const char* symbol) const;

  void* handle_;
  std::string shown_;
};

// The table `Api` (see ZINDO_DYNLIB_TABLE) from the first of `names` that loads, opened and
// bound on the first call; every later call gives the same table, or the same error.
template <class Api>
const Result<Api>& load(std::initializer_list<const char*> names, std::string_view shown) {
  static const Result<Api> loaded = [&]() -> Result<Api> {
    auto lib = ZTRY(Library::open(names, shown));
    return Api::bind(lib);
  }();
  return loaded;
}

}  // namespace zindo::core::dynlib

// A member of a function table: a pointer typed as the library header declares `name`.
#define ZINDO_DYNLIB_MEMBER(name) decltype(&::name) name = nullptr;
#define ZINDO_DYNLIB_BIND_(name) ZTRY(lib.bind(api.name, #name));

// struct Name: a member for each function that LIST (an X-macro list) names, and
// Name::bind(lib), which resolves them all or fails with the first one the library lacks.
#define ZINDO_DYNLIB_TABLE(Name, LIST)                                                   \
  struct Name {                                                                          \
    LIST(ZINDO_DYNLIB_MEMBER)                                                            \
    static ::zindo::core::Result<Name> bind(const ::zindo::core::dynlib::Library& lib) { \
      Name api;                                                                          \
      LIST(ZINDO_DYNLIB_BIND_)                                                           \
      return api;                                                                        \
    }                                                                                    \
  };
