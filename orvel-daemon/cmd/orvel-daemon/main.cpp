// orvel-daemon: the per-user agent that remote agents act through.
#include <cstdio>

int main(int argc, char** argv) {
  std::fprintf(stderr, "orvel-daemon: no commands are available in this build\n");
  return 2;
}
