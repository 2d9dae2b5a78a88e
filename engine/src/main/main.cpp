#include <cstdio>

int main(int argc, char** argv) {
  std::fputs("pelk: not built yet\n", stderr);
  return 2;
}
