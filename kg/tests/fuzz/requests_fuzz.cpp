// A tool's arguments as the agent sent them: the JSON text read into an ArgValue, then every
// request record of the kg tools read from it, as the server does for each call.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kg/requests.hpp"

using namespace zindo::kg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = ArgValue::parse(text);
  if (!value) return 0;
  (void)QueryReq::read(*value);
  (void)ForgetReq::read(*value);
  (void)CompactReq::read(*value);
  (void)RelatedReq::read(*value);
  (void)read_link_request(*value);
  (void)AboutFileReq::read(*value);
  (void)RememberReq::read(*value);
  (void)RecordAttemptReq::read(*value);
  (void)WriteDecisionReq::read(*value);
  if (const auto* members = value->object())
    for (const auto& m : *members)
      if (const auto* s = m.value.string()) (void)args::parse_uuid(*s);
  return 0;
}
