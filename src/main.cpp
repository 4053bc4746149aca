#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "-V") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("qz %s\n", QZ_VERSION);
    return 0;
  }
  std::fprintf(stderr, "qz: the daemon is not runnable yet; only the foundation libraries are built\n");
  return 2;
}
