#include "apps/desktop/helper/conf.h"

#include <array>
#include <limits>
#include <span>
#include <string>

#include "apps/desktop/helper/text.h"
#include "engine/base/decimal.h"
#include "engine/base/format.h"
#include "engine/base/line_splitter.h"
#include "engine/crypto/crypto.h"
#include "engine/crypto/secret_text.h"

namespace orvane::helper {
namespace {

// The file is read through a 64 KiB line buffer: a longer line ends the read
// without a word.
constexpr size_t maxLineLength = 65535;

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
  size_t i = 0;
  for (char want : asciiKey) {
    want = asciiLower(want);
    if (i >= s.size()) {
      return false;
    }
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

// Decimal with an optional sign; not a number gives 0, out of range the
// nearest bound.
int64_t parseSigned(std::string_view s) {
  const base::ParsedInt r = base::ParseInt64(s);
  return r.fault == base::NumFault::Syntax ? 0 : r.value;
}

// Unsigned decimal without a sign; not a number gives 0, too large the
// 32-bit maximum.
uint32_t parseUnsigned32(std::string_view s) {
  const base::ParsedUint r = base::ParseUint64(s, std::numeric_limits<uint32_t>::max());
  return r.fault == base::NumFault::Syntax ? 0 : static_cast<uint32_t>(r.value);
}

std::string_view beforeFirst(std::string_view s, char c) {
  const size_t at = s.find(c);
  return at == std::string_view::npos ? s : s.substr(0, at);
}

void interfaceKey(parsed& p, std::string_view key, std::string_view value) {
  if (key == "PrivateKey") {
    p.privateKey = std::string(value);
  } else if (key == "Address") {
    p.address = std::string(TrimSpace(beforeFirst(beforeFirst(value, ','), '/')));
  } else if (key == "DNS") {
    p.dns = std::string(TrimSpace(beforeFirst(value, ',')));
  } else if (equalFold(key, "Jc")) {
    p.jc = parseSigned(value);
  } else if (equalFold(key, "Jmin")) {
    p.jmin = parseSigned(value);
  } else if (equalFold(key, "Jmax")) {
    p.jmax = parseSigned(value);
  } else if (equalFold(key, "S1")) {
    p.s1 = parseSigned(value);
  } else if (equalFold(key, "S2")) {
    p.s2 = parseSigned(value);
  } else if (equalFold(key, "H1")) {
    p.h1 = parseUnsigned32(value);
  } else if (equalFold(key, "H2")) {
    p.h2 = parseUnsigned32(value);
  } else if (equalFold(key, "H3")) {
    p.h3 = parseUnsigned32(value);
  } else if (equalFold(key, "H4")) {
    p.h4 = parseUnsigned32(value);
  }
}

void peerKey(parsed& p, std::string_view key, std::string_view value) {
  if (key == "PublicKey") {
    p.peerKey = std::string(value);
  } else if (key == "Endpoint") {
    p.endpoint = std::string(value);
  } else if (key == "AllowedIPs") {
    while (true) {
      const size_t comma = value.find(',');
      const std::string_view piece = TrimSpace(value.substr(0, comma));
      if (!piece.empty() && piece.find(':') == std::string_view::npos) {
        p.allowed.emplace_back(piece);
      }
      if (comma == std::string_view::npos) {
        break;
      }
      value.remove_prefix(comma + 1);
    }
  } else if (key == "PersistentKeepalive") {
    const int64_t v = parseSigned(value);
    if (v >= 1) {
      p.keepalive = v;
    }
  }
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

base::Error corrupt(size_t at) { return base::Errorf("illegal base64 data at input byte %d", at); }

}  // namespace

parsed::~parsed() { WipeString(privateKey); }

void WipeString(std::string& s) {
  crypto::SecureZero(s.data(), s.size());
  s.clear();
}

base::Result<parsed> parseConf(std::string_view text) {
  parsed p;
  std::string section;
  // The text is one chunk, so each piece is a whole line.
  base::LineSplitter lines(maxLineLength);
  while (!text.empty()) {
    const base::LineSplitter::Piece piece = lines.Next(text);
    if (piece.cut == base::LineSplitter::Cut::TooLong) {
      break;
    }
    std::string_view line = piece.bytes;
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    line = TrimSpace(line);
    if (line.empty() || line.front() == '#') {
      continue;
    }
    if (line.front() == '[') {
      section = lowerSection(line);
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    const std::string_view key = TrimSpace(line.substr(0, eq));
    const std::string_view value = TrimSpace(line.substr(eq + 1));
    if (section == "[interface]") {
      interfaceKey(p, key, value);
    } else if (section == "[peer]") {
      peerKey(p, key, value);
    }
  }
  if (p.privateKey.empty() || p.peerKey.empty() || p.endpoint.empty() || p.address.empty()) {
    return base::Error::New("incomplete config");
  }
  if (p.allowed.empty()) {
    p.allowed.emplace_back("0.0.0.0/0");
  }
  return p;
}

base::Result<std::string> b64hex(std::string_view s) {
  const size_t n = s.size();
  crypto::SecretText out(n / 4 * 6 + 6);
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
      if (si == n) {
        if (j == 0) {
          return out.Release();
        }
        return fail(si - j);
      }
      const char in = s[si++];
      if (const int v = base64Value(in); v >= 0) {
        quantum[j++] = static_cast<uint32_t>(v);
        continue;
      }
      if (in == '\n' || in == '\r') {
        continue;
      }
      if (in != '=' || j < 2) {
        return fail(si - 1);
      }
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
      skipNewlines(si);
      if (si < n) {
        return fail(si);
      }
      padded = true;
      break;
    }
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

base::Result<std::string> parsed::uapi() const {
  base::Result<std::string> priv = b64hex(privateKey);
  if (!priv.ok()) {
    return priv.error();
  }
  base::Result<std::string> pub = b64hex(peerKey);
  if (!pub.ok()) {
    WipeString(*priv);
    return pub.error();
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
  line("replace_peers", "true");
  line("public_key", *pub);
  line("endpoint", endpoint);
  line("persistent_keepalive_interval", std::to_string(keepalive));
  for (const std::string& entry : allowed) {
    line("allowed_ip", entry);
  }
  return text.Release();
}

}  // namespace orvane::helper
