// The work-time table printer: the output of answers of narrow cells stays
// within a small multiple of the answer's size, whatever their shape.
#include "tool/cmd_work_time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <list>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Rows = std::list<std::vector<std::string>>;

// What DumpTime prints for the answer.
std::string Dump(std::vector<std::string> header, Rows rows) {
  ::testing::internal::CaptureStdout();
  CmdWorkTime::DumpTime(header, rows);
  std::cout.flush();
  return ::testing::internal::GetCapturedStdout();
}

// The cells' bytes on the wire: each text and its terminating byte.
size_t AnswerBytes(std::vector<std::string> const& header, Rows const& rows) {
  size_t bytes = 0;
  for (auto const& cell : header) bytes += cell.size() + 1;
  for (auto const& row : rows)
    for (auto const& cell : row) bytes += cell.size() + 1;
  return bytes;
}

std::string Blanks(size_t n) { return std::string(n, ' '); }

TEST(CmdWorkTimeDump, NarrowCellsPrintWithinTheBound) {
  struct Case {
    const char* name;
    std::vector<std::string> header;
    Rows rows;
  };
  std::vector<Case> cases;
  // 200 header cells of 64 bytes over 2000 rows of 200 empty cells.
  cases.push_back({"wide header, empty rows", std::vector<std::string>(200, std::string(64, 'h')),
                   Rows(2000, std::vector<std::string>(200))});
  // One row of 64-byte cells widens both columns for 20000 empty rows.
  Rows one_wide(20000, std::vector<std::string>(2));
  one_wide.front() = {std::string(64, 'w'), std::string(64, 'w')};
  cases.push_back({"one wide row", {"a", "b"}, one_wide});
  // Control characters print as 4 bytes each: 16 of them widen a column to 64.
  cases.push_back({"escaped header", std::vector<std::string>(50, std::string(16, '\x01')),
                   Rows(2000, std::vector<std::string>(50))});
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t answer = AnswerBytes(c.header, c.rows);
    const std::string out = Dump(c.header, c.rows);
    EXPECT_LE(out.size(), 7 * answer) << "answer of " << answer << " bytes";
    // Every line is still there.
    EXPECT_EQ(static_cast<size_t>(std::count(out.begin(), out.end(), '\n')), c.rows.size() + 1);
  }
}

// The first lines are aligned while the padding stays within the bound; the
// lines after print each text after 3 blanks.
TEST(CmdWorkTimeDump, AlignmentStopsWhereThePaddingWouldPassTheBound) {
  const std::vector<std::string> header(200, std::string(64, 'h'));
  const Rows rows(2000, std::vector<std::string>(200));
  const std::string out = Dump(header, rows);
  std::istringstream lines(out);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  ASSERT_EQ(all.size(), 2001u);
  std::string header_line;
  for (int i = 0; i < 200; ++i) header_line += "   " + std::string(64, 'h');
  EXPECT_EQ(all[0], header_line);
  const std::string aligned_row = Blanks(199 * 67 + 3);
  const std::string plain_row = Blanks(200 * 3);
  EXPECT_EQ(all[1], aligned_row);
  EXPECT_EQ(all.back(), plain_row);
  // Once a line is printed plain, so are all after it.
  size_t aligned = 1;
  while (aligned < all.size() && all[aligned] == aligned_row) ++aligned;
  EXPECT_GT(aligned, 1u);
  for (size_t i = aligned; i < all.size(); ++i) ASSERT_EQ(all[i], plain_row) << "line " << i;
}

}  // namespace
