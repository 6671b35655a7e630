// Main example: loads the bundled 7-DoF arm.
#include <cstdio>

#include "soravel/version.hpp"

int main() {
  std::printf("soravel %s\n", soravel::version());
  std::printf("robot: %s/robots/sora_arm7/sora_arm7.urdf\n", SORAVEL_EXAMPLES_DIR);
  return 0;
}
