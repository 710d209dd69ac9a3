#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("Usage: quellstow-run <command> [arguments]\n  e.g. quellstow-run npm run build\n",
               stderr);
    return 2;
  }
  return 0;
}
