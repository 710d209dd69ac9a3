/*
 * Checks parse_proc_net_tcp against a hand-built table with title, normal, TIME_WAIT, IPv6,
 * non-numeric and short rows, and parse_proc_net_v4_end against good and malformed ends.
 */
#include "common/proc_text.h"

#include <gtest/gtest.h>

TEST(ProcNetTcp, ReadsTheRowsAfterTheTitles) {
  constexpr std::string_view table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:BACF 0100007F:C738 01 00000000:00000000 00:00000000 00000000  1000 0 "
      "22222 1 0000000000000000 20 4 30 10 -1\n"
      // TIME_WAIT: no socket, inode 0
      "   1: 0100007F:C739 0100007F:BACF 06 00000000:00000000 03:00000F6A 00000000     0 0 "
      "0 3 0000000000000000\n"
      // an IPv6 row (v4-mapped 127.0.0.1), cut after the uid
      "   2: 0000000000000000FFFF00000100007F:BACF 0000000000000000FFFF00000100007F:C738 01 "
      "00000000:00000000 00:00000000 00000000  1001\n"
      "   3: 0100007F:BACF 0100007F:C738 01 00000000:00000000 00:00000000 00000000  x 0 y\n"
      "   4: garbage\n";
  auto rows = parse_proc_net_tcp(table);
  // Five data lines give four rows: "4: garbage" has two fields, under the eight needed.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].local, "0100007F:BACF");
  EXPECT_EQ(rows[0].remote, "0100007F:C738");
  EXPECT_EQ(rows[0].uid, 1000u);
  EXPECT_EQ(rows[0].inode, 22222u);
  EXPECT_EQ(rows[1].inode, 0u);
  EXPECT_EQ(rows[2].local, "0000000000000000FFFF00000100007F:BACF");
  EXPECT_EQ(rows[2].uid, 1001u);
  // Row 2 stops after the uid at index 7, so there is no index 9 and the inode stays empty.
  EXPECT_EQ(rows[2].inode, std::nullopt);
  // Row 3's uid "x" and inode "y" are not numbers: the row is kept with both empty.
  EXPECT_EQ(rows[3].uid, std::nullopt);
  EXPECT_EQ(rows[3].inode, std::nullopt);
  EXPECT_TRUE(parse_proc_net_tcp("").empty());
  // Without the title line, row 0 is taken as the header and dropped, leaving rows 1 to 3.
  EXPECT_TRUE(parse_proc_net_tcp(table.substr(table.find("   0:"))).size() == 3u);  // no titles
}

TEST(ProcNetTcp, ReadsOnlyIpv4Ends) {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  ASSERT_TRUE(parse_proc_net_v4_end("0100007F:1F4F", address, port));
  // The eight digits are read as one hex number, not reordered, so "0100007F" gives 0x0100007F.
  EXPECT_EQ(address, 0x0100007Fu);
  EXPECT_EQ(port, 0x1F4F);
  for (std::string_view bad : {"0000000000000000FFFF00000100007F:BACF", "100007F:1F4F",
                               "0100007F:", "0100007F:1F4G", "0100007F1F4F", ""})
    EXPECT_FALSE(parse_proc_net_v4_end(bad, address, port)) << bad;
}
