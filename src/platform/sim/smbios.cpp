// The SMBIOS structure table of a machine, made from its description:
// BIOS (0), System (1), Baseboard (2), Chassis (3), Processor (4), Memory
// Device (17) and End (127), laid out as SMBIOS 2.8 defines them.
#include <cstring>
#include <string>
#include <vector>

#include "platform/sim/templates.h"

namespace vlm::sim {

namespace {

class Structure {
 public:
  Structure(uint8_t type, uint8_t length, uint16_t handle) : bytes_(length, 0) {
    bytes_[0] = type;
    bytes_[1] = length;
    Word(2, handle);
  }
  void Byte(size_t at, uint8_t v) { bytes_.at(at) = v; }
  void Word(size_t at, uint16_t v) {
    Byte(at, static_cast<uint8_t>(v));
    Byte(at + 1, static_cast<uint8_t>(v >> 8));
  }
  void Dword(size_t at, uint32_t v) {
    Word(at, static_cast<uint16_t>(v));
    Word(at + 2, static_cast<uint16_t>(v >> 16));
  }
  // Adds a string to the set and stores its number at `at` (0 for empty).
  void String(size_t at, const std::string& s) {
    if (s.empty()) {
      Byte(at, 0);
      return;
    }
    std::string clean = s.substr(0, 64);
    for (char& c : clean)
      if (c == '\0') c = ' ';
    strings_.push_back(clean);
    Byte(at, static_cast<uint8_t>(strings_.size()));
  }
  void AppendTo(std::string& out) const {
    out.append(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
    if (strings_.empty()) {
      out.append(2, '\0');
      return;
    }
    for (const auto& s : strings_) {
      out += s;
      out += '\0';
    }
    out += '\0';
  }

 private:
  std::vector<uint8_t> bytes_;
  std::vector<std::string> strings_;
};

// A stable UUID for the machine from its names (FNV-1a, two rounds).
void MachineUuid(const MachineInfo& info, uint8_t out[16]) {
  std::string seed = info.computerName + "|" + info.systemManufacturer + "|" + info.systemProduct;
  uint64_t a = 1469598103934665603ull, b = 0x9e3779b97f4a7c15ull;
  for (unsigned char c : seed) {
    a = (a ^ c) * 1099511628211ull;
    b = (b ^ c) * 0x100000001b3ull + 0x7f4a7c15;
  }
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(a >> (8 * i));
    out[8 + i] = static_cast<uint8_t>(b >> (8 * i));
  }
  out[7] = static_cast<uint8_t>((out[7] & 0x0F) | 0x40);  // version 4 (stored little-endian)
  out[8] = static_cast<uint8_t>((out[8] & 0x3F) | 0x80);  // variant
}

}  // namespace

void WriteSmbiosTable(const fs::path& file, const MachineInfo& info) {
  std::string table;
  const bool uefi = info.firmware == "uefi";

  Structure bios(0, 0x18, 0x0000);
  bios.String(4, info.biosVendor);
  bios.String(5, info.biosVersion);
  bios.Word(6, 0xF000);  // starting address segment
  bios.String(8, "01/15/2021");
  bios.Byte(9, 0xFF);  // ROM size: 16 MiB and more
  // Characteristics: PCI, BIOS upgradeable, shadowing, boot from CD,
  // selectable boot, EDD.
  bios.Dword(10, (1u << 7) | (1u << 11) | (1u << 12) | (1u << 15) | (1u << 16) | (1u << 19));
  bios.Byte(18, 0x01);                           // ACPI
  bios.Byte(19, uefi ? 0x0C : 0x04);             // targeted content distribution, UEFI
  bios.Byte(20, 1);                              // BIOS release 1.x
  bios.Byte(21, 20);
  bios.Byte(22, 0xFF);                           // no embedded controller firmware
  bios.Byte(23, 0xFF);
  bios.AppendTo(table);

  Structure system(1, 0x1B, 0x0001);
  system.String(4, info.systemManufacturer);
  system.String(5, info.systemProduct);
  system.String(6, "1.0");
  system.String(7, "VLM" + std::to_string(info.memoryBytes >> 20));
  uint8_t uuid[16];
  MachineUuid(info, uuid);
  for (int i = 0; i < 16; ++i) system.Byte(8 + i, uuid[i]);
  system.Byte(24, 0x06);  // wake-up type: power switch
  system.String(25, info.systemProduct);
  system.String(26, info.systemManufacturer);
  system.AppendTo(table);

  Structure board(2, 0x0F, 0x0002);
  board.String(4, info.boardManufacturer);
  board.String(5, info.boardProduct);
  board.String(6, "1.0");
  board.String(7, "BSN" + std::to_string(info.memoryBytes >> 30));
  board.Byte(9, 0x09);       // hosting board, replaceable
  board.Word(11, 0x0003);    // the chassis
  board.Byte(13, 0x0A);      // motherboard
  board.AppendTo(table);

  Structure chassis(3, 0x15, 0x0003);
  chassis.String(4, info.systemManufacturer);
  chassis.Byte(5, info.chassisType);
  chassis.Byte(9, 0x03);   // boot-up state: safe
  chassis.Byte(10, 0x03);  // power supply: safe
  chassis.Byte(11, 0x03);  // thermal: safe
  chassis.Byte(12, 0x03);  // security: none
  chassis.Byte(20, 0x03);  // contained element record length
  chassis.AppendTo(table);

  Structure cpu(4, 0x2A, 0x0004);
  cpu.String(4, "U3E1");
  cpu.Byte(5, 0x03);  // central processor
  cpu.Byte(6, 0xFE);  // family: see processor family 2
  cpu.String(7, info.cpuVendor);
  cpu.String(16, info.cpuName);
  cpu.Byte(17, 0x80 | 12);  // 1.2 V
  cpu.Word(18, 100);        // external clock, MHz
  cpu.Word(20, 4000);       // max speed
  cpu.Word(22, 2800);       // current speed
  cpu.Byte(24, 0x41);       // populated, enabled
  cpu.Byte(25, 0x01);       // upgrade: other
  cpu.Word(26, 0xFFFF);     // no cache information
  cpu.Word(28, 0xFFFF);
  cpu.Word(30, 0xFFFF);
  cpu.Byte(35, 4);  // cores
  cpu.Byte(36, 4);  // enabled cores
  cpu.Byte(37, 4);  // threads
  cpu.Word(38, 0x04);  // 64-bit capable
  cpu.Word(40, info.cpuVendor == "AuthenticAMD" ? 0x6B : 0xCD);
  cpu.AppendTo(table);

  Structure memory(17, 0x22, 0x0011);
  memory.Word(4, 0xFFFE);  // no physical memory array structure in this table
  memory.Word(6, 0xFFFE);
  memory.Word(8, 64);
  memory.Word(10, 64);
  const uint64_t mib = info.memoryBytes >> 20;
  if (mib < 0x7FFF) {
    memory.Word(12, static_cast<uint16_t>(mib));
  } else {
    memory.Word(12, 0x7FFF);
    memory.Dword(28, static_cast<uint32_t>(mib));
  }
  memory.Byte(14, 0x09);  // DIMM
  memory.String(16, "DIMM 0");
  memory.String(17, "BANK 0");
  memory.Byte(18, 0x1A);  // DDR4
  memory.Word(19, 0x0080);  // synchronous
  memory.Word(21, 2666);
  memory.Byte(27, 1);
  memory.Word(32, 2666);
  memory.AppendTo(table);

  Structure end(127, 0x04, 0xFEFF);
  end.AppendTo(table);

  WriteFileAtomically(file, table);
}

}  // namespace vlm::sim
