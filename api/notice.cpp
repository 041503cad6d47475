#include <cstdio>

#include "api/app_hooks.h"

namespace korvan {

void print_notice() {
  std::puts("   Copyright (C) the Korvan developers.");
  std::puts("   Free for research and other non-commercial use. Modified copies may");
  std::puts("   be passed on only with the written consent of the developers.");
  std::puts("   This program comes as is, without warranty of any kind; the developers");
  std::puts("   accept no liability for what follows from its use.");
}

void print_help_banner(const char* module) {
  std::printf("\nKorvan %s module: %s, %s, %s\n", module, "Hollin", "V1.00", "27.06.2016");
  std::printf("   includes Korvan %s for learning complex outputs, %s\n", "V3.10", "14.08.08");
  std::printf("   includes Daxel %s quadratic optimizer, %s\n", "V6.20", "14.08.08");
  print_notice();
}

}  // namespace korvan
