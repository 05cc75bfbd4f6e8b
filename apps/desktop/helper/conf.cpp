/*
 * Reads the tunnel configuration text, line by line, into a `parsed` record and renders that
 * record as engine configuration text. parseConf drives a Reader: Read walks the lines,
 * sectionLine tracks the current section, and keyLine routes each key to interfaceKey or peerKey,
 * while every absorbed oddity becomes a capped line note. While reading, the Reader remembers the
 * first line whose key folds to each required key, so that Missing can afterwards say why a
 * required field is still empty. b64hex decodes base-64 keys to hex; parseConf uses it to check
 * the keys and uapi uses it to build the text.
 */
#include "apps/desktop/helper/conf.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "apps/desktop/helper/text.h"
#include "engine/base/base64.h"
#include "engine/base/decimal.h"
#include "engine/base/format.h"
#include "engine/base/line_splitter.h"
#include "engine/base/netip.h"
#include "engine/crypto/crypto.h"
#include "engine/crypto/secret_text.h"

namespace orvane::helper {
namespace {

// The file is read through a 64 KiB line buffer: a longer line ends the
// read, with a note.
constexpr size_t maxLineLength = 65535;

// Only A to Z change. Bytes of multi-byte UTF-8 sequences are outside that range and pass through
// as they are.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The section line under Unicode simple lower-case mapping, as far as it
// can decide whether the line reads "[interface]" or "[peer]": besides
// ASCII, only U+0130 (capital I with dot above, what a Turkish locale
// upper-cases "i" to) and U+212A (Kelvin sign) lower-case to ASCII letters.
// Other characters are kept as they are.
std::string lowerSection(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.substr(i).starts_with("\xC4\xB0")) {
      out += 'i';
      // The loop's own step adds one more, so the two-byte sequence is skipped whole here and the
      // three-byte one below with i += 2.
      ++i;
    } else if (s.substr(i).starts_with("\xE2\x84\xAA")) {
      out += 'k';
      i += 2;
    } else {
      out += asciiLower(s[i]);
    }
  }
  return out;
}

// Case-insensitive match against an ASCII key under simple case folding.
// Besides ASCII case, the only folding that reaches our keys' letters is the
// long s (U+017F), which folds to "s".
bool equalFold(std::string_view s, std::string_view asciiKey) {
  // i walks s while the loop walks the key, so s may be longer than the key when it holds the
  // two-byte long s. The final check requires s to be used up, so "Jcx" does not match "Jc".
  size_t i = 0;
  for (char want : asciiKey) {
    want = asciiLower(want);
    if (i >= s.size()) {
      return false;
    }
    // The two-byte sequence is accepted only where the key wants an s, and it counts as that one
    // letter.
    if (want == 's' && s.substr(i).starts_with("\xC5\xBF")) {
      i += 2;
      continue;
    }
    if (asciiLower(s[i]) != want) {
      return false;
    }
    ++i;
  }
  return i == s.size();
}

std::string_view beforeFirst(std::string_view s, char c) {
  const size_t at = s.find(c);
  return at == std::string_view::npos ? s : s.substr(0, at);
}

// The comma-separated entries of a value, trimmed; empty ones left out.
std::vector<std::string_view> entries(std::string_view value) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t comma = value.find(',');
    // substr with npos takes the rest of the text, so the last piece needs no special case.
    const std::string_view piece = TrimSpace(value.substr(0, comma));
    if (!piece.empty()) out.push_back(piece);
    // A trailing comma leaves an empty last piece, which the check above already dropped; " , a ,,
    // b " gives "a" and "b".
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

// ExtraPeer marks every [Peer] after the first and Other any unknown section. Keys in either set
// nothing, and their notes come only from the section line.
enum class Section : uint8_t { None, Interface, Peer, ExtraPeer, Other };

// Called only with Interface or Peer; any other value would read as "[Peer]".
std::string_view sectionName(Section s) {
  return s == Section::Interface ? "[Interface]" : "[Peer]";
}

// Keys by the section they belong in; "exact" ones match byte for byte.
constexpr std::array<std::string_view, 3> interfaceExact = {"PrivateKey", "Address", "DNS"};
// Unlike the exact keys, these match under equalFold, so "JMIN" and "jmin" both set jmin.
constexpr std::array<std::string_view, 9> interfaceFolded = {"Jc", "Jmin", "Jmax", "S1", "S2",
                                                             "H1", "H2", "H3", "H4"};
constexpr std::array<std::string_view, 5> peerExact = {"PublicKey", "Endpoint", "AllowedIPs",
                                                       "PersistentKeepalive", "PresharedKey"};

// One entry of unusedKeys: why is appended to the note as the reason the key is ignored.
struct Unused {
  std::string_view key;
  std::string_view why;
};
// Keys of other clients' files that this helper has no use for.
constexpr std::array<Unused, 8> unusedKeys = {{
    {"MTU", "the adapter's MTU is 1420"},
    {"ListenPort", "the system chooses the helper's port"},
    {"FwMark", "the helper sets no firewall mark"},
    {"I1", "the helper sends no special junk packets"},
    {"I2", "the helper sends no special junk packets"},
    {"I3", "the helper sends no special junk packets"},
    {"I4", "the helper sends no special junk packets"},
    {"I5", "the helper sends no special junk packets"},
}};

// A key name fit to be shown: short, letters, digits and a few marks. A
// longer or stranger "key" may be a pasted secret, which is never shown.
bool nameLike(std::string_view key) {
  // Keys that are empty or longer than 32 bytes fail, and so does any byte outside the set. The
  // set leaves out '+', '/', '=' and every non-ASCII byte.
  if (key.empty() || key.size() > 32) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// field points at the member of `parsed` that must end non-empty, and home is the section where
// the key must appear.
struct Required {
  std::string_view name;
  Section home;
  std::string parsed::*field;
};
// candidates_ is indexed in parallel with this table, and Missing reports in its order.
constexpr std::array<Required, 4> requiredKeys = {{
    {"PrivateKey", Section::Interface, &parsed::privateKey},
    {"Address", Section::Interface, &parsed::address},
    {"PublicKey", Section::Peer, &parsed::peerKey},
    {"Endpoint", Section::Peer, &parsed::endpoint},
}};

// The first line whose key reads as a required key in any case and any
// section, kept to explain the value if it is missing.
struct KeyLine {
  size_t line = 0;  // 0: none
  std::string_view key;
  // The section current when the line was read, ExtraPeer and Other included.
  Section section = Section::None;
  std::string_view header;  // the section line as written
};

// One reading of a file; notes are log lines.
class Reader {
 public:
  // Holds a reference: the record must outlive the Reader, which writes into it directly.
  explicit Reader(parsed& p) : p_(p) {}

  // Call once per text, then Missing when needed, then TakeNotes. The line count and section state
  // are never reset.
  void Read(std::string_view text);
  // After Read: notes about required values that are missing.
  void Missing();
  // Moves the notes out; parseConf calls it once on each of its paths.
  std::vector<std::string> TakeNotes() { return std::move(notes_); }

 private:
  void sectionLine(std::string_view line);
  void keyLine(std::string_view key, std::string_view value);
  void interfaceKey(std::string_view key, std::string_view value);
  void peerKey(std::string_view key, std::string_view value);
  void ignoredKey(std::string_view key);
  int64_t signedValue(std::string_view name, std::string_view value);
  uint32_t unsignedValue(std::string_view name, std::string_view value);
  std::string whyMissing(const Required& r, const KeyLine& k) const;

  template <class... A>
  void lineNote(std::string_view fmt, const A&... args) {
    if (utf16_) return;  // every line of such a file is noise
    // Past MaxLineNotes, notes are only counted, and Read adds one summary note with that count at
    // the end.
    if (lineNotes_ == MaxLineNotes) {
      ++hiddenNotes_;
      return;
    }
    ++lineNotes_;
    notes_.push_back(base::Sprintf("config: line %d", line_) + base::Sprintf(fmt, args...));
  }

  parsed& p_;
  std::vector<std::string> notes_;
  size_t lineNotes_ = 0;
  size_t hiddenNotes_ = 0;
  // Set by Read when the text looks like UTF-16, and from then on it silences every line note.
  bool utf16_ = false;
  // The 1-based number of the line being read; 0 before the first.
  size_t line_ = 0;
  Section section_ = Section::None;
  // The last section line as written. It is a view into the input text, which must stay alive
  // while the Reader runs.
  std::string_view header_;
  // sawInterface_ and sawPeer_ record whether any section line read as that name; whyMissing uses
  // them when no candidate line exists.
  bool sawInterface_ = false;
  bool sawPeer_ = false;
  // One slot per requiredKeys entry, at the same index; only the first matching line fills a slot.
  std::array<KeyLine, requiredKeys.size()> candidates_;
};

// A UTF-16 file shows a byte-order mark or, for our ASCII keys, a NUL
// byte beside every character.
bool looksUtf16(std::string_view text) {
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) return true;
  // Without a mark, exactly one of the first two bytes must be NUL, as with an ASCII character in
  // either byte order ("P" then NUL). Two NULs or none do not count.
  return text.size() >= 2 && (text[0] == '\0') != (text[1] == '\0');
}

void Reader::Read(std::string_view text) {
  // Stripped before the UTF-16 test so that the UTF-8 mark's bytes are not judged as text.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a UTF-8 byte-order mark
  if (looksUtf16(text)) {
    utf16_ = true;
    notes_.push_back("config: the file is UTF-16 text; only UTF-8 is read");
  }
  // The text is one chunk, so each piece is a whole line.
  base::LineSplitter lines(maxLineLength);
  while (!text.empty()) {
    // Counted before the split so that notes name lines from 1, blank and comment lines included.
    ++line_;
    const base::LineSplitter::Piece piece = lines.Next(text);
    // Per the tests, a line whose bytes, a carriage return included, exceed maxLineLength ends the
    // whole reading. Keys read before it still count.
    if (piece.cut == base::LineSplitter::Cut::TooLong) {
      notes_.push_back(base::Sprintf(
          "config: line %d is longer than %d bytes: reading stopped there", line_, maxLineLength));
      break;
    }
    std::string_view line = piece.bytes;
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    line = TrimSpace(line);
    // Only '#' opens a comment, and only at the line's start. A line starting with ';' is a key,
    // and a trailing "# ..." stays part of the value.
    if (line.empty() || line.front() == '#') {
      continue;
    }
    // Any line starting with '[' is a section line, whatever follows its ']'.
    if (line.front() == '[') {
      sectionLine(line);
      continue;
    }
    // Only the first '=' splits the line, so base-64 padding such as "YQ==" stays in the value.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      // Not shown: a line without "=" may be a key pasted on its own.
      if (section_ == Section::Interface || section_ == Section::Peer) {
        lineNote(" ignored: no \"=\"");
      }
      continue;
    }
    keyLine(TrimSpace(line.substr(0, eq)), TrimSpace(line.substr(eq + 1)));
  }
  // Added after all line notes, so it comes last in file order and before any notes from Missing.
  if (hiddenNotes_ > 0) {
    notes_.push_back(
        base::Sprintf("config: %d more notes on ignored lines not shown", hiddenNotes_));
  }
}

void Reader::sectionLine(std::string_view line) {
  // The whole trimmed line is compared, brackets included, so "[ Interface ]" or "[Interfaces]" is
  // another section.
  const std::string lower = lowerSection(line);
  // Set for every section line, recognised or not, so that whyMissing can quote an unknown
  // section.
  header_ = line;
  if (lower == "[interface]") {
    section_ = Section::Interface;
    sawInterface_ = true;
  } else if (lower == "[peer]") {
    // Every [Peer] after the first becomes ExtraPeer, so its keys neither add to nor replace the
    // first peer's values.
    section_ = sawPeer_ ? Section::ExtraPeer : Section::Peer;
    if (sawPeer_) lineNote(": a second [Peer] section ignored: the helper has one peer");
    sawPeer_ = true;
  } else {
    section_ = Section::Other;
    // The line starts with a known name but has more after it, as in "[Interface] # this host".
    if (lower.starts_with("[interface]") || lower.starts_with("[peer]")) {
      lineNote(": section %s ignored: a section line holds nothing but the name",
               QuoteShort(line));
    } else {
      lineNote(": section %s ignored: only [Interface] and [Peer] are read", QuoteShort(line));
    }
  }
}

void Reader::keyLine(std::string_view key, std::string_view value) {
  // Recorded for every key line in any section, before routing. Keys in ExtraPeer, Other or no
  // section are still found to explain a missing value.
  for (size_t i = 0; i < requiredKeys.size(); ++i) {
    if (candidates_[i].line == 0 && equalFold(key, requiredKeys[i].name)) {
      candidates_[i] = {line_, key, section_, header_};
    }
  }
  switch (section_) {
    case Section::Interface:
      interfaceKey(key, value);
      break;
    case Section::Peer:
      peerKey(key, value);
      break;
    case Section::None:
      // A key that may be a pasted secret is not quoted in the note.
      if (nameLike(key)) {
        lineNote(": %s ignored: it comes before any section", QuoteShort(key));
      } else {
        lineNote(": a key before any section ignored");
      }
      break;
    case Section::ExtraPeer:
    case Section::Other:
      break;  // the section's own note says so
  }
}

// A syntax fault gives 0. On a range fault the value ParseInt64 returns is kept and named in the
// note; the tests expect "99999999999999999999" to give 9223372036854775807.
int64_t Reader::signedValue(std::string_view name, std::string_view value) {
  const base::ParsedInt r = base::ParseInt64(value);
  if (r.fault == base::NumFault::Syntax) {
    lineNote(": %s is not a number: 0 is used", name);
    return 0;
  }
  if (r.fault == base::NumFault::Range) lineNote(": %s is out of range: %d is used", name, r.value);
  return r.value;
}

uint32_t Reader::unsignedValue(std::string_view name, std::string_view value) {
  // The limit passed is 2^32-1. The tests expect "4294967296" to come back as 4294967295 with a
  // range note, and "-1" and "+5" to be syntax faults giving 0.
  const base::ParsedUint r = base::ParseUint64(value, std::numeric_limits<uint32_t>::max());
  if (r.fault == base::NumFault::Syntax) {
    lineNote(": %s is not an unsigned number: 0 is used", name);
    return 0;
  }
  if (r.fault == base::NumFault::Range) lineNote(": %s is out of range: %d is used", name, r.value);
  return static_cast<uint32_t>(r.value);
}

void Reader::interfaceKey(std::string_view key, std::string_view value) {
  // PrivateKey, Address and DNS compare byte for byte, and the J, S and H keys below fold case. In
  // every case a later line overwrites an earlier one.
  if (key == "PrivateKey") {
    p_.privateKey = std::string(value);
  } else if (key == "Address") {
    const std::string_view first = TrimSpace(beforeFirst(value, ','));
    p_.address = std::string(TrimSpace(beforeFirst(first, '/')));
    p_.addressEntry = std::string(first);
    const base::Result<base::Addr> addr = base::Addr::Parse(p_.address);
    // An empty address gets no note here because Missing reports it. A non-IPv4 address is kept
    // and only noted.
    if (!p_.address.empty() && (!addr.ok() || !addr->Is4())) {
      lineNote(": Address %s is not an IPv4 address", QuoteShort(p_.address));
    }
    const size_t comma = value.find(',');
    const std::vector<std::string_view> more =
        comma == std::string_view::npos ? std::vector<std::string_view>{}
                                        : entries(value.substr(comma + 1));
    // Each entry after the first is noted. One that holds ':' is taken for IPv6.
    for (std::string_view entry : more) {
      if (entry.find(':') != std::string_view::npos) {
        lineNote(": Address %s ignored: IPv6 is off on the adapter", QuoteShort(entry));
      } else {
        lineNote(": Address %s ignored: only the first address is used", QuoteShort(entry));
      }
    }
  } else if (key == "DNS") {
    p_.dns = std::string(TrimSpace(beforeFirst(value, ',')));
    const size_t comma = value.find(',');
    if (comma != std::string_view::npos) {
      for (std::string_view more : entries(value.substr(comma + 1))) {
        lineNote(": DNS %s ignored: only the first server is used", QuoteShort(more));
      }
    }
  } else if (equalFold(key, "Jc")) {
    p_.jc = signedValue("Jc", value);
  } else if (equalFold(key, "Jmin")) {
    p_.jmin = signedValue("Jmin", value);
  } else if (equalFold(key, "Jmax")) {
    p_.jmax = signedValue("Jmax", value);
  } else if (equalFold(key, "S1")) {
    p_.s1 = signedValue("S1", value);
  } else if (equalFold(key, "S2")) {
    p_.s2 = signedValue("S2", value);
  } else if (equalFold(key, "H1")) {
    p_.h1 = unsignedValue("H1", value);
  } else if (equalFold(key, "H2")) {
    p_.h2 = unsignedValue("H2", value);
  } else if (equalFold(key, "H3")) {
    p_.h3 = unsignedValue("H3", value);
  } else if (equalFold(key, "H4")) {
    p_.h4 = unsignedValue("H4", value);
  } else {
    ignoredKey(key);
  }
}

void Reader::peerKey(std::string_view key, std::string_view value) {
  if (key == "PublicKey") {
    // A later PublicKey line in the same section overwrites this one.
    p_.peerKey = std::string(value);
  } else if (key == "PresharedKey") {
    p_.presharedKey = std::string(value);
  } else if (key == "Endpoint") {
    p_.endpoint = std::string(value);
  } else if (key == "AllowedIPs") {
    // Unlike other keys, AllowedIPs lines accumulate. Entries holding ':' are dropped as IPv6, and
    // others are kept unchecked for the device to judge.
    for (std::string_view piece : entries(value)) {
      if (piece.find(':') == std::string_view::npos) {
        p_.allowed.emplace_back(piece);
      } else {
        lineNote(": AllowedIPs %s ignored: IPv6 is off on the adapter", QuoteShort(piece));
      }
    }
  } else if (key == "PersistentKeepalive") {
    const base::ParsedInt v = base::ParseInt64(value);
    // A syntax fault counts as 0, so "off", "0" and negative values all leave the interval as it
    // was, 25 s by default.
    const int64_t n = v.fault == base::NumFault::Syntax ? 0 : v.value;
    if (n >= 1) {
      p_.keepalive = n;
    } else {
      lineNote(": PersistentKeepalive %s ignored: the interval stays %d s", QuoteShort(value),
               p_.keepalive);
    }
  } else {
    ignoredKey(key);
  }
}

// A key line of [Interface] or [Peer] that sets nothing: why.
void Reader::ignoredKey(std::string_view key) {
  // A key that is not name-like gets a note that does not show it.
  if (!nameLike(key)) {
    lineNote(": an unknown key ignored");
    return;
  }
  const std::string shown = QuoteShort(key);
  const bool inInterface = section_ == Section::Interface;
  // Checks run in order: an exact key in the wrong case in its own section, then a key of the
  // other section, then keys of other clients, then a bare note.
  for (std::string_view k : interfaceExact) {
    // The exact spelling was already taken by interfaceKey or peerKey, so a folded match here
    // means a different case.
    if (equalFold(key, k) && inInterface) {
      lineNote(": %s ignored: key names are case-sensitive (%s)", shown, k);
      return;
    }
  }
  for (std::string_view k : peerExact) {
    if (equalFold(key, k) && !inInterface) {
      lineNote(": %s ignored: key names are case-sensitive (%s)", shown, k);
      return;
    }
  }
  const auto in = [&key](const auto& keys) {
    return std::any_of(keys.begin(), keys.end(),
                       [&key](std::string_view k) { return equalFold(key, k); });
  };
  // In [Peer], a folded J, S or H key such as "jc" is reported as an [Interface] key. In
  // [Interface] interfaceKey already took the folded ones.
  if (!inInterface && (in(interfaceExact) || in(interfaceFolded))) {
    lineNote(": %s ignored: it belongs in [Interface]", shown);
    return;
  }
  // A line such as "publickey = x" in [Interface] lands here.
  if (inInterface && in(peerExact)) {
    lineNote(": %s ignored: it belongs in [Peer]", shown);
    return;
  }
  // Matched case-insensitively, so "i5" reads as I5.
  for (const Unused& u : unusedKeys) {
    if (equalFold(key, u.key)) {
      lineNote(": %s ignored: %s", shown, u.why);
      return;
    }
  }
  lineNote(": %s ignored", shown);
}

// Returns the tail that follows "config: no X in [S]". It is empty when the home section exists
// but no line came close to the key.
std::string Reader::whyMissing(const Required& r, const KeyLine& k) const {
  if (k.line == 0) {
    const bool present = r.home == Section::Interface ? sawInterface_ : sawPeer_;
    if (present) return "";
    return base::Sprintf(": the file has no %s section", sectionName(r.home));
  }
  // The right key in its home section still left the field empty, as with "PrivateKey =" or
  // "Address = /32".
  if (k.key == r.name && k.section == r.home) {
    return base::Sprintf(": line %d gives it an empty value", k.line);
  }
  // The key is called "it" when spelled right, and otherwise its spelling is quoted.
  std::string why = base::Sprintf(": line %d has %s", k.line,
                                  k.key == r.name ? std::string("it") : QuoteShort(k.key));
  // [Interface] or [Peer] is named only when it is not the key's home. The other sections always
  // say where the line was.
  switch (k.section) {
    case Section::None: why += " before any section"; break;
    case Section::Interface:
    case Section::Peer:
      if (k.section != r.home) why += base::Sprintf(" in %s", sectionName(k.section));
      break;
    case Section::ExtraPeer: why += " in a second [Peer] section"; break;
    case Section::Other: why += " in section " + QuoteShort(k.header); break;
  }
  if (k.key != r.name) why += "; key names are case-sensitive";
  return why;
}

void Reader::Missing() {
  // Walks requiredKeys in order, so the notes come as PrivateKey, Address, PublicKey, Endpoint.
  for (size_t i = 0; i < requiredKeys.size(); ++i) {
    const Required& r = requiredKeys[i];
    if (!(p_.*r.field).empty()) continue;
    notes_.push_back(base::Sprintf("config: no %s in %s%s", r.name, sectionName(r.home),
                                   whyMissing(r, candidates_[i])));
  }
}

// at is a byte offset into the base-64 text, counted from 0.
base::Error corrupt(size_t at) { return base::Errorf("illegal base64 data at input byte %d", at); }

}  // namespace

// Only the two secret key texts are wiped; every copy of a record wipes its own on destruction.
parsed::~parsed() {
  WipeString(privateKey);
  WipeString(presharedKey);
}

void WipeString(std::string& s) {
  // The bytes are zeroed in place before clear(). Clearing first would set the size to 0 and leave
  // the old bytes unzeroed.
  crypto::SecureZero(s.data(), s.size());
  s.clear();
}

ConfReading parseConf(std::string_view text) {
  ConfReading out{parsed{}, {}};
  // The Reader writes straight into the result's record.
  parsed& p = *out.conf;
  Reader reader(p);
  reader.Read(text);
  // Missing runs only on failure, so a complete file gets no missing-value notes. The error then
  // replaces the record.
  if (std::any_of(requiredKeys.begin(), requiredKeys.end(),
                  [&p](const Required& r) { return (p.*r.field).empty(); })) {
    reader.Missing();
    out.notes = reader.TakeNotes();
    out.conf = base::Error::New("incomplete config");
    return out;
  }
  // Added only after the required check, and only when AllowedIPs left nothing, for example when
  // every entry was IPv6.
  if (p.allowed.empty()) {
    p.allowed.emplace_back("0.0.0.0/0");
  }
  // Notes are taken here so that bad-key notes follow the line notes.
  out.notes = reader.TakeNotes();
  // The run fails on a bad key with the decoder's error alone; this says
  // which key it was.
  const std::array<std::pair<std::string_view, const std::string*>, 3> keys = {{
      {"PrivateKey", &p.privateKey},
      {"PublicKey", &p.peerKey},
      {"PresharedKey", &p.presharedKey},
  }};
  // Each non-empty key is decoded only to name a bad one in a note. A good decoding is wiped and
  // dropped, and a bad key does not fail the reading.
  for (const auto& [name, key] : keys) {
    if (key->empty()) continue;
    base::Result<std::string> hex = b64hex(*key);
    if (hex.ok()) {
      WipeString(*hex);
    } else {
      out.notes.push_back(base::Sprintf("config: %s: %v", name, hex.error()));
    }
  }
  return out;
}

base::Result<std::string> b64hex(std::string_view s) {
  const size_t n = s.size();
  // Four characters give three bytes, that is six hex digits, plus room for a partial last
  // quantum: for "YWJj" (n = 4) the size is 12.
  crypto::SecretText out(n / 4 * 6 + 6);
  // Wipes the partial output before returning the error at the given offset.
  auto fail = [&out](size_t at) {
    out.Wipe();
    return corrupt(at);
  };
  auto skipNewlines = [&s, n](size_t& i) {
    while (i < n && (s[i] == '\n' || s[i] == '\r')) {
      ++i;
    }
  };
  size_t si = 0;
  while (true) {
    // One quantum of up to four characters; "=" padding ends the text.
    std::array<uint32_t, 4> quantum{};
    size_t j = 0;
    bool padded = false;
    while (j < 4) {
      // Text ending between quanta is success. Inside a quantum it fails at the quantum's first
      // character: "AAAAYQ" fails at byte 4 and "YQ" at byte 0.
      if (si == n) {
        if (j == 0) {
          return out.Release();
        }
        return fail(si - j);
      }
      const char in = s[si++];
      if (const int v = base::Base64DigitValue(in); v >= 0) {
        quantum[j++] = static_cast<uint32_t>(v);
        continue;
      }
      // CR and LF are skipped anywhere, even inside a quantum.
      if (in == '\n' || in == '\r') {
        continue;
      }
      // '=' is accepted only after two or three digits: "Y===" fails at byte 1 and "=AAA" at byte
      // 0.
      if (in != '=' || j < 2) {
        return fail(si - 1);
      }
      // After two digits a second '=' must follow, with only CR or LF between. "YQ=" fails at byte
      // 3 and "YQ=a" at byte 2.
      if (j == 2) {
        // Two characters need "==".
        skipNewlines(si);
        if (si == n) {
          return fail(n);
        }
        if (s[si] != '=') {
          return fail(si - 1);
        }
        ++si;
      }
      // Padding must end the text, CR and LF aside: "YQ==YQ==" fails at byte 4.
      skipNewlines(si);
      if (si < n) {
        return fail(si);
      }
      padded = true;
      break;
    }
    // Four 6-bit digits make 24 bits; digits not read stay 0 from the zeroed array.
    const uint32_t v = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
    // Bytes carried: 3 for a full quantum, one fewer per padding character.
    for (size_t b = 0; b + 1 < j; ++b) {
      const auto byte = static_cast<uint8_t>(v >> (16 - 8 * b));
      out.AppendHex(std::span<const uint8_t>(&byte, 1));
    }
    if (padded) {
      return out.Release();
    }
  }
}

// Decodes all keys before building any text and returns the first decoder error, in the order
// private, public, preshared.
base::Result<std::string> parsed::uapi() const {
  base::Result<std::string> priv = b64hex(privateKey);
  if (!priv.ok()) {
    return priv.error();
  }
  base::Result<std::string> pub = b64hex(peerKey);
  if (!pub.ok()) {
    // The decoded private key is wiped on each error path after it exists.
    WipeString(*priv);
    return pub.error();
  }
  base::Result<std::string> psk =
      presharedKey.empty() ? base::Result<std::string>(std::string()) : b64hex(presharedKey);
  if (!psk.ok()) {
    WipeString(*priv);
    return psk.error();
  }
  // Built in place so that no copy of the key is left behind.
  crypto::SecretText text(512);
  const auto line = [&text](std::string_view key, std::string_view value) {
    text += key;
    text += '=';
    text += value;
    text += '\n';
  };
  line("private_key", *priv);
  // Wiped as soon as it is copied into the text.
  WipeString(*priv);
  line("jc", std::to_string(jc));
  line("jmin", std::to_string(jmin));
  line("jmax", std::to_string(jmax));
  line("s1", std::to_string(s1));
  line("s2", std::to_string(s2));
  line("h1", std::to_string(h1));
  line("h2", std::to_string(h2));
  line("h3", std::to_string(h3));
  line("h4", std::to_string(h4));
  // Interface values come first, then replace_peers, then the peer values; the tests fix this
  // order.
  line("replace_peers", "true");
  line("public_key", *pub);
  if (!presharedKey.empty()) {
    line("preshared_key", *psk);
    WipeString(*psk);
  }
  line("endpoint", endpoint);
  line("persistent_keepalive_interval", std::to_string(keepalive));
  // One allowed_ip line per entry. After parseConf the list is never empty.
  for (const std::string& entry : allowed) {
    line("allowed_ip", entry);
  }
  return text.Release();
}

}  // namespace orvane::helper
