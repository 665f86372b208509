# Writes OUT: a C++ file with the bytes of each WOFF2 file of the sign-in page as an array.
# cmake -DDIR=<fonts folder> -DOUT=<file.cpp> -P embed.cmake
set(fonts outfit-latin-wght-normal fraunces-latin-wght-normal ibm-plex-mono-latin-400-normal
          ibm-plex-mono-latin-600-normal)
set(text "// Generated from desktop/fonts by embed.cmake; do not edit.\n#include <cstdint>\n#include <span>\n\nnamespace zindo::desktop::auth_callback::fonts {\n")
foreach(f ${fonts})
  file(READ ${DIR}/${f}.woff2 hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(MAKE_C_IDENTIFIER ${f} id)
  string(APPEND text "static const std::uint8_t ${id}_data[] = {${bytes}};\n")
  string(APPEND text "std::span<const std::uint8_t> ${id}() { return ${id}_data; }\n")
endforeach()
string(APPEND text "}  // namespace zindo::desktop::auth_callback::fonts\n")
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
