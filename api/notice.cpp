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

}  // namespace korvan
