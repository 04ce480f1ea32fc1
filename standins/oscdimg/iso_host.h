// Host side of the ISO stand-ins: running xorriso with an argument vector,
// and the machine's CD-ROM letters that hold an attached image unpacked
// read-only below <machine>/cdrom/<letter>/.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sim/machine.h"

namespace vlm::isohost {

namespace fs = std::filesystem;

struct RunResult {
  bool started = false;
  int exitCode = -1;
  std::string output;  // standard output and error together
};

// Runs `xorriso` (found through PATH) with the arguments.
RunResult RunXorriso(const std::vector<std::string>& args);

// The last non-empty line of a tool's output.
std::string LastLine(const std::string& text);

// Attaches the host ISO as CD-ROM letter `letter` ('A'..'Z'): unpacks its
// files into the letter's folder, makes them read-only and records the
// letter. False with `error` set when the letter is taken or xorriso fails;
// nothing is left behind then.
bool AttachIso(const sim::Machine& machine, const fs::path& iso, char letter, std::string& error);

// Removes the CD-ROM letter and its folder. False when `letter` is no
// attached CD-ROM.
bool DetachIso(const sim::Machine& machine, char letter, std::string& error);

// The CD-ROM letter an image is attached at, 0 when none.
char LetterOfIso(const sim::Machine& machine, const fs::path& iso);

// The first letter from C: on that nothing uses, 0 when all are taken.
char FreeLetter(const sim::Machine& machine);

}  // namespace vlm::isohost
