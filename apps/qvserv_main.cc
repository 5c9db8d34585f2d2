// QVSERV: the network data server, one process per remote session.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  std::fprintf(stderr,
               "usage: %s [task-id]\n"
               "The data server is not built yet.\n",
               argv[0]);
  return 1;
}
