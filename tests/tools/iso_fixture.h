// The ISO adapter tests: a machine with the oscdimg stand-in and small boot
// images in Data\Bin\Oscdimg\ (listed in the digest list), a small source
// folder, and xorriso's view of a built image.
#pragma once
#include <string>

#include "support/run_tool.h"
#include "tools/oscdimg_class.h"
#include "tools_machine.h"

namespace vlm::test {

class IsoMachine : public ToolsMachine {
 protected:
  // The first 4 KiB of a file, read the way the product reads (through a
  // drive letter of the machine).
  std::string ReadThroughPlatform(const std::string& path) {
    auto h = platform::Current().files.CreateFile(path, platform::kGenericRead, platform::kFileShareRead,
                                                  platform::Disposition::OpenExisting);
    if (!h) return "<cannot open>";
    std::string data(4096, '\0');
    uint32_t done = 0;
    if (!h->Read(data.data(), static_cast<uint32_t>(data.size()), done)) return "<cannot read>";
    data.resize(done);
    return data;
  }
  void SetUp() override {
    ToolsMachine::SetUp();
    tools::TOscdimgClass probe(*config_);
    fs::create_directories(Host(probe.ToolPath).parent_path());
    fs::copy_file(program_ / "Data" / "Bin" / "Oscdimg" / WindowsName(probe.ToolPath), Host(probe.ToolPath),
                  fs::copy_options::overwrite_existing);
    // No-emulation boot images only need to be whole sectors for El Torito.
    WriteFile(probe.EtfsbootPath, std::string(2048, '\xEB'));
    WriteFile(probe.GrldrPath, std::string(4096, '\x47'));
    WriteFile(probe.EfisysPath, std::string(1440 * 1024, '\0'));
    for (const auto& f : {probe.ToolPath, probe.EtfsbootPath, probe.GrldrPath, probe.EfisysPath})
      config_->RecordFileDigest(f);
    WriteFile("C:\\Src\\readme.txt", "hello from the image\n");
    WriteFile("C:\\Src\\sources\\boot.wim", std::string(5000, 'w'));
    WriteFile("C:\\Src\\EFI\\Boot\\bootx64.efi", "efi loader");
  }

  static std::string WindowsName(const std::string& path) { return path.substr(path.find_last_of('\\') + 1); }

  // xorriso's report of the El Torito entries and the file listing.
  std::string BootReport(const std::string& isoWindowsPath) {
    return RunTool({"xorriso", "-indev", Host(isoWindowsPath).string(), "-report_el_torito", "plain"}).output;
  }
  std::string Listing(const std::string& isoWindowsPath) {
    return RunTool({"xorriso", "-indev", Host(isoWindowsPath).string(), "-find", "/", "-exec", "lsdl"}).output;
  }
};

}  // namespace vlm::test
