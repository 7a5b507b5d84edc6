#include "diskimage/vorn.h"

int main(int argc, char** argv) {
  return vorn::main_routine(argc, argv);
}
