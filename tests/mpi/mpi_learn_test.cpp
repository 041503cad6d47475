// The learner on several processes (korvan_learn_mpi under mpirun): the
// model file and every printed line but the times are those of korvan_learn
// for any number of processes, on a file whose rankings straddle the points
// where the shares would be cut; a failure on one process is reported once,
// as korvan_learn reports it, and leaves no model behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace korvan {
namespace {

using test::entries;
using test::process_result;
using test::read_file;
using test::run_learn;
using test::run_process;
using test::temp_dir;

// mpirun as root, and with more processes than processors.
const bool environment = [] {
  ::setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
  ::setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
  return true;
}();

std::vector<std::string> launcher_flags() {
  std::vector<std::string> flags;
  std::istringstream in(KORVAN_MPIEXEC_FLAGS);
  for (std::string f; std::getline(in, f, ',');)
    if (!f.empty()) flags.push_back(f);
  return flags;
}

process_result run_mpi(int processes, const std::vector<std::string>& args) {
  std::vector<std::string> all = launcher_flags();
  all.insert(all.end(), {"-np", std::to_string(processes), KORVAN_LEARN_MPI_PATH});
  all.insert(all.end(), args.begin(), args.end());
  return run_process(KORVAN_MPIEXEC, all);
}

// Rankings of very different lengths (2 to 90 documents), comment lines
// among them; `spread` multiplies the feature numbers (a large one makes
// the pass sum by documents). `starts` receives each ranking's first
// byte.
std::string click_log(int spread, std::vector<long>* starts) {
  uint64_t s = 11;
  const auto uniform = [&s] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  };
  std::string out = "# a click log\n";
  for (int r = 1; r <= 40; ++r) {
    starts->push_back(static_cast<long>(out.size()));
    const int docs = r % 7 == 0 ? 90 : 2 + static_cast<int>(uniform() * 14);
    const int relevant = static_cast<int>(uniform() * docs);
    for (int d = 0; d < docs; ++d) {
      std::ostringstream line;
      line << (d == relevant ? "1" : "0") << " qid:" << r * 3;
      if (d == relevant) line << " cost:" << 1 + static_cast<int>(uniform() * 9);
      for (int f = 1; f <= 200; ++f)
        if (uniform() < 0.08) line << ' ' << f * spread << ':' << static_cast<int>(uniform() * 1000) / 1000.0 + 0.001;
      out += line.str() + '\n';
      if (uniform() < 0.02) out += "# between documents\n";
    }
  }
  return out;
}

TEST(MpiLearn, SameModelAndReportForAnyNumberOfProcesses) {
  temp_dir dir;
  for (int spread : {1, 1000}) {
    std::vector<long> starts;
    const std::string text = click_log(spread, &starts);
    const std::string data = dir.write("train.dat", text);
    // Every point where 2, 3 or 4 processes would cut the file lies inside
    // a ranking, so each share's start moves on to the next ranking.
    for (int k = 2; k <= 4; ++k)
      for (int r = 1; r < k; ++r) {
        const long at = static_cast<long>(text.size()) * r / k;
        for (long start : starts) EXPECT_GT(std::labs(start - at), 1) << k << " " << r;
      }
    const std::vector<std::vector<std::string>> options = spread == 1
        ? std::vector<std::vector<std::string>>{{"-w", "2", "-c", "5"}, {"-w", "3", "-c", "50", "-v", "2", "-y", "1"},
                                                {"-w", "4", "-c", "5", "-v", "3"}}
        : std::vector<std::vector<std::string>>{{"-w", "3", "-c", "5"}};
    for (const auto& o : options) {
      std::vector<std::string> args = o;
      args.insert(args.end(), {data, dir.file("serial.model")});
      const process_result serial = run_learn(args);
      ASSERT_EQ(serial.status, 0) << serial.out;
      const std::string model = read_file(dir.file("serial.model"));
      for (int k = 1; k <= 4; ++k) {
        SCOPED_TRACE(o[1] + " spread " + std::to_string(spread) + " on " + std::to_string(k));
        args.back() = dir.file("mpi.model");
        const process_result r = run_mpi(k, args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(read_file(dir.file("mpi.model")), model);
        EXPECT_EQ(test::without_times(r.out), test::without_times(serial.out));
        EXPECT_EQ(r.err, serial.err);
      }
    }
  }
}

TEST(MpiLearn, AFailureOnOneProcessIsReportedOnceAndLeavesNoModel) {
  temp_dir dir;
  std::vector<long> starts;
  std::string text = click_log(1, &starts);
  // A malformed token late in the file, in the last process's share; and,
  // for the reader's progress, -y 1.
  const std::size_t at = text.find('\n', text.size() * 7 / 8) + 1;
  text.insert(text.find(' ', at) + 1, "5:1x ");
  const std::string data = dir.write("bad.dat", text);
  const process_result serial = run_learn({"-y", "1", "-c", "1", data, dir.file("serial.model")});
  ASSERT_EQ(serial.status, 1);
  for (int k : {2, 4}) {
    const process_result r = run_mpi(k, {"-y", "1", "-c", "1", data, dir.file("mpi.model")});
    EXPECT_EQ(r.status, 1) << k;
    EXPECT_EQ(r.out, serial.out) << k;
    EXPECT_EQ(r.err, serial.err) << k;
  }
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"bad.dat"}));
}

TEST(MpiLearn, AFileOnlySomeProcessesCanReadEndsThemAll) {
  temp_dir dir;
  std::vector<long> starts;
  const std::string data = dir.write("train.dat", click_log(1, &starts));
  const std::string missing = dir.file("missing.dat");
  const process_result serial = run_learn({"-c", "1", missing, dir.file("serial.model")});
  ASSERT_EQ(serial.status, 1);
  // Processes 0 and 2 find the file, 1 does not.
  std::vector<std::string> args = launcher_flags();
  const std::vector<std::string> found = {"-np", "1", KORVAN_LEARN_MPI_PATH, "-c", "1", data, dir.file("m.model")};
  const std::vector<std::string> lost = {"-np", "1", KORVAN_LEARN_MPI_PATH, "-c", "1", missing, dir.file("m.model")};
  for (const auto* part : {&found, &lost, &found}) {
    if (part != &found || args.size() > launcher_flags().size()) args.push_back(":");
    args.insert(args.end(), part->begin(), part->end());
  }
  const process_result r = run_process(KORVAN_MPIEXEC, args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, serial.out);
  EXPECT_EQ(r.err, serial.err);
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"train.dat"}));
}

TEST(MpiLearn, WhatIsNotDistributedIsRefused) {
  temp_dir dir;
  std::vector<long> starts;
  const std::string data = dir.write("train.dat", click_log(1, &starts));
  struct row {
    std::vector<std::string> options;
    std::string message;
  };
  const std::vector<row> rows = {
      {{"-w", "0"}, "ERROR: Training on several processes needs a 1-slack algorithm (-w 2, 3 or 4)!\n"},
      {{"-t", "2"}, "ERROR: Training on several processes needs the linear kernel (-t 0) and margin rescaling (-o 2)!\n"},
      {{"-w", "4", "-b", "50"}, "ERROR: Training on several processes refreshes the whole constraint cache (-b 100)!\n"},
      {{"-w", "3", "--line-search", "1"}, "ERROR: --line-search 1 runs on one process only!\n"},
  };
  for (const row& w : rows) {
    std::vector<std::string> args = w.options;
    args.insert(args.end(), {"-c", "1", "-v", "0", data, dir.file("m.model")});
    const process_result r = run_mpi(2, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(w.message), std::string::npos) << r.out;
  }
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"train.dat"}));
}

}  // namespace
}  // namespace korvan
