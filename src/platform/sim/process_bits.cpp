/*
 * 32-bit unless VELMORIN_PROCESS_BITS is exactly "64"; unset or any other value means 32-bit.
 */
#include "platform/sim/process_bits.h"

#include <cstdlib>
#include <string_view>

namespace vlm::sim {

bool ProcessIs32Bit() {
  const char* bits = std::getenv("VELMORIN_PROCESS_BITS");
  return !(bits && std::string_view(bits) == "64");
}

}  // namespace vlm::sim
