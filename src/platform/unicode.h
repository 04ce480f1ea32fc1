// UTF-8 (the program's strings) to and from UTF-16 (what the system's wide
// interfaces, registry hives, shell links and GPT names hold).
#pragma once
#include <string>
#include <string_view>

namespace vlm::platform {

// Malformed UTF-8 sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
// A lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16);

}  // namespace vlm::platform
