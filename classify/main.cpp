// Placeholder classifier: answers for its help and version only.
#include <cstdio>
#include <cstring>

#include "api/app_hooks.h"
#include "common/fatal.h"

namespace {

void print_help() {
  std::printf("\nKorvan classification module: %s, %s, %s\n", "Hollin", "V1.00", "27.06.2016");
  std::printf("   includes Korvan %s for learning complex outputs, %s\n", "V3.10", "14.08.08");
  std::printf("   includes Daxel %s quadratic optimizer, %s\n", "V6.20", "14.08.08");
  korvan::print_notice();
  std::puts("   usage: korvan_classify [options] example_file model_file output_file\n");
  std::puts("options: -h         -> this help");
  std::puts("         -v [0..3]  -> verbosity level (default 2)\n");
}

}  // namespace

int main(int argc, char** argv) {
  korvan::install_out_of_memory_handler();
  for (int i = 1; i < argc && argv[i][0] == '-'; i += 2) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("korvan_classify V1.00\n");
      korvan::exit_process(0);
    }
    if (argv[i][1] == 'h' || argv[i][1] == '?' || std::strcmp(argv[i], "--help") == 0) {
      print_help();
      korvan::exit_process(0);
    }
  }
  print_help();
  korvan::exit_process(1);
}
