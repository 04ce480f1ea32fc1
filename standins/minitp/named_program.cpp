// The engine's companion programs that have nothing to do on this system
// (the engine's service process runs inside the engine library here):
// each prints its name and ends successfully.
#include <cstdio>

int main() {
  std::printf("%s\n", VLM_PROGRAM_NAME);
  return 0;
}
