// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "identity/identity.h"
#include "support/param_name.h"
#include "support/temp_dir.h"

namespace {

// The two header lines that open a /proc/net/dev file. The parser passes over the first two lines
// whatever they hold ("a\nb" gives no interfaces), and throws when fewer come, so every fixture
// file starts with these.
const char kNetDevHeader[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

// Only the text before the first ':' matters to the parser. The counters after it are filler and
// need not line up with the header.
std::string netDevLine(const std::string& name) {
  return name + ":    3267      29    0    0    0     0          0         0     3267      29\n";
}

// Blanks, both spaces and tabs, are trimmed from around a name. A line with an empty name, with no
// ':' or with nothing at all is skipped. A name ends at the first ':', so "br-1:2" gives "br-1". A
// last line without a newline still counts.
TEST(ParseNetInterfaces, NamesInListedOrder) {
  std::string text = std::string(kNetDevHeader) + "    lo:    1 2 3\n" +
                     "  eth0:  1 2 3\n" +                   // usual right-aligned name
                     "\t wlan0 \t: 1 2 3\n" +               // blanks around the name
                     "eth1:1 2 3\n" +                       // nothing around it
                     "   : 1 2 3\n" +                       // empty name: skipped
                     "no colon here\n" +                    // no ":": skipped
                     "\n" +                                 // blank: skipped
                     "   veth0@if2: x\n" +                  // name runs to the first ":"
                     "br-1:2: x";                           // last line without newline
  std::vector<std::string> expected = {"lo", "eth0", "wlan0", "eth1", "veth0@if2", "br-1"};
  EXPECT_EQ(parseNetInterfaces(text), expected);
}

TEST(ParseNetInterfaces, HeaderOnlyGivesNoInterfaces) {
  EXPECT_TRUE(parseNetInterfaces(kNetDevHeader).empty());
  EXPECT_TRUE(parseNetInterfaces("a\nb").empty());
}

// A lone header line followed by a newline is still too short. The second line must have text of
// its own, as "a\nb" above shows.
TEST(ParseNetInterfaces, MissingHeaderLinesThrow) {
  for (const char* text : {"", "only one header line\n", "only one header line"}) {
    try {
      parseNetInterfaces(text);
      ADD_FAILURE() << "no error for " << testing::PrintToString(text);
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "The file content is too short");
    }
  }
}

// The file is read at root + "/proc/net/dev". The error text is that path, then ": ", then the
// system's message for the failed open.
TEST(ListNetInterfaces, MissingFileNamesPathAndError) {
  TempDir root;
  try {
    listNetInterfaces(root.path());
    ADD_FAILURE() << "no error for a missing /proc/net/dev";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), root.path() + "/proc/net/dev: No such file or directory");
  }
}

// An interface of a fixture tree: its "/proc/net/dev" line, address file and sysfs nature.
struct Interface {
  std::string name;
  std::string address;  // "" for no address file
  bool isVirtual = false;
  std::string wirelessEntry = "";  // "wireless" or "phy80211" under /sys/class/net/NAME
};

struct Scenario {
  const char* title;
  std::vector<Interface> interfaces;
  std::string expected;
};

void PrintTo(const Scenario& value, std::ostream* os) { *os << value.title; }

// Builds a fake /proc and /sys under root. The interfaces go into proc/net/dev in their listed
// order, since that order decides ties. Each one gets a sysfs folder, an address file ending in a
// newline when it has an address, a folder under sys/devices/virtual/net when it is virtual, and
// its wireless entry folder when it has one.
void layOut(const TempDir& root, const std::vector<Interface>& interfaces) {
  std::string netDev = kNetDevHeader;
  for (const Interface& i : interfaces) {
    netDev += netDevLine(i.name);
    root.mkdir("sys/class/net/" + i.name);
    if (!i.address.empty()) root.write("sys/class/net/" + i.name + "/address", i.address + "\n");
    if (i.isVirtual) root.mkdir("sys/devices/virtual/net/" + i.name);
    if (!i.wirelessEntry.empty()) root.mkdir("sys/class/net/" + i.name + "/" + i.wirelessEntry);
  }
  root.write("proc/net/dev", netDev);
}

// Unlike tunl0, which also has an all-zero virtual address, lo on its own yields "X: not found".
// The choice therefore leaves out the loopback interface by more than its address.
const Interface kLo{"lo", "00:00:00:00:00:00", true};

class PreferredAddress : public testing::TestWithParam<Scenario> {};

// getLinuxMacAddr returns the chosen address in upper case with dashes between the pairs, or "X: "
// followed by a reason.
TEST_P(PreferredAddress, ChoosesByRank) {
  TempDir root;
  layOut(root, GetParam().interfaces);
  EXPECT_EQ(getLinuxMacAddr(root.path()), GetParam().expected) << GetParam().title;
}

// From best to worst, the rank the scenarios pin down is: physical wired, then wireless (by a name
// like wlan0, or by a sysfs "wireless" or "phy80211" entry), then virtual wired, then virtual
// wireless. For example, with lo, a virtual br0 and wlan0, the answer is wlan0's address.
// Interfaces of equal rank keep the earlier one. Addresses that are not six pairs, such as ib0's,
// are passed over, and so are interfaces without an address file.
INSTANTIATE_TEST_SUITE_P(
    FixtureTrees, PreferredAddress,
    testing::Values(
        Scenario{"physical wired wins and ends the scan",
                 {kLo, {"docker0", "02:42:ac:11:00:01", true}, {"eth0", "52:54:00:12:34:56"},
                  {"eth1", "52:54:00:ab:cd:ef"}},
                 "52-54-00-12-34-56"},
        Scenario{"wireless by name beats virtual wired",
                 {kLo, {"br0", "0a:00:00:00:00:01", true}, {"wlan0", "0a:00:00:00:00:02"}},
                 "0A-00-00-00-00-02"},
        Scenario{"wireless by name beats virtual wired, other order",
                 {{"wlan0", "0a:00:00:00:00:02"}, {"br0", "0a:00:00:00:00:01", true}},
                 "0A-00-00-00-00-02"},
        Scenario{"wireless by sysfs wireless entry",
                 {{"br0", "0a:00:00:00:00:01", true}, {"ath0", "0a:00:00:00:00:03", false, "wireless"}},
                 "0A-00-00-00-00-03"},
        Scenario{"wireless by sysfs phy80211 entry",
                 {{"br0", "0a:00:00:00:00:01", true}, {"ra0", "0a:00:00:00:00:04", false, "phy80211"}},
                 "0A-00-00-00-00-04"},
        Scenario{"a wireless-looking entry does not hide a later physical wired one",
                 {{"wlan0", "0a:00:00:00:00:02"}, {"enp3s0", "0a:00:00:00:00:05"}},
                 "0A-00-00-00-00-05"},
        Scenario{"a tie keeps the earlier interface",
                 {{"wlan0", "0a:00:00:00:00:06"}, {"wlan1", "0a:00:00:00:00:07"}},
                 "0A-00-00-00-00-06"},
        Scenario{"virtual wired beats virtual wireless listed first",
                 {{"wvirt0", "0a:00:00:00:00:08", true}, {"veth0", "0a:00:00:00:00:09", true}},
                 "0A-00-00-00-00-09"},
        Scenario{"letters are written upper case",
                 {{"eth0", "aa:bb:cc:dd:ee:ff"}}, "AA-BB-CC-DD-EE-FF"},
        Scenario{"an all-zero virtual address is still a candidate",
                 {kLo, {"tunl0", "00:00:00:00:00:00", true}}, "00-00-00-00-00-00"},
        Scenario{"a longer link-layer address is passed over",
                 {{"ib0", "80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0a:bc:de"},
                  {"br0", "0a:00:00:00:00:01", true}},
                 "0A-00-00-00-00-01"},
        Scenario{"an interface without an address file is passed over",
                 {{"eth0", ""}, {"br0", "0a:00:00:00:00:01", true}}, "0A-00-00-00-00-01"},
        Scenario{"only the loopback interface", {kLo}, "X: not found"},
        Scenario{"no interface at all", {}, "X: not found"}),
    TitleAsName());

// Failures are returned as text rather than thrown. The text is the parser's or the reader's
// message with "X: " in front.
TEST(PreferredAddress, UnreadableInterfaceListBecomesErrorText) {
  TempDir root;
  EXPECT_EQ(getLinuxMacAddr(root.path()),
            "X: " + root.path() + "/proc/net/dev: No such file or directory");
  root.write("proc/net/dev", "Inter-|   Receive\n");
  EXPECT_EQ(getLinuxMacAddr(root.path()), "X: The file content is too short");
}

}  // namespace
