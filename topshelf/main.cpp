/*
 * Hands the process to the extension runtime and returns its exit code.
 */
#include "platform/extension.h"

int main(int argc, char* argv[]) {
  return NSExtensionMain(argc, argv);
}
