// Where the shares of a file read by several processes begin: at a change
// of query id, so that every ranking lies in one share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/example_reader.h"
#include "common/input_file.h"
#include "support/test_support.h"

namespace korvan {
namespace {

using test::temp_dir;

TEST(ReaderShares, ShareStartsAtTheNextChangeOfQueryId) {
  // Offsets:        0          12         24         36
  const std::string text =
      "1 qid:1 1:1\n0 qid:1 2:1\n1 qid:2 1:1\n0 qid:2 2:1\n"
      "# note qid:3\n"                          // 48: a comment line counts for nothing
      "1 qid:3 1:1 # qid:9\n0 qid:3 2:1\n";     // 61, 81
  temp_dir dir;
  const std::string file = dir.write("log.dat", text);
  input_file in(file.c_str());
  struct row {
    off_t at;
    off_t start;
  };
  const std::vector<row> rows = {
      {0, 0},     // the first share starts at the front
      {1, 24},    // inside the first line: qid 1's lines stay before
      {12, 24},   // at a line of qid 1
      {13, 61},   // inside the second line: the first line after it is qid 2's
      {24, 61},   // at qid 2's first line: it goes to the share before
      {25, 61},   // in qid 2: the comment line between is skipped
      {40, 93},   // the first example line after the comment is qid 3's; a qid behind '#' is no qid
      {62, 93},   // in qid 3, the last ranking: the share is empty
      {93, 93},
  };
  for (const row& r : rows) EXPECT_EQ(share_start(&in, r.at), r.start) << r.at;
}

TEST(ReaderShares, QueryIdTokensAsTheParserReadsThem) {
  // The last qid token counts; a line without one has qid 0.
  temp_dir dir;
  const std::string file = dir.write("log.dat",
                                     "1 qid:5 1:1 qid:7\n"   // 0: qid 7
                                     "0 qid:+7 2:1\n"        // 18: qid 7
                                     "1 1:1\n"               // 31: qid 0
                                     "0 qid:4\t2:1\r\n");    // 37: qid 4
  input_file in(file.c_str());
  EXPECT_EQ(share_start(&in, 1), 31);
  EXPECT_EQ(share_start(&in, 19), 37);
}

}  // namespace
}  // namespace korvan
