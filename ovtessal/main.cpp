// The otessal executable.
#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", OVTESSAL_VERSION);
      return 0;
    }
  }
  std::fprintf(stderr, "otessal: the command line is not available in this build yet\n");
  return 1;
}
