#include "core/dynlib.hpp"

#include <dlfcn.h>

namespace zindo::core::dynlib {

Result<Library> Library::open(std::initializer_list<const char*> names, std::string_view shown) {
  std::string first_error;
  for (const char* name : names) {
    // Bound at once: a library whose own dependencies are missing fails here, as a value,
    // rather than ending the program at its first call.
    if (void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL))
      return Library(handle, std::string(shown));
    if (first_error.empty())
      if (const char* e = ::dlerror()) first_error = e;
  }
  std::string message = std::string(shown) + " is not installed";
  if (!first_error.empty()) message += " (" + first_error + ")";
  return fail(std::move(message));
}

void* Library::find(const char* symbol) const {
  return ::dlsym(handle_, symbol);
}

std::unexpected<Error> Library::missing(const char* symbol) const {
  return fail(shown_ + " is too old: it lacks " + symbol);
}

}  // namespace zindo::core::dynlib
