// The identity texts (vendor, product, revision, serial number) inside a
// storage device descriptor or an identity answer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace vlm::disks {

// The zero-terminated text at `offset` of `buffer` (0 = none: empty).
// Controllers hand some texts over as hexadecimal digit pairs
// ("4d79" = "My"); those are decoded first. When that fails the
// characters are taken as they stand, and a non-printable one makes the
// text empty. With `swap` every pair of adjacent characters is exchanged
// (serial numbers in ATA word order). Leading and trailing blanks go.
// An offset outside the buffer, or a text without its terminating zero
// inside the buffer, reads up to the buffer's end.
std::string ReadIdentityString(const uint8_t* buffer, size_t size, uint32_t offset, bool swap);

// Leading and trailing blanks removed.
std::string TrimBlanks(const std::string& text);

}  // namespace vlm::disks
