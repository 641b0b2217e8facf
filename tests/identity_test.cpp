// Device-identity probes and MD5: the version table walk, the adapter choice over stand-in
// /sys/class/net trees, the identifier's form and freshness, and known digests.
#include "net/Identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "net/Md5.h"
#include "platform/sysinfo.h"
#include "support/fixtures.h"

namespace cvn {
namespace {

using sysinfo::OsVersion;

class OsNameTest : public testing::Test {
 protected:
  // Clearing the override after each test hands GetOsName back to the real system, so a version
  // set by one case never reaches ThisSystemIsNoWindowsVersion or any later test.
  void TearDown() override { sysinfo::SetVersionForTesting(std::nullopt); }
};

// With no override, the system running the tests gives the empty name, the same answer as a
// version older than every row.
TEST_F(OsNameTest, ThisSystemIsNoWindowsVersion) { EXPECT_EQ(GetOsName(), ""); }

TEST_F(OsNameTest, NameOfTheHighestLevelTheSystemReaches) {
  struct Case {
    OsVersion system;
    const char* name;
  } cases[] = {
      {{5, 0, 4}, ""},  // older than every row
      {{5, 1, 0}, "XPOrGreater"},
      {{5, 1, 2}, "XPSP2OrGreater"},
      {{5, 2, 0}, "XPSP3OrGreater"},  // a higher minor version outranks any service pack
      {{6, 0, 0}, "VistaOrGreater"},
      {{6, 0, 2}, "VistaSP2OrGreater"},
      {{6, 1, 0}, "Windows7OrGreater"},
      {{6, 1, 1}, "Windows7SP1OrGreater"},
      {{6, 2, 0}, "Windows8OrGreater"},  // passes rows 1 to 10, not 11
      {{6, 3, 0}, "Windows8Point1OrGreater"},
      {{10, 0, 0}, "Windows10OrGreater"},
      {{10, 0, 7}, "Windows10OrGreater"},
  };
  // The override is replaced case by case with no reset between them. The streamed major, minor
  // and service pack show which case failed. For example, 6.2 SP0 passes the rows from 5.1 SP0
  // through 6.2 SP0, fails 6.3 SP0, and so gives the name of row 10.
  for (const auto& c : cases) {
    sysinfo::SetVersionForTesting(c.system);
    EXPECT_EQ(GetOsName(), c.name) << c.system.major << "." << c.system.minor << " SP" << c.system.servicePackMajor;
  }
}

TEST_F(OsNameTest, EveryRowIsTestedInOrderAndTheLastPassingOneWins) {
  // The twelve rows in the order the walk must ask them, compared with what the lambda records
  // below.
  const std::vector<std::tuple<int, int, int>> rows = {{5, 1, 0}, {5, 1, 1}, {5, 1, 2}, {5, 1, 3},
                                                       {6, 0, 0}, {6, 0, 1}, {6, 0, 2}, {6, 1, 0},
                                                       {6, 1, 1}, {6, 2, 0}, {6, 3, 0}, {10, 0, 0}};
  std::vector<std::tuple<int, int, int>> asked;
  // A version test that passes rows 2 and 5 only: a walk that stopped at the first failing row
  // would answer "XPSP1OrGreater".
  const std::string name = OsNameFromTests([&](const OsVersion& v) {
    asked.emplace_back(v.major, v.minor, v.servicePackMajor);
    // asked.size() already counts the row just recorded, so it is that row's 1-based number. Only
    // rows 2 (5.1 SP1) and 5 (6.0 SP0) pass. The walk goes on past the failing rows 3 and 4, and
    // the last passing row, row 5, names the result.
    return asked.size() == 2 || asked.size() == 5;
  });
  EXPECT_EQ(name, "VistaOrGreater");
  EXPECT_EQ(asked, rows);
  // A test that never passes leaves no row to name, so the result is empty.
  EXPECT_EQ(OsNameFromTests([](const OsVersion&) { return false; }), "");
}

// One adapter folder of a stand-in /sys/class/net.
struct FakeAdapter {
  std::string name;
  std::string ifindex;
  std::string type;
  std::string addrLen;
  std::string address;
  bool wireless = false;
};

// Writes each adapter under root/name as one-line files ending in a newline. An empty ifindex or
// type leaves that file out, so adapters lacking one can be built. addr_len and address are
// written in every case. A wireless adapter gets a wireless subfolder, made by writing an empty
// placeholder into it.
void WriteTree(const std::string& root, const std::vector<FakeAdapter>& adapters) {
  for (const auto& a : adapters) {
    const std::string dir = root + "/" + a.name;
    if (!a.ifindex.empty()) test::WriteFile(dir + "/ifindex", a.ifindex + "\n");
    if (!a.type.empty()) test::WriteFile(dir + "/type", a.type + "\n");
    test::WriteFile(dir + "/addr_len", a.addrLen + "\n");
    test::WriteFile(dir + "/address", a.address + "\n");
    if (a.wireless) test::WriteFile(dir + "/wireless/.keep", "");
  }
}

class MacAddrTest : public testing::Test {
 protected:
  // Setting the folder back to empty after each test points the probe at its default folder again.
  void TearDown() override { sysinfo::SetNetClassFolderForTesting(""); }
};

TEST_F(MacAddrTest, FirstWiredEthernetAdapterInIndexOrder) {
  // Type 772 is read as loopback (see AdapterFieldsAsRead). So lo is passed over even though its
  // index is the lowest and its address has six bytes.
  const FakeAdapter lo{"lo", "1", "772", "6", "00:00:00:00:00:00"};
  struct Case {
    const char* what;
    std::vector<FakeAdapter> adapters;
    const char* expected;
  } cases[] = {
      {"loopback, then Ethernet", {lo, {"eth0", "2", "1", "6", "02:0a:0b:0c:0d:0e"}}, "02:0A:0B:0C:0D:0E"},
      {"a wireless adapter with a lower index is passed over",
       {lo, {"wlan0", "2", "1", "6", "a4:5e:60:11:22:33", true}, {"enp3s0", "3", "1", "6", "52:54:00:ab:cd:ef"}},
       "52:54:00:AB:CD:EF"},
      {"only wireless and loopback", {lo, {"wlp2s0", "2", "1", "6", "a4:5e:60:11:22:33", true}}, ""},
      {"other link types: tunnel, InfiniBand, PPP, IPv6-in-IPv4",
       {lo,
        {"tun0", "2", "65534", "0", ""},
        {"ib0", "3", "32", "20", "80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0a:3c:11"},
        {"ppp0", "4", "512", "0", ""},
        {"sit0", "5", "776", "4", "00:00:00:00"}},
       ""},
      {"Ethernet type with an address that is not 6 bytes",
       {{"odd0", "2", "1", "8", "01:02:03:04:05:06:07:08"}, {"eth1", "3", "1", "6", "00:16:3e:00:00:01"}},
       "00:16:3E:00:00:01"},
      {"address text and stated length disagree",
       {{"eth0", "2", "1", "6", "00:16:3e:00:00"}, {"eth1", "3", "1", "6", "00:16:3e:00:00:02"}},
       "00:16:3E:00:00:02"},
      {"malformed address text", {{"eth0", "2", "1", "6", "00:16:3e:00:00:zz"}}, ""},
      {"index order, not name or text order",
       {{"aeth", "10", "1", "6", "00:00:00:00:00:0a"}, {"zeth", "9", "1", "6", "00:00:00:00:00:09"}},
       "00:00:00:00:00:09"},
      {"adapters without index or type are not adapters",
       {{"noindex", "", "1", "6", "00:00:00:00:00:01"}, {"notype", "2", "", "6", "00:00:00:00:00:02"}},
       ""},
      {"no adapters at all", {}, ""},
  };
  // Each case gets a fresh temporary tree, so no adapter from one case shows up in the next. The
  // result is the chosen adapter's address in upper-case colon form, or empty when none qualifies.
  // In the index-order case, zeth (index 9) wins over aeth (index 10), though aeth sorts first by
  // name.
  for (const auto& c : cases) {
    test::TempDir root("net");
    WriteTree(root.path(), c.adapters);
    sysinfo::SetNetClassFolderForTesting(root.path());
    EXPECT_EQ(GetMacAddr(), c.expected) << c.what;
  }
  // A folder that does not exist yields the empty address rather than an error.
  sysinfo::SetNetClassFolderForTesting("/nonexistent/class/net");
  EXPECT_EQ(GetMacAddr(), "");
}

TEST_F(MacAddrTest, AdapterFieldsAsRead) {
  test::TempDir root("net");
  WriteTree(root.path(),
            {{"wlan0", "3", "1", "6", "a4:5e:60:11:22:33", true}, {"lo", "1", "772", "6", "00:00:00:00:00:00"}});
  // lo comes back first although wlan0 is written first. Index order (1 against 3) and name order
  // agree here, so this case does not tell them apart.
  const auto adapters = sysinfo::ListAdapters(root.path());
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].name, "lo");
  EXPECT_EQ(adapters[0].type, sysinfo::kLinkLoopback);
  EXPECT_FALSE(adapters[0].wireless);
  EXPECT_EQ(adapters[1].name, "wlan0");
  EXPECT_EQ(adapters[1].index, 3);
  // Type 1 is read as Ethernet even for an adapter with a wireless folder. Wireless is a separate
  // flag, which is why GetMacAddr can pass over wlan0.
  EXPECT_EQ(adapters[1].type, sysinfo::kLinkEthernet);
  EXPECT_TRUE(adapters[1].wireless);
  EXPECT_EQ(adapters[1].address, (std::vector<std::uint8_t>{0xA4, 0x5E, 0x60, 0x11, 0x22, 0x33}));
}

TEST(UdidTest, FreshRandomGuidTextEachTime) {
  // Upper-case hex in braces. The third group must start with 4 and the fourth with 8, 9, A or B,
  // the version and variant digits of a random GUID.
  const std::regex guidText(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})");
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string udid = GetUdid();
    // 38 characters are 32 hex digits, 4 hyphens and 2 braces.
    ASSERT_EQ(udid.size(), 38u) << udid;
    ASSERT_TRUE(std::regex_match(udid, guidText)) << udid;
    seen.insert(udid);
  }
  // All 500 identifiers differ, so none is cached or derived from fixed machine data.
  EXPECT_EQ(seen.size(), 500u);
}

TEST(UdidTest, GuidAndProcessorTextLayout) {
  // Data1 is printed as 8 hex digits and Data2 and Data3 as 4 each. Then the first two bytes of
  // Data4 form the fourth group and the other six the fifth. The second call shows the zero
  // padding.
  EXPECT_EQ(FormatGuid({0x01234567, 0x89AB, 0x4CDE, {0x8F, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD}}),
            "{01234567-89AB-4CDE-8F01-23456789ABCD}");
  EXPECT_EQ(FormatGuid({0x1, 0x2, 0x3, {0, 1, 2, 3, 4, 5, 6, 7}}), "{00000001-0002-0003-0001-020304050607}");

  const sysinfo::CpuIdRegisters leaf1{0x000906EA, 0x01020304, 0x05060708, 0xBFEBFBFF};
  // With no GUID, the text is EDX then EAX, each as 8 upper-case hex digits: 0xBFEBFBFF then
  // 0x000906EA. EBX and ECX are left out.
  EXPECT_EQ(UdidFrom(std::nullopt, leaf1), "BFEBFBFF000906EA");  // EDX first, then EAX
  EXPECT_EQ(UdidFrom(std::nullopt, {0x00000F41, 0, 0, 0x0000001}), "0000000100000F41");
  // A GUID, even an almost all-zero one, wins over the processor registers.
  EXPECT_EQ(UdidFrom(sysinfo::Guid{0xA, 0xB, 0xC, {}}, leaf1), "{0000000A-000B-000C-0000-000000000000}");
}

// Reads this machine's processor signature, so the expected text depends on the architecture the
// test is built for.
TEST(UdidTest, FallbackTextOfThisProcessor) {
  const sysinfo::CpuIdRegisters leaf1 = sysinfo::ProcessorSignature();
  const std::string text = UdidFrom(std::nullopt, leaf1);
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-9A-F]{16}"))) << text;
#if defined(__i386__) || defined(__x86_64__)
  EXPECT_NE(leaf1.eax, 0u) << "an x86 processor's signature names its family";
#else
  // Off x86, the registers come back zero, so the fallback is 16 zeros.
  EXPECT_EQ(text, "0000000000000000");
#endif
}

TEST(Md5Test, KnownDigests) {
  struct Case {
    std::string input;
    const char* hex;
  } cases[] = {
      // RFC 1321, appendix A.5
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // padding boundaries and bytes that are not text
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {std::string("\x00\xff\x80", 3), "4fd64cb80c3f86e1e9d0f559af8b370f"},
      // a signature input: identifier text, then a 32-character key
      {"{01234567-89AB-4CDE-8F01-23456789ABCD}Cv26DemoReportKey7Qm4Zt9bWx3Lp8R", "e80d13ef4ed1e3a097108ab7efba48f9"},
  };
  // Md5Hex gives lower-case hex. The 55-, 56- and 64-byte inputs straddle the padding: 55 bytes
  // plus the 0x80 byte and the 8-byte length fill one 64-byte block, while 56 and 64 need a
  // second. The three-byte input starts with a NUL, so the length must come from the string, not
  // from a terminator.
  for (const auto& c : cases) EXPECT_EQ(Md5Hex(c.input), c.hex) << testing::PrintToString(c.input);
}

}  // namespace
}  // namespace cvn
