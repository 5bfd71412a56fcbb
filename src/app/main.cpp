#include <string>
#include <vector>

#include "app/build_info.h"
#include "app/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tendra::RunEntry(args, tendra::ThisBuild());
}
