// vellum: the interactive environment.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  std::fprintf(stderr,
               "usage: %s [IPL-file | task-id]\n"
               "The console is not built yet: this build only runs the test suites.\n",
               argv[0]);
  return 1;
}
