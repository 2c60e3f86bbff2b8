/*
 * Turns the command line into options for run(); wrong arguments print the reason and the usage to
 * stderr, a help request prints to stdout.
 */
#include <iostream>

#include "tools/render/render_host.h"

int main(int argc, char** argv) {
  using namespace sorvex::render;
  RenderOptions options;
  const std::string error = parseArguments(std::vector<std::string>(argv + 1, argv + argc), options);
  if (!error.empty()) {
    std::cerr << "sorvex-render: " << error << "\n" << usageText();
    return kExitUsage;
  }
  if (options.help) {
    std::cout << usageText();
    return kExitOk;
  }
  return run(options, std::cout, std::cerr);
}
