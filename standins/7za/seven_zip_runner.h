// The archive work of the 7za.dll stand-in: runs the 7-Zip program `7zz`
// on host paths, hands the password over on its standard input (never on a
// command line, which every user of the host can read), and parses its
// technical listing.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::sevenzip {

namespace fs = std::filesystem;

struct Entry {
  std::string path;       // as listed, '/' between parts
  uint64_t size = 0;
  uint64_t modified = 0;  // FILETIME, UTC
  uint32_t attributes = 0;
  bool folder = false;
  bool link = false;      // a symbolic link
};

struct RunResult {
  bool started = false;
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs `7zz` (found through PATH) with the arguments; `input` goes to its
// standard input. The child sees UTC as its time zone and UTF-8 names.
RunResult Run7zz(const std::vector<std::string>& args, std::string_view input);

// The entries of `7zz l -slt` output (the part after the archive's own
// properties). Throws std::runtime_error on output it does not understand.
std::vector<Entry> ParseTechnicalListing(std::string_view output);

// "2024-01-02 03:04:05.1234567" (UTC) as FILETIME; 0 when empty or malformed.
uint64_t ParseListingTime(std::string_view text);

// Why an entry cannot be extracted below a target folder: an absolute path,
// a drive or stream colon, a ".." part, or a link. Empty when it is safe.
std::string UnsafeReason(const Entry& entry);

// The reader's message from a failed run: its "ERROR:" lines (without the
// prefix), else its last line of error output, else the exit code.
std::string FailureMessage(const RunResult& result);

}  // namespace vlm::sevenzip
