// A file-system utility library for the check-disk tests: the simulated PC
// has none of its own. Its "Chkdsk" export plays the outcomes listed in the
// environment variable VLM_TEST_FMIFS_SCRIPT, one per call, comma separated:
//   ok          prints that no problems were found, then reports success
//   problems    prints that problems were found, then reports failure
//   unfinished  reports failure without any text
// and records each call's arguments for the test to read back.
#include <cstdlib>
#include <cstdint>
#include <string>

namespace {

using Callback = unsigned char (*)(int command, uint32_t subAction, void* actionInfo);

struct TextOutput {
  uint32_t lines;
  const char* output;
};

int gCalls = 0;
std::string gLastCall;

std::string Narrow(const char16_t* text) {
  std::string out;
  for (; text && *text; ++text) out += static_cast<char>(*text);
  return out;
}

std::string Outcome(int call) {
  const char* script = std::getenv("VLM_TEST_FMIFS_SCRIPT");
  std::string s = script ? script : "ok";
  size_t start = 0;
  for (int i = 0; i < call; ++i) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) return "unfinished";
    start = comma + 1;
  }
  return s.substr(start, s.find(',', start) - start);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void Chkdsk(const char16_t* driveRoot, const char16_t* format,
                                                   int correctErrors, int verbose, int checkOnlyIfDirty, int scanDrive,
                                                   void*, void*, Callback callback) {
  gLastCall = Narrow(driveRoot) + " " + Narrow(format) + " " + std::to_string(correctErrors) +
              std::to_string(verbose) + std::to_string(checkOnlyIfDirty) + std::to_string(scanDrive);
  std::string outcome = Outcome(gCalls++);
  unsigned char success = 0;
  if (outcome == "ok") {
    TextOutput text{1, "Windows has scanned the file system and found no problems."};
    callback(0x0E, 0, &text);
    success = 1;
  } else if (outcome == "problems") {
    TextOutput text{1, "Windows found problems with the file system that it could not correct."};
    callback(0x0E, 0, &text);
  }
  callback(0x0B, 0, &success);
}

__attribute__((visibility("default"))) int TestChkdskCalls() { return gCalls; }
__attribute__((visibility("default"))) const char* TestChkdskLastCall() { return gLastCall.c_str(); }
__attribute__((visibility("default"))) void TestChkdskReset() {
  gCalls = 0;
  gLastCall.clear();
}
}
