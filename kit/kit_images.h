// Small binary files of the kit made from scratch, byte for byte the same on
// every build: single-colour JPEG pictures, icons, the ramdisk SDI file and
// a DOS program.
#pragma once
#include <cstdint>
#include <string>

namespace vlm::kit {

struct Rgb {
  uint8_t r, g, b;
};

// A baseline JPEG of one colour; width and height are multiples of 8.
std::string SolidJpeg(int width, int height, Rgb colour);
// A 16 x 16, 32-bit icon: a square of `colour` on a transparent edge.
std::string SquareIcon(Rgb colour);
// A ramdisk set-up file: the SDI signature and an empty blob table.
std::string SdiFile(size_t size);
// A DOS .COM program that prints `message` and returns.
std::string DosMessageProgram(const std::string& message);

}  // namespace vlm::kit
