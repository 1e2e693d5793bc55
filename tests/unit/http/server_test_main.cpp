// The server tests' main. The servers they start keep serving on their own threads for the rest
// of the process, as the program's server does, so the process ends without running static
// destructors under those threads' feet: the same way the program itself ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
