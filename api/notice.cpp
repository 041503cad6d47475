#include <cstdio>

#include "api/app_hooks.h"
#include "common/run_context.h"

namespace korvan {

void print_notice() {
  trace_puts("   Copyright (C) the Korvan developers.");
  trace_puts("   Free for research and other non-commercial use. Modified copies may");
  trace_puts("   be passed on only with the written consent of the developers.");
  trace_puts("   This program comes as is, without warranty of any kind; the developers");
  trace_puts("   accept no liability for what follows from its use.");
}

void print_help_banner(const char* module) {
  trace_printf("\nKorvan %s module: %s, %s, %s\n", module, "Hollin", "V1.00", "27.06.2016");
  trace_printf("   includes Korvan %s for learning complex outputs, %s\n", "V3.10", "14.08.08");
  trace_printf("   includes Daxel %s quadratic optimizer, %s\n", "V6.20", "14.08.08");
  print_notice();
}

}  // namespace korvan
