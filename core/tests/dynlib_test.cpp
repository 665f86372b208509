/*
 * Loads zlib at run time and compares the functions it binds with the same zlib linked into the
 * test program. One path opens a library by a list of names and binds single functions; the other
 * fills a whole table through load, which keeps it for later calls. Failures come back as messages
 * naming the library or the function.
 */
#include "core/dynlib.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

namespace zindo::core::dynlib {
namespace {

TEST(Dynlib, OpensTheFirstNameThatLoadsAndBindsItsFunctions) {
  auto lib = Library::open({"libzindo-absent.so.0", "libz.so.1"}, "zlib");
  ASSERT_TRUE(lib) << lib.error().message;
  decltype(&::zlibVersion) version = nullptr;
  ASSERT_TRUE(lib->bind(version, "zlibVersion"));
  EXPECT_STREQ(version(), ::zlibVersion());

  // The library is open at this point, so the error blames its age and names the function it
  // lacks.
  auto missing = lib->bind(version, "zlib_no_such_function");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "zlib is too old: it lacks zlib_no_such_function");
}

// Applies X to each function name, so this one list gives the table its members.
#define ZLIB_FUNCTIONS(X) X(zlibVersion) X(crc32)
ZINDO_DYNLIB_TABLE(Zlib, ZLIB_FUNCTIONS)

TEST(Dynlib, ATableIsLoadedOnceWithEveryFunctionBound) {
  const auto& zlib = load<Zlib>({"libz.so.1"}, "zlib");
  ASSERT_TRUE(zlib) << zlib.error().message;
  EXPECT_STREQ(zlib->zlibVersion(), ::zlibVersion());
  const unsigned char abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(zlib->crc32(0, abc, 3), 0x352441c2u);
  // Later calls are the same table, whatever names they pass.
  EXPECT_EQ(&load<Zlib>({"libzindo-absent.so.0"}, "zlib"), &zlib);
}

TEST(Dynlib, AMissingLibraryIsAnErrorThatNamesIt) {
  auto lib =
      Library::open({"libzindo-absent.so.0", "/nonexistent/libzindo-absent.so"}, "libzindo-absent");
  ASSERT_FALSE(lib);
  EXPECT_TRUE(lib.error().message.starts_with("libzindo-absent is not installed ("))
      << lib.error().message;
  EXPECT_NE(lib.error().message.find("libzindo-absent.so.0"), std::string::npos)
      << lib.error().message;
}

}  // namespace
}  // namespace zindo::core::dynlib
