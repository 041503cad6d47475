#include "classify/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/app_hooks.h"
#include "common/fatal.h"
#include "common/option_value.h"

namespace korvan {

void print_classify_help() {
  print_help_banner("classification");
  std::printf("   usage: korvan_classify [options] example_file model_file output_file\n\n");
  std::puts("options: -h         -> this help");
  std::puts("         -v [0..3]  -> verbosity level (default 2)\n");
}

namespace {

[[noreturn]] void help_and_exit(int status) {
  print_classify_help();
  print_struct_help_classify();
  exit_process(status);
}

void copy_file_name(std::string* to, const char* arg, const char* what) {
  if (std::strlen(arg) > file_name_limit) {
    std::printf("\nThe %s name is too long (at most %zu characters)!\n", what, file_name_limit);
    help_and_exit(1);
  }
  *to = arg;
}

}  // namespace

void read_input_parameters(int argc, char** argv, classify_files* files,
                           struct_learning_parms* sparm, int* verbosity_out,
                           int* struct_verbosity_out) {
  *verbosity_out = 0;
  *struct_verbosity_out = 1;
  sparm->app_args.clear();
  sparm->app_arg_count = 0;

  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i += 2) {
    const char* opt = argv[i];
    if (std::strcmp(opt, "--help") == 0) help_and_exit(0);
    if (std::strcmp(opt, "--version") == 0) {
      std::printf("korvan_classify V1.00\n");
      exit_process(0);
    }
    if (opt[1] == 'h' || opt[1] == '?') help_and_exit(0);
    if (opt[1] != 'v' && opt[1] != 'y' && opt[1] != '-') {
      std::printf("\nUnrecognized option %s!\n\n", opt);
      help_and_exit(1);
    }
    if (i + 1 >= argc) break;  // an option without its value
    const char* value = argv[i + 1];
    switch (opt[1]) {
      case 'v':
        *struct_verbosity_out = option_int(value);
        break;
      case 'y':
        *verbosity_out = option_int(value);
        break;
      case '-':
        if (!add_application_option(sparm, opt, value)) help_and_exit(1);
        break;
    }
  }
  if (i + 1 >= argc) {
    std::printf("\nNot enough input parameters!\n\n");
    help_and_exit(1);
  }
  copy_file_name(&files->testfile, argv[i], "test file");
  copy_file_name(&files->modelfile, argv[i + 1], "model file");
  if (i + 2 < argc) copy_file_name(&files->predictionsfile, argv[i + 2], "output file");
  parse_struct_parameters_classify(sparm);
}

}  // namespace korvan
