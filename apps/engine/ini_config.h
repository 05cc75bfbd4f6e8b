// The INI form of a device's configuration: what people write for
// `orvane-engine -config` and what `orvane-engine -showconf` prints.
//
//   [Interface]
//   PrivateKey = <base-64>          ListenPort = 51820     FwMark = 0x20 | off
//   Jc, Jmin, Jmax, S1, S2, Itime = <signed decimal>
//   H1 .. H4 = <unsigned decimal, 32 bits>
//   I1 .. I5, J1 .. J3 = <tag expression>
//   [Peer]                          (any number of them)
//   PublicKey = <base-64>           PresharedKey = <base-64>
//   Endpoint = 192.0.2.1:51820 | [2001:db8::1]:51820
//   AllowedIPs = 10.0.0.0/24, fd00::/64    (may be given more than once)
//   PersistentKeepalive = 25 | off
//
// Section and key names match in any letter case. "#" starts a comment,
// except inside a tag expression (I1 .. J3), whose value is the rest of the
// line; values are trimmed of blanks and tabs. Keys are base-64 here and hex
// in the configuration protocol text. A key given twice in one section is an
// error (AllowedIPs excepted), as is any key or section not listed above.
//
// IniToUapi and UapiToIni are each other's inverse on what a device
// reports: the INI text of a device, read back into a fresh device, gives
// the same INI text. UapiToIni puts the peers in the order of their public
// keys, so that two prints of one configuration compare equal.
//
// Keys are secrets: the texts that carry them are SecretText, and no error
// ever quotes a key's value. Pure functions; thread-safe.
#pragma once

#include <string_view>

#include "engine/base/error.h"
#include "engine/crypto/secret_text.h"

namespace orvane::engine {

// Whether `text` is in the INI form: its first line that is neither blank
// nor a comment begins with "[".
[[nodiscard]] bool IsIni(std::string_view text);

// The configuration protocol text (one transaction) of an INI text.
// Errors: "line N: KEY: what is wrong", or "line N: what is wrong".
[[nodiscard]] base::Result<crypto::SecretText> IniToUapi(std::string_view ini);

// The INI text of what a get request returns (the lines before "errno=").
// Counters and handshake times are left out. Errors: "line N: KEY: what is
// wrong" for anything the INI form cannot carry back.
[[nodiscard]] base::Result<crypto::SecretText> UapiToIni(std::string_view get);

}  // namespace orvane::engine
