// The IPC argument decoder: the arguments of one call as the front end sends them (JSON
// text), every member decoded as each argument type a command may ask for, and as a channel.
// A value either converts or yields the reader's detail text, which is never empty. The
// message reader (long byte arrays as binary values) must accept exactly what the general
// reader accepts and give the same value once its binaries are arrays again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/commands.hpp"

using namespace zindo;
using namespace zindo::desktop;

namespace {

template <class T>
void decode(const core::Json& value) {
  T out{};
  auto error = decode_value(value, out);
  if (!error) return;
  if (error->empty()) std::abort();
  (void)invalid_args("cmd", "key", *error);
}

void decode_all(const core::Json& v) {
  decode<std::string>(v);
  decode<bool>(v);
  decode<std::uint8_t>(v);
  decode<std::uint16_t>(v);
  decode<std::uint32_t>(v);
  decode<std::uint64_t>(v);
  decode<std::int64_t>(v);
  decode<Bytes>(v);
  decode<StringMap>(v);
  decode<ImagePair>(v);
  decode<std::vector<std::string>>(v);
  decode<std::optional<std::vector<std::uint32_t>>>(v);
  (void)shell::parse_channel(v, shell::Caller{"main", "zindo://localhost"});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto general = core::parse_json(text);
  auto bytes = core::parse_json_bytes(text);
  if (bool(general) != bool(bytes)) std::abort();
  if (bytes) {
    if (bytes->is_object())
      for (const auto& [key, value] : bytes->items()) decode_all(value);
    core::Json back = *bytes;
    core::binary_to_arrays(back);
    if (back != *general) std::abort();
  } else if (bytes.error().message != general.error().message) {
    std::abort();
  }
  auto args = core::Json::parse(data, data + size, nullptr, false);
  if (args.is_discarded()) return 0;
  decode_all(args);
  if (args.is_object())
    for (const auto& [key, value] : args.items()) decode_all(value);
  return 0;
}
