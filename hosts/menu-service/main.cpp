// The system-menu service stand-in; see menu_service.h.
#include <csignal>
#include <iostream>

#include "menu_service.h"

int main(int argc, char** argv) {
  // A speech program that quits early must not take the service down with it.
  std::signal(SIGPIPE, SIG_IGN);
  return RunMenuService(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
