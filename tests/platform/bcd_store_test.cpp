// BCD stores: the device layout, element names, the hive layout as another
// registry reader sees it, and the system stores the machine templates hold.
#include "platform/sim/bcd_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/sim/registry_mounts.h"
#include "platform/sim/sim_services.h"
#include "platform/sim/templates.h"
#include "support/run_tool.h"
#include "support/test_machine.h"

namespace vlm {
namespace {

namespace bcd = sim::bcd;
namespace fs = std::filesystem;

// Reads a little-endian 32-bit value at byte offset at. The top byte is widened to uint32_t before
// the 24-bit shift because a uint8_t promotes to int, and a byte of 0x80 or more shifted by 24
// would not fit in a signed int.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// A GPT partition device encodes to 0x58 bytes, a 0x10-byte lead-in plus the 0x48-byte descriptor
// whose size sits at 0x18. The partition GUID occupies 0x20..0x2F, the style word sits at 0x34,
// and the disk GUID occupies 0x38..0x47.
TEST(BcdDevice, PartitionLayoutIsTheBootLibrarys) {
  bcd::Device gpt;
  gpt.kind = bcd::Device::Kind::Partition;
  gpt.partition.gpt = true;
  gpt.partition.partitionGuid = "{0BDA9BF8-9F8A-472A-AAC8-8044FADFB240}";
  gpt.partition.diskGuid = "{6E1F7C46-0639-4386-82E3-E20C98948025}";
  auto b = bcd::EncodeDevice(gpt);
  ASSERT_EQ(b.size(), 0x58u);
  EXPECT_EQ(U32(b, 0x10), 6u);     // partition
  EXPECT_EQ(U32(b, 0x18), 0x48u);  // descriptor size
  EXPECT_EQ(U32(b, 0x34), 0u);     // GPT
  // GUIDs in the structure's byte order: the first three fields little-endian.
  EXPECT_EQ(b[0x20], 0xF8);
  // Tracing the partition GUID 0BDA9BF8-9F8A-472A-AAC8-...: its first field is stored low byte
  // first, so 0xF8 lands at 0x20 and 0x0B at 0x23. The third field 472A puts 0x2A at 0x26, and the
  // last eight bytes keep their text order, so AA comes at 0x28.
  EXPECT_EQ(b[0x23], 0x0B);
  EXPECT_EQ(b[0x26], 0x2A);
  EXPECT_EQ(b[0x28], 0xAA);
  // The disk GUID 6E1F7C46-...-E20C98948025 starts at 0x38 with 0x46 and ends sixteen bytes later
  // at 0x47 with its last text byte 0x25.
  EXPECT_EQ(b[0x38], 0x46);
  EXPECT_EQ(b[0x47], 0x25);

  // An MBR partition reuses the same slots. Its offset takes the first four bytes at 0x20, where a
  // GPT partition GUID would start, the style word reads 1, and the disk signature sits at 0x38.
  bcd::Device mbr;
  mbr.kind = bcd::Device::Kind::Partition;
  mbr.partition.mbrSignature = 0x12345678;
  mbr.partition.offset = 0x6500000;
  b = bcd::EncodeDevice(mbr);
  EXPECT_EQ(U32(b, 0x20), 0x6500000u);
  EXPECT_EQ(U32(b, 0x34), 1u);  // MBR
  EXPECT_EQ(U32(b, 0x38), 0x12345678u);
}

// A ramdisk starts with the 16-byte options GUID, whose first field ae5534e0, stored low byte
// first, puts 0xE0 at byte 0. The length at 0x18 counts everything after that identifier and the
// kind 3 sits at 0x20. A nested descriptor, whose length at 0x3C counts from 0x38 to the end,
// holds the image's device kind at 0x44. The UTF-16 path with its terminator follows at 0x8C, so
// the 16-character path here gives 0x8C + 2 * 17 = 174 bytes.
TEST(BcdDevice, RamdiskNestsTheImageDeviceAndPath) {
  bcd::Device d;
  d.kind = bcd::Device::Kind::Ramdisk;
  d.parent = bcd::Device::Kind::Boot;
  d.path = "\\boot\\10PE64.wim";
  d.options = "{ae5534e0-a924-466c-36b8-758539a3ee3a}";
  auto b = bcd::EncodeDevice(d);
  EXPECT_EQ(b[0], 0xE0);  // options identifier first
  EXPECT_EQ(U32(b, 0x10), 0u);
  EXPECT_EQ(U32(b, 0x18), b.size() - 0x10);
  EXPECT_EQ(U32(b, 0x20), 3u);  // ramdisk
  EXPECT_EQ(U32(b, 0x3C), b.size() - 0x38);
  EXPECT_EQ(U32(b, 0x44), 5u);  // the image lies on the boot device
  EXPECT_EQ(b[0x8C], '\\');
  EXPECT_EQ(b.size(), 0x8Cu + 2 * (d.path.size() + 1));
}

// Each kind must survive an encode and decode round trip. This includes a ramdisk whose image lies
// on an MBR partition and one whose image lies on the boot device with no partition data.
TEST(BcdDevice, EveryKindDecodesToWhatWasEncoded) {
  std::vector<bcd::Device> cases(6);
  cases[0].kind = bcd::Device::Kind::Boot;
  cases[1].kind = bcd::Device::Kind::Partition;
  // GPT flag false and both GUID strings empty: an MBR partition.
  cases[1].partition = {false, 0xA1B2C3D4, 1048576, "", ""};
  cases[2].kind = bcd::Device::Kind::Partition;
  cases[2].partition = {true, 0, 0, "{11111111-2222-3333-4444-555555555555}", "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}"};
  cases[3].kind = bcd::Device::Kind::Ramdisk;
  cases[3].parent = bcd::Device::Kind::Partition;
  cases[3].partition = cases[1].partition;
  cases[3].path = "\\IVLM\\10PE64.wim";
  cases[3].options = "{2ca8b68d-4e8b-41fb-841c-a4e3d2659e0d}";
  cases[4].kind = bcd::Device::Kind::Locate;
  cases[4].path = "\\windows\\system32\\winload.exe";
  cases[5] = cases[3];
  cases[5].parent = bcd::Device::Kind::Boot;
  cases[5].partition = {};
  for (const auto& d : cases) {
    bcd::Device back = bcd::DecodeDevice(bcd::EncodeDevice(d));
    EXPECT_EQ(back.kind, d.kind);
    EXPECT_EQ(back.partition, d.partition);
    EXPECT_EQ(back.path, d.path);
    EXPECT_EQ(back.options, d.options);
    // The parent kind is compared only for ramdisks, the cases that set it.
    if (d.kind == bcd::Device::Kind::Ramdisk) {
      EXPECT_EQ(back.parent, d.parent);
    }
  }
  // A buffer of twenty zero bytes decodes to the Unknown kind.
  EXPECT_EQ(bcd::DecodeDevice(std::vector<uint8_t>(20, 0)).kind, bcd::Device::Kind::Unknown);
}

// Name lookups depend on the object type. "default" resolves on the boot manager but not on an OS
// loader. "osdevice" resolves on OS loaders and inherit objects but not on the boot manager.
// "custom:" takes a hex id, yet "custom:9" is refused on the boot manager, and the capitalised
// "Description" also resolves.
TEST(BcdElements, NamesDependOnTheObjectType) {
  struct Case {
    const char* name;
    uint32_t object;
    std::optional<uint32_t> type;
  };
  const Case cases[] = {
      {"description", bcd::kBootMgr, 0x12000004},
      {"Description", bcd::kDeviceOptions, 0x12000004},
      {"default", bcd::kBootMgr, 0x23000003},
      {"default", bcd::kOsLoader, std::nullopt},
      {"osdevice", bcd::kOsLoader, 0x21000001},
      {"osdevice", bcd::kBootMgr, std::nullopt},
      {"osdevice", bcd::kInheritOsLoader, 0x21000001},
      {"GraphicsForceHighestMode", bcd::kOsLoader, 0x16000054},
      {"GraphicsResolution", bcd::kOsLoader, 0x15000052},
      {"bootmenupolicy", bcd::kOsLoader, 0x250000C2},
      {"ramdisksdidevice", bcd::kDeviceOptions, 0x31000003},
      {"ramdisksdidevice", bcd::kOsLoader, std::nullopt},
      {"nointegritychecks", bcd::kBootMgr, 0x16000048},
      {"custom:26000054", bcd::kBootSector, 0x26000054},
      {"custom:9", bcd::kBootMgr, std::nullopt},
      {"nosuchelement", bcd::kOsLoader, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bcd::ElementByName(c.name, c.object), c.type) << c.name;
  // The reverse lookup shows one id naming different elements per object type. An id with no name
  // on that object comes back in the custom: form.
  EXPECT_EQ(bcd::ElementName(0x23000003, bcd::kBootMgr), "default");
  EXPECT_EQ(bcd::ElementName(0x23000003, bcd::kOsLoader), "resumeobject");
  EXPECT_EQ(bcd::ElementName(0x26000054, bcd::kBootMgr), "custom:26000054");
  // Integer values have names as well. "forceenable" maps to 1 for element 0x25000021, value 0 of
  // element 0x15000052 reads as "1024x768", and an unknown value name yields nothing.
  EXPECT_EQ(bcd::IntegerByName(0x25000021, bcd::kOsLoader, "forceenable"), 1u);
  EXPECT_EQ(bcd::IntegerName(0x15000052, bcd::kOsLoader, 0), "1024x768");
  EXPECT_FALSE(bcd::IntegerByName(0x25000020, bcd::kOsLoader, "Sometimes"));
}

// The store is created empty, then filled through a writable handle inside a scope and committed.
// The scope destroys that handle before the file is opened again read-only.
TEST(BcdStore, ObjectsAndElementsSurviveReopeningAndReadAsAHive) {
  test::TestMachine tm;
  const fs::path file = tm.Dir() / "BCD";
  std::string error;
  ASSERT_TRUE(bcd::Store::CreateEmpty(file, error)) << error;
  {
    auto store = bcd::Store::Open(file, true, error);
    ASSERT_TRUE(store) << error;
    const std::string id = "{E2F00EF7-AF5F-48D4-99A2-7B1C6F57E63D}";
    ASSERT_TRUE(store->Create(id, bcd::kOsLoader));
    // Object ids compare without regard to case, so the lowercase spelling of an existing id is
    // refused.
    EXPECT_FALSE(store->Create("{e2f00ef7-af5f-48d4-99a2-7b1c6f57e63d}", bcd::kOsLoader));
    ASSERT_TRUE(store->SetElement(id, 0x12000004, bcd::StringValue("启动 PE")));
    ASSERT_TRUE(store->SetElement(id, 0x25000020, bcd::IntegerValue(3)));
    ASSERT_TRUE(store->SetElement(id, 0x26000022, bcd::BooleanValue(true)));
    ASSERT_TRUE(store->Create(bcd::kBootMgrId, bcd::kBootMgr));
    // The boot manager's object list refers to the loader by its lowercase id.
    ASSERT_TRUE(store->SetElement(bcd::kBootMgrId, 0x24000001, bcd::ObjectListValue({"{e2f00ef7-af5f-48d4-99a2-7b1c6f57e63d}"})));
    ASSERT_TRUE(store->Commit(error)) << error;
  }
  auto store = bcd::Store::Open(file, false, error);
  ASSERT_TRUE(store) << error;
  // Find returns the stored spelling, which is lowercase even though the object was created with
  // uppercase letters.
  EXPECT_EQ(store->Find("{E2F00EF7-AF5F-48D4-99A2-7B1C6F57E63D}"), "{e2f00ef7-af5f-48d4-99a2-7b1c6f57e63d}");
  EXPECT_EQ(store->Type("{e2f00ef7-af5f-48d4-99a2-7b1c6f57e63d}"), bcd::kOsLoader);
  EXPECT_EQ(store->Elements("{e2f00ef7-af5f-48d4-99a2-7b1c6f57e63d}"),
            (std::vector<uint32_t>{0x12000004, 0x25000020, 0x26000022}));
  EXPECT_EQ(store->String("{e2f00ef7-af5f-48d4-99a2-7b1c6f57e63d}", 0x12000004), "启动 PE");

  // A separate hive reader exports the whole file. The expected lines show the Description and
  // Objects keys and one key per element under Elements. An integer is stored as eight
  // little-endian bytes in a hex(3) binary value, and a boolean as a single byte, which the
  // trailing newline proves. The boot manager's object list is a hex(7) multi-string under its own
  // key.
  auto r = test::RunTool({"hivexregedit", "--export", file.string(), "\\"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  for (const char* line : {"[\\Description]", "[\\Objects\\{e2f00ef7-af5f-48d4-99a2-7b1c6f57e63d}\\Description]",
                           "\"Type\"=dword:10200003", "[\\Objects\\{e2f00ef7-af5f-48d4-99a2-7b1c6f57e63d}\\Elements\\25000020]",
                           "\"Element\"=hex(3):03,00,00,00,00,00,00,00",
                           "[\\Objects\\{e2f00ef7-af5f-48d4-99a2-7b1c6f57e63d}\\Elements\\26000022]",
                           "\"Element\"=hex(3):01\n", "[\\Objects\\{9dea862c-5cdd-4e70-acc1-f32b344d4795}\\Elements\\24000001]",
                           "\"Element\"=hex(7):"})
    EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
}

// Open reports a failure as a system error text in error. A missing path gives the file-not-found
// text, and a file that is not a hive gives the corrupt-database text.
TEST(BcdStore, OpeningSomethingElseFailsWithAReason) {
  test::TestMachine tm;
  std::string error;
  EXPECT_FALSE(bcd::Store::Open(tm.Dir() / "missing", false, error));
  EXPECT_EQ(error, "The system cannot find the file specified.");
  std::ofstream(tm.Dir() / "text") << "not a hive";
  EXPECT_FALSE(bcd::Store::Open(tm.Dir() / "text", false, error));
  EXPECT_EQ(error, "The configuration registry database is corrupt.");
}

// The templates' system stores, and the registry loading them.
struct SystemStoreCase {
  const char* templateName;
  const char* file;         // relative to the boot volume's root, empty = none
  const char* bootDevice;   // the boot manager's device
  // Expected path element of the machine's current loader object.
  const char* loaderPath;
};

// Makes gtest print the template name for a parameter instead of its raw bytes.
void PrintTo(const SystemStoreCase& c, std::ostream* os) { *os << c.templateName; }

class SystemStoreTest : public ::testing::TestWithParam<SystemStoreCase> {};

// Builds a machine from the template and checks several things: the store file is found at the
// expected place, the registry lists it as the BCD00000000 key under LocalMachine, and the boot
// manager's device and default loader match the case. A template without a store must show none of
// these.
TEST_P(SystemStoreTest, TemplateHoldsTheStoreAndTheRegistryLoadsIt) {
  const auto& c = GetParam();
  const fs::path dir = test::MakeTempDir("vlm-bcdsys");
  auto machine = sim::CreateMachine(dir / "m", c.templateName);
  auto file = sim::FindSystemStoreFile(*machine);
  auto registry = sim::CreateRegistry(*machine);
  // A failing enumeration counts as no subkeys, so loaded is false rather than the test stopping
  // there.
  const std::vector<std::string> top =
      registry->EnumSubKeys(platform::RegRoot::LocalMachine, "").value_or(std::vector<std::string>{});
  const bool loaded = std::find(top.begin(), top.end(), "BCD00000000") != top.end();
  if (!*c.file) {
    EXPECT_FALSE(file);
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(bcd::CurrentLoaderId(*machine));
    fs::remove_all(dir);
    return;
  }
  ASSERT_TRUE(file);
  // Compares the path's tail with c.file using the generic form, whose separators are forward
  // slashes like c.file's.
  EXPECT_EQ(file->generic_string().substr(file->generic_string().size() - std::string(c.file).size()), c.file);
  EXPECT_TRUE(loaded);
  auto keyName = registry->ReadValue(platform::RegRoot::LocalMachine, "BCD00000000\\Description", "KeyName");
  ASSERT_TRUE(keyName);
  EXPECT_EQ(keyName->AsString(), "BCD00000000");

  std::string error;
  auto store = bcd::Store::Open(*file, false, error);
  ASSERT_TRUE(store) << error;
  auto bootDevice = store->DeviceOf(bcd::kBootMgrId, bcd::el::kDevice);
  ASSERT_TRUE(bootDevice);
  EXPECT_EQ(bcd::DeviceText(*machine, *bootDevice, false), c.bootDevice);
  // The current loader must be the boot manager's default entry, with its OS device reading as C:.
  auto current = bcd::CurrentLoaderId(*machine);
  ASSERT_TRUE(current);
  EXPECT_EQ(store->String(bcd::kBootMgrId, bcd::el::kDefault), *current);
  EXPECT_EQ(bcd::DeviceText(*machine, *store->DeviceOf(*current, bcd::el::kOsDevice), false), "partition=C:");
  EXPECT_EQ(store->String(*current, bcd::el::kPath), c.loaderPath);
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Templates, SystemStoreTest,
    ::testing::Values(SystemStoreCase{"win10-uefi", "EFI/Microsoft/Boot/BCD", "partition=\\Device\\HarddiskVolume1",
                                      "\\Windows\\system32\\winload.efi"},
                      SystemStoreCase{"win7-bios", "Boot/BCD", "partition=\\Device\\HarddiskVolume1",
                                      "\\Windows\\system32\\winload.exe"},
                      SystemStoreCase{"winxp", "", "", ""}),
    [](const auto& info) {
      // Parameter names may hold only letters, digits and underscores, so the template names'
      // hyphens become underscores.
      std::string n = info.param.templateName;
      std::replace(n.begin(), n.end(), '-', '_');
      return n;
    });

}  // namespace
}  // namespace vlm
