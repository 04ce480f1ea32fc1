// Whether the current process runs as a 32-bit program. The product is a
// 32-bit program; stand-ins and tests may say otherwise with
// VELMORIN_PROCESS_BITS=64 ("32" is the default).
#pragma once

namespace vlm::sim {

bool ProcessIs32Bit();

}  // namespace vlm::sim
