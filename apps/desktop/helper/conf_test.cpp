/*
 * Tests for parseConf, parsed::uapi and b64hex: the rendered text of minimal and full files, the
 * rules for required keys, section lines, key case, numbers, lists and line length, the exact
 * notes for each kind of absorbed line, and base-64 decoding with its error offsets. Most tests
 * build on `required`. Lines appended after it land in its [Peer] section unless they open a new
 * section.
 */
#include "apps/desktop/helper/conf.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "engine/base/format.h"

namespace orvane::helper {
namespace {

// The four required keys; tests append or prepend what they examine.
const std::string required =
    "[Interface]\nPrivateKey = AAAA\nAddress = 10.8.0.2/32\n"
    "[Peer]\nPublicKey = AAEC\nEndpoint = 192.0.2.1:51820\n";

// Returns a default record on failure so that the calling test can go on; the EXPECT has already
// recorded the failure.
parsed mustParse(const std::string& text) {
  base::Result<parsed> r = parseConf(text).conf;
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : parsed{};
}

// AAAA decodes to three zero bytes, hence 000000, and AAEC gives the bytes 00 01 02.
TEST(ParseConf, MinimalFileRendersFifteenLines) {
  const parsed p = mustParse(required);
  base::Result<std::string> text = p.uapi();
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_EQ(*text,
            "private_key=000000\n"
            "jc=4\njmin=40\njmax=70\ns1=0\ns2=0\nh1=1\nh2=2\nh3=3\nh4=4\n"
            "replace_peers=true\n"
            "public_key=000102\n"
            "endpoint=192.0.2.1:51820\n"
            "persistent_keepalive_interval=25\n"
            "allowed_ip=0.0.0.0/0\n");
  EXPECT_EQ(p.dns, "1.1.1.1");
}

// CRLF endings, second Address and DNS entries, IPv6 entries and a trailing comma are all
// absorbed. A negative Jc and the largest H4 pass as written.
TEST(ParseConf, FullFileRendersEveryValueInOrder) {
  const parsed p = mustParse(
      "[Interface]\r\n"
      "PrivateKey = YWJj\r\n"
      "Address = 10.8.0.2/32, fd00::2/128\r\n"
      "DNS = 192.0.2.53, 198.51.100.53\r\n"
      "Jc = -3\nJmin = 10\nJmax = 20\nS1 = 15\nS2 = 16\n"
      "H1 = 100\nH2 = 200\nH3 = 300\nH4 = 4294967295\n"
      "[Peer]\n"
      "PublicKey = ZGVm\n"
      "Endpoint = vpn.example.com:443\n"
      "AllowedIPs = 10.0.0.0/8, ::/0,\n"
      "AllowedIPs = 192.168.1.0/24\n"
      "PersistentKeepalive = 7\n");
  EXPECT_EQ(p.address, "10.8.0.2");
  EXPECT_EQ(p.dns, "192.0.2.53");
  base::Result<std::string> text = p.uapi();
  ASSERT_TRUE(text.ok());
  // The two AllowedIPs lines add up, and "::/0" is dropped.
  EXPECT_EQ(*text,
            "private_key=616263\n"
            "jc=-3\njmin=10\njmax=20\ns1=15\ns2=16\n"
            "h1=100\nh2=200\nh3=300\nh4=4294967295\n"
            "replace_peers=true\n"
            "public_key=646566\n"
            "endpoint=vpn.example.com:443\n"
            "persistent_keepalive_interval=7\n"
            "allowed_ip=10.0.0.0/8\n"
            "allowed_ip=192.168.1.0/24\n");
}

TEST(ParseConf, MissingRequiredValueIsIncomplete) {
  // The empty text lacks all four values; each later case leaves one required field empty in its
  // own way.
  const std::vector<std::string> cases = {
      "",
      // each required key missing in turn
      "[Interface]\nAddress = 10.8.0.2\n[Peer]\nPublicKey = AAAA\nEndpoint = 1.2.3.4:1\n",
      "[Interface]\nPrivateKey = AAAA\n[Peer]\nPublicKey = AAAA\nEndpoint = 1.2.3.4:1\n",
      "[Interface]\nPrivateKey = AAAA\nAddress = 10.8.0.2\n[Peer]\nEndpoint = 1.2.3.4:1\n",
      "[Interface]\nPrivateKey = AAAA\nAddress = 10.8.0.2\n[Peer]\nPublicKey = AAAA\n",
      // wrong case of an exact key
      "[Interface]\nprivatekey = AAAA\nAddress = 10.8.0.2\n[Peer]\nPublicKey = AAAA\n"
      "Endpoint = 1.2.3.4:1\n",
      // keys in the wrong section, or before any section
      "PrivateKey = AAAA\n[Interface]\nAddress = 10.8.0.2\n[Peer]\nPublicKey = AAAA\n"
      "Endpoint = 1.2.3.4:1\n",
      "[Interface]\nAddress = 10.8.0.2\n[Peer]\nPrivateKey = AAAA\nPublicKey = AAAA\n"
      "Endpoint = 1.2.3.4:1\n",
      // a section line with a trailing comment is another section
      "[Interface] # this host\nPrivateKey = AAAA\nAddress = 10.8.0.2\n[Peer]\n"
      "PublicKey = AAAA\nEndpoint = 1.2.3.4:1\n",
      // an address that is only a prefix length
      "[Interface]\nPrivateKey = AAAA\nAddress = /32\n[Peer]\nPublicKey = AAAA\n"
      "Endpoint = 1.2.3.4:1\n",
      // an empty value
      "[Interface]\nPrivateKey =\nAddress = 10.8.0.2\n[Peer]\nPublicKey = AAAA\n"
      "Endpoint = 1.2.3.4:1\n",
  };
  for (const std::string& text : cases) {
    base::Result<parsed> r = parseConf(text).conf;
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().Text(), "incomplete config") << text;
  }
}

TEST(ParseConf, SectionHeadersInAnyCaseAndSpacing) {
  struct Case {
    std::string header;
    bool opens;
  };
  // Only the first line varies, and the [PEER] header after it shows that upper case works for the
  // peer too.
  const std::vector<Case> cases = {
      {"[Interface]", true},
      {"[INTERFACE]", true},
      {"  [interface]  ", true},
      {"\t[iNtErFaCe]", true},
      // U+0130, a Turkish locale's capital i, lower-cases to "i".
      {"[\xC4\xB0NTERFACE]", true},
      {"[\xC4\xB0nterface]", true},
      // U+0131, the dotless i, is lower-case already and no "i".
      {"[\xC4\xB1nterface]", false},
      {"[Interface] # comment", false},
      {"[Interfaces]", false},
  };
  for (const Case& c : cases) {
    base::Result<parsed> r = parseConf(c.header +
                                       "\nPrivateKey = AAAA\nAddress = 10.8.0.2\n[PEER]\n"
                                       "PublicKey = AAAA\nEndpoint = 1.2.3.4:1\n")
                                 .conf;
    EXPECT_EQ(r.ok(), c.opens) << c.header;
  }
}

struct FieldCase {
  std::string line;  // placed in the interface section
  int64_t jc;
  uint32_t h1;
  std::string dns;
};

// Each line goes into a leading [Interface] section, ahead of required's own [Interface] line.
TEST(ParseConf, InterfaceValueRules) {
  // "12abc", "1_000" and "7 ; note" are syntax faults, so jc becomes 0. A line with no '=' or
  // starting with '#' leaves jc at 4.
  const std::vector<FieldCase> cases = {
      {"JC = 7", 7, 1, "1.1.1.1"},
      {"jc=+9", 9, 1, "1.1.1.1"},
      {"Jc = x", 0, 1, "1.1.1.1"},
      {"Jc = 12abc", 0, 1, "1.1.1.1"},
      {"Jc =", 0, 1, "1.1.1.1"},
      {"Jc = 99999999999999999999", INT64_MAX, 1, "1.1.1.1"},
      {"Jc = -99999999999999999999", INT64_MIN, 1, "1.1.1.1"},
      {"Jc = -9223372036854775808", INT64_MIN, 1, "1.1.1.1"},
      {"Jc = 1_000", 0, 1, "1.1.1.1"},
      {"Jc = 99999999999999999999x", 0, 1, "1.1.1.1"},
      {"H1 = 4294967296", 4, 4294967295u, "1.1.1.1"},
      {"H1 = 99999999999999999999999", 4, 4294967295u, "1.1.1.1"},
      {"H1 = -1", 4, 0, "1.1.1.1"},
      {"H1 = +5", 4, 0, "1.1.1.1"},
      {"h1 = 5", 4, 5, "1.1.1.1"},
      {"DNS =", 4, 1, ""},
      {"DNS = 192.0.2.53, 198.51.100.53", 4, 1, "192.0.2.53"},
      {"dns = 192.0.2.53", 4, 1, "1.1.1.1"},  // DNS is an exact key
      {"Jc 7", 4, 1, "1.1.1.1"},              // no "=": skipped
      {"; Jc = 7", 4, 1, "1.1.1.1"},          // ";" is not a comment: unknown key
      {"# Jc = 7", 4, 1, "1.1.1.1"},
      {"Jc = 7 ; note", 0, 1, "1.1.1.1"},
  };
  for (const FieldCase& c : cases) {
    const parsed p = mustParse("[Interface]\n" + c.line + "\n" + required);
    EXPECT_EQ(p.jc, c.jc) << c.line;
    EXPECT_EQ(p.h1, c.h1) << c.line;
    EXPECT_EQ(p.dns, c.dns) << c.line;
  }
}

// The keys follow a second [Interface] line after `required`, which is read like the first. The
// string is split after "\xC5\xBF" because a hex escape would otherwise swallow the following "1".
TEST(ParseConf, ObfuscationKeysFoldCase) {
  // The long s (U+017F) folds to "s" under simple case folding.
  const parsed p = mustParse(required +
                             "[Interface]\nJMIN = 1\njmax = 2\n\xC5\xBF"
                             "1 = 3\ns2 = 4\n");
  EXPECT_EQ(p.jmin, 1);
  EXPECT_EQ(p.jmax, 2);
  EXPECT_EQ(p.s1, 3);
  EXPECT_EQ(p.s2, 4);
}

// The appended Endpoint line lands in required's [Peer] and overwrites its value, and the second
// Jc line wins.
TEST(ParseConf, LaterKeyOverwritesButAllowedIPsAccumulate) {
  const parsed p = mustParse(required +
                             "Endpoint = 192.0.2.9:1\nAllowedIPs = 10.0.0.0/8\n"
                             "AllowedIPs = 0.0.0.0/0, ::/0\n"
                             "[Interface]\nJc = 1\nJc = 2\n");
  EXPECT_EQ(p.jc, 2);
  EXPECT_EQ(p.endpoint, "192.0.2.9:1");
  EXPECT_EQ(p.allowed, (std::vector<std::string>{"10.0.0.0/8", "0.0.0.0/0"}));
}

TEST(ParseConf, AllowedIPsRules) {
  struct Case {
    std::string value;
    std::vector<std::string> want;
  };
  // Empty pieces vanish, and "not-a-prefix" is kept unchecked.
  const std::vector<Case> cases = {
      {"0.0.0.0/0, ::/0", {"0.0.0.0/0"}},
      {"::/0", {"0.0.0.0/0"}},  // emptied list takes the default
      {" , 10.0.0.1 ,, 10.2.0.0/16 ", {"10.0.0.1", "10.2.0.0/16"}},
      {"not-a-prefix", {"not-a-prefix"}},  // the device judges it
  };
  for (const Case& c : cases) {
    const parsed p = mustParse(required + "AllowedIPs = " + c.value + "\n");
    EXPECT_EQ(p.allowed, c.want) << c.value;
  }
}

// "off" is a syntax fault read as 0, so, like 0 and -5, it keeps the default 25.
TEST(ParseConf, KeepaliveStoredOnlyWhenPositive) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"0", 25}, {"off", 25}, {"-5", 25}, {"1", 1}, {"70000", 70000}};
  for (const auto& [value, want] : cases) {
    const parsed p = mustParse(required + "PersistentKeepalive = " + value + "\n");
    EXPECT_EQ(p.keepalive, want) << value;
  }
}

TEST(ParseConf, ValueKeepsEquals) {
  const parsed p = mustParse(
      "[Interface]\nPrivateKey = YQ==\nAddress=10.8.0.2\n"
      "[Peer]\nPublicKey = YWI=\nPresharedKey = YWJj\nEndpoint = 192.0.2.1:1\n");
  EXPECT_EQ(p.privateKey, "YQ==");
  EXPECT_EQ(p.peerKey, "YWI=");
  EXPECT_EQ(p.presharedKey, "YWJj");
  EXPECT_EQ(p.endpoint, "192.0.2.1:1");
}

// A second [Peer] is another peer, which the helper does not have: its keys
// neither add to nor replace the first one's.
TEST(ParseConf, ASecondPeerIsIgnored) {
  // Only the first [Peer] section's AllowedIPs line counts; the second section's keys set nothing.
  const parsed p = mustParse(required +
                             "AllowedIPs = 10.0.0.0/8\n"
                             "[Peer]\nPublicKey = YWJj\nEndpoint = 192.0.2.9:1\n"
                             "AllowedIPs = 10.1.0.0/16\n");
  EXPECT_EQ(p.peerKey, "AAEC");
  EXPECT_EQ(p.endpoint, "192.0.2.1:51820");
  EXPECT_EQ(p.allowed, std::vector<std::string>{"10.0.0.0/8"});
}

// Non-ASCII blanks at the start of a line and at the end of a value are trimmed.
TEST(ParseConf, UnicodeWhiteSpaceIsTrimmed) {
  const parsed p = mustParse(required +
                             "\xC2\xA0"
                             "AllowedIPs = 10.0.0.0/8\xE2\x80\x83\n");
  EXPECT_EQ(p.allowed, std::vector<std::string>{"10.0.0.0/8"});
}

TEST(ParseConf, OverlongLineEndsReading) {
  // A comment line of exactly 65535 bytes is read; the keys after it count.
  const std::string comment65535 = "#" + std::string(65534, 'x');
  EXPECT_TRUE(parseConf(comment65535 + "\n" + required).conf.ok());
  // 65535 bytes plus the carriage return is one byte too many.
  EXPECT_FALSE(parseConf(comment65535 + "\r\n" + required).conf.ok());
  // A 65536-byte line after the keys stops the reading: the record is complete, but the Jc line
  // beyond it is never read, so jc stays 4.
  const std::string comment65536 = "#" + std::string(65535, 'x');
  base::Result<parsed> r = parseConf(required + comment65536 + "\n" + "Jc = 9\n").conf;
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->jc, 4);
}

// "YW-j" fails at byte 2, where '-' is not a standard base-64 digit.
TEST(ParseConf, PresharedKeyRendersAfterThePeerKey) {
  const parsed p = mustParse(required + "PresharedKey = YWJj\n");
  base::Result<std::string> text = p.uapi();
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_NE(text->find("public_key=000102\npreshared_key=616263\nendpoint="), std::string::npos)
      << *text;
  // A copy with only the preshared key changed shows that this key's error is returned too.
  parsed bad = p;
  bad.presharedKey = "YW-j";
  base::Result<std::string> r = bad.uapi();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "illegal base64 data at input byte 2");
}

// UTF-16 as Windows' Notepad saves "Unicode" text: a byte-order mark, then
// each character in two bytes, low byte first.
std::string utf16le(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

struct NoteCase {
  std::string name;
  std::string text;
  bool ok;
  std::vector<std::string> notes;
};

// gtest prints parameters through PrintTo. Printing the case name keeps failure output short,
// without the file text.
void PrintTo(const NoteCase& c, std::ostream* os) { *os << c.name; }

class ParseConfNotes : public ::testing::TestWithParam<NoteCase> {};

// What the reader absorbs is said, line by line, and before a failure what
// is missing and where.
TEST_P(ParseConfNotes, SayWhatWasIgnoredAndWhatIsMissing) {
  const NoteCase& c = GetParam();
  const ConfReading r = parseConf(c.text);
  EXPECT_EQ(r.conf.ok(), c.ok);
  if (!c.ok) {
    EXPECT_EQ(r.conf.error().Text(), "incomplete config");
  }
  // Notes must match exactly and in order, so any added or reworded note fails here.
  EXPECT_EQ(r.notes, c.notes);
}

const std::string peer = "[Peer]\nPublicKey = AAEC\nEndpoint = 192.0.2.1:51820\n";

// What a file read as nothing at all lacks.
const std::vector<std::string> noSections = {
    "config: no PrivateKey in [Interface]: the file has no [Interface] section",
    "config: no Address in [Interface]: the file has no [Interface] section",
    "config: no PublicKey in [Peer]: the file has no [Peer] section",
    "config: no Endpoint in [Peer]: the file has no [Peer] section"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Line numbers in the expected notes count from 1 over the whole text, with `required` taking six
// lines. In OverlongLineBeforeTheKeys [Interface] was seen, so its missing-value notes carry no
// reason. In BadKeysNamed, 40 A's then '!' fail at byte 40 and "YQ" at byte 0, yet the reading
// succeeds. In OutsideText, control bytes appear only escaped, and lines without '=' or with a
// non-name key show nothing of their text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseConfNotes,
    ::testing::Values(
        NoteCase{"Clean", required, true, {}},
        NoteCase{"Utf8ByteOrderMarkSkipped", "\xEF\xBB\xBF" + required, true, {}},
        NoteCase{"KeyInTheWrongCase",
                 "[Interface]\nprivatekey = AAAA\nAddress = 10.8.0.2\n" + peer,
                 false,
                 {"config: line 2: \"privatekey\" ignored: key names are case-sensitive "
                  "(PrivateKey)",
                  "config: no PrivateKey in [Interface]: line 2 has \"privatekey\"; key names are "
                  "case-sensitive"}},
        NoteCase{"MisspeltSection",
                 "[Interfce]\nPrivateKey = AAAA\nAddress = 10.8.0.2\n" + peer,
                 false,
                 {"config: line 1: section \"[Interfce]\" ignored: only [Interface] and [Peer] "
                  "are read",
                  "config: no PrivateKey in [Interface]: line 2 has it in section \"[Interfce]\"",
                  "config: no Address in [Interface]: line 3 has it in section \"[Interfce]\""}},
        NoteCase{"SectionLineWithAComment",
                 "[Interface] # this host\nPrivateKey = AAAA\nAddress = 10.8.0.2\n" + peer,
                 false,
                 {"config: line 1: section \"[Interface] # this host\" ignored: a section line "
                  "holds nothing but the name",
                  "config: no PrivateKey in [Interface]: line 2 has it in section \"[Interface] "
                  "# this host\"",
                  "config: no Address in [Interface]: line 3 has it in section \"[Interface] # "
                  "this host\""}},
        NoteCase{"Utf16",
                 utf16le(required),
                 false,
                 concat({"config: the file is UTF-16 text; only UTF-8 is read"}, noSections)},
        NoteCase{"Utf16WithoutByteOrderMark",
                 utf16le(required).substr(2),
                 false,
                 concat({"config: the file is UTF-16 text; only UTF-8 is read"}, noSections)},
        NoteCase{"OverlongLineBeforeTheKeys",
                 "[Interface]\n#" + std::string(65535, 'x') + "\n" + required,
                 false,
                 {"config: line 2 is longer than 65535 bytes: reading stopped there",
                  "config: no PrivateKey in [Interface]", "config: no Address in [Interface]",
                  "config: no PublicKey in [Peer]: the file has no [Peer] section",
                  "config: no Endpoint in [Peer]: the file has no [Peer] section"}},
        NoteCase{"OverlongLineAfterTheKeys",
                 required + "PersistentKeepalive = 7\n" + std::string(70000, 'x') +
                     "\nPersistentKeepalive = 9\n",
                 true,
                 {"config: line 8 is longer than 65535 bytes: reading stopped there"}},
        NoteCase{"KeyBeforeAnySection",
                 "PrivateKey = AAAA\n[Interface]\nAddress = 10.8.0.2\n" + peer,
                 false,
                 {"config: line 1: \"PrivateKey\" ignored: it comes before any section",
                  "config: no PrivateKey in [Interface]: line 1 has it before any section"}},
        NoteCase{"KeyInTheOtherSection",
                 "[Interface]\nAddress = 10.8.0.2\n[Peer]\nPrivateKey = AAAA\nPublicKey = AAEC\n"
                 "Endpoint = 192.0.2.1:51820\n",
                 false,
                 {"config: line 4: \"PrivateKey\" ignored: it belongs in [Interface]",
                  "config: no PrivateKey in [Interface]: line 4 has it in [Peer]"}},
        NoteCase{"EmptyValues",
                 "[Interface]\nPrivateKey =\nAddress = /32\n" + peer,
                 false,
                 {"config: no PrivateKey in [Interface]: line 2 gives it an empty value",
                  "config: no Address in [Interface]: line 3 gives it an empty value"}},
        NoteCase{"NoPeerSection",
                 "[Interface]\nPrivateKey = AAAA\nAddress = 10.8.0.2\n",
                 false,
                 {"config: no PublicKey in [Peer]: the file has no [Peer] section",
                  "config: no Endpoint in [Peer]: the file has no [Peer] section"}},
        NoteCase{"ASecondPeer",
                 required + "[Peer]\nPublicKey = YWJj\nEndpoint = 192.0.2.9:1\n",
                 true,
                 {"config: line 7: a second [Peer] section ignored: the helper has one peer"}},
        NoteCase{"AValueOnlyInASecondPeer",
                 "[Interface]\nPrivateKey = AAAA\nAddress = 10.8.0.2\n[Peer]\nPublicKey = AAEC\n"
                 "[Peer]\nEndpoint = 192.0.2.9:1\n",
                 false,
                 {"config: line 6: a second [Peer] section ignored: the helper has one peer",
                  "config: no Endpoint in [Peer]: line 7 has it in a second [Peer] section"}},
        NoteCase{"KeysOtherClientsUse",
                 "[Interface]\nMTU = 1280\nListenPort = 51820\nFwMark = 0x1\nI1 = <b 0x01>\n"
                 "i5 = <r 4>\nTable = off\n" + required,
                 true,
                 {"config: line 2: \"MTU\" ignored: the adapter's MTU is 1420",
                  "config: line 3: \"ListenPort\" ignored: the system chooses the helper's port",
                  "config: line 4: \"FwMark\" ignored: the helper sets no firewall mark",
                  "config: line 5: \"I1\" ignored: the helper sends no special junk packets",
                  "config: line 6: \"i5\" ignored: the helper sends no special junk packets",
                  "config: line 7: \"Table\" ignored"}},
        NoteCase{"SecondEntriesAndIPv6",
                 "[Interface]\nPrivateKey = AAAA\n"
                 "Address = 10.8.0.2/32, fd00::2/128, 10.8.0.3/32\n"
                 "DNS = 10.0.0.53, 10.0.0.54\n" + peer +
                     "AllowedIPs = 0.0.0.0/0, ::/0\n",
                 true,
                 {"config: line 3: Address \"fd00::2/128\" ignored: IPv6 is off on the adapter",
                  "config: line 3: Address \"10.8.0.3/32\" ignored: only the first address is "
                  "used",
                  "config: line 4: DNS \"10.0.0.54\" ignored: only the first server is used",
                  "config: line 8: AllowedIPs \"::/0\" ignored: IPv6 is off on the adapter"}},
        NoteCase{"AnIPv6Address",
                 "[Interface]\nPrivateKey = AAAA\nAddress = fd00::2/128\n" + peer,
                 true,
                 {"config: line 3: Address \"fd00::2\" is not an IPv4 address"}},
        NoteCase{"CaseOfExactKeysAndPlaceOfOthers",
                 "[Interface]\ndns = 10.0.0.53\npublickey = x\n" + required + "jc = 1\n" +
                     "Endpoint = 192.0.2.1:51820\n",
                 true,
                 {"config: line 2: \"dns\" ignored: key names are case-sensitive (DNS)",
                  "config: line 3: \"publickey\" ignored: it belongs in [Peer]",
                  "config: line 10: \"jc\" ignored: it belongs in [Interface]"}},
        NoteCase{"Numbers",
                 "[Interface]\nJc = x\nJmin = 99999999999999999999\nH1 = 4294967296\nH2 = -1\n" +
                     required + "PersistentKeepalive = off\nPersistentKeepalive = 0\n",
                 true,
                 {"config: line 2: Jc is not a number: 0 is used",
                  "config: line 3: Jmin is out of range: 9223372036854775807 is used",
                  "config: line 4: H1 is out of range: 4294967295 is used",
                  "config: line 5: H2 is not an unsigned number: 0 is used",
                  "config: line 12: PersistentKeepalive \"off\" ignored: the interval stays 25 s",
                  "config: line 13: PersistentKeepalive \"0\" ignored: the interval stays 25 s"}},
        NoteCase{"BadKeysNamed",
                 "[Interface]\nPrivateKey = AAAA\nAddress = 10.8.0.2\n[Peer]\n"
                 "PublicKey = " + std::string(40, 'A') + "!\nPresharedKey = YQ\n"
                 "Endpoint = 192.0.2.1:51820\n",
                 true,
                 {"config: PublicKey: illegal base64 data at input byte 40",
                  "config: PresharedKey: illegal base64 data at input byte 0"}},
        // Text from the file never reaches a note raw, and what may be a key
        // never at all.
        NoteCase{"OutsideText",
                 "[\x1b[2J]\n[Interface]\nPrivateKey AAAAsecretAAAA\n"
                 "c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0=\n\x1b[31m = 1\n"
                 "Address = 10.8.0.2, \"\x07\"\n" +
                     required,
                 true,
                 {"config: line 1: section \"[\\x1b[2J]\" ignored: only [Interface] and [Peer] "
                  "are read",
                  "config: line 3 ignored: no \"=\"", "config: line 4: an unknown key ignored",
                  "config: line 5: an unknown key ignored",
                  "config: line 6: Address \"\\\"\\a\\\"\" ignored: only the first address is "
                  "used"}},
        NoteCase{"ManyIgnoredLines",
                 required + [] {
                   std::string lines = "[Interface]\n";
                   for (int i = 0; i < 40; ++i) lines += "Unknown = 1\n";
                   return lines;
                 }(),
                 true,
                 [] {
                   std::vector<std::string> notes;
                   for (int line = 8; line < 8 + 16; ++line) {
                     notes.push_back(base::Sprintf("config: line %d: \"Unknown\" ignored", line));
                   }
                   notes.push_back("config: 24 more notes on ignored lines not shown");
                   return notes;
                 }()}),
    [](const ::testing::TestParamInfo<NoteCase>& info) { return info.param.name; });

// Every four characters give three bytes: "+/8=" gives fbff, and CR or LF anywhere, even between
// the two '=', is skipped. "YR==" shows that leftover low bits are ignored.
TEST(B64hex, DecodesStandardBase64) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"AAAA", "000000"},
      {"YQ==", "61"},
      {"YWI=", "6162"},
      {"YWJj", "616263"},
      {"+/8=", "fbff"},
      {"YW\r\nJj\n", "616263"},
      {"YR==", "61"},  // stray low bits are tolerated
      {"YQ=\r\n=\n", "61"},
      {"AAAAAAAA", "000000000000"},
  };
  for (const auto& [in, want] : cases) {
    base::Result<std::string> r = b64hex(in);
    ASSERT_TRUE(r.ok()) << in << ": " << r.error().Text();
    EXPECT_EQ(*r, want) << in;
  }
}

TEST(B64hex, RejectsMalformedText) {
  // A short tail fails at its first character ("AAAAYQ" at 4). In "YWJ=\nx" the newline after the
  // padding is skipped and 'x' fails at 5, and "YWJj " fails at the blank.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"YQ", "illegal base64 data at input byte 0"},
      {"AAAAYQ", "illegal base64 data at input byte 4"},
      {"YQ=", "illegal base64 data at input byte 3"},
      {"Y===", "illegal base64 data at input byte 1"},
      {"=AAA", "illegal base64 data at input byte 0"},
      {"YQ==YQ==", "illegal base64 data at input byte 4"},
      {"YWJ=\nx", "illegal base64 data at input byte 5"},
      {"YW-j", "illegal base64 data at input byte 2"},
      {"YQ=a", "illegal base64 data at input byte 2"},
      {"YWJj ", "illegal base64 data at input byte 4"},
      {"YWJj_", "illegal base64 data at input byte 4"},
  };
  for (const auto& [in, want] : cases) {
    base::Result<std::string> r = b64hex(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().Text(), want) << in;
  }
}

// The private key decodes first, so its error wins: "not base64!" fails at byte 3, the blank. Once
// it is valid, "also bad" fails at its blank, byte 4.
TEST(Uapi, ReportsTheFirstBadKey) {
  parsed p = mustParse(required);
  p.privateKey = "not base64!";
  p.peerKey = "also bad";
  base::Result<std::string> r = p.uapi();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "illegal base64 data at input byte 3");
  p.privateKey = "AAAA";
  r = p.uapi();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "illegal base64 data at input byte 4");
}

}  // namespace
}  // namespace orvane::helper
