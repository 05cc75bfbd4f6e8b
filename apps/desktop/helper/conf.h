// The tunnel configuration file and the engine configuration text made from it.
//
// parseConf reads the INI-like file the desktop application writes
// ([Interface] and one [Peer] section plus the obfuscation keys) into a
// `parsed` record. It is deliberately lenient: unknown sections and keys,
// malformed lines and unparsable numbers never fail it; only a missing
// required value (private key, address, peer key, endpoint) does, with
// "incomplete config". What it absorbs is not silent, though: it returns
// notes for the controller log that say what was ignored or assumed and,
// before a failure, what is missing and where. A UTF-8 byte-order mark is
// skipped. `parsed::uapi` renders the record as the text the device's
// configuration protocol applies in one transaction.
//
// The file is outside input: a note shows file text only escaped and cut
// short (QuoteShort), and never a value that may be a key.
//
// The record holds the private and preshared keys; its destructor wipes the
// key texts, and the text uapi() returns carries the keys too, so callers
// wipe it after use (WipeString). Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"

namespace orvane::helper {

struct parsed {
  std::string privateKey;  // base-64 as written
  std::string address;     // IPv4, prefix length dropped
  // The first Address entry as written, prefix length included
  // ("10.8.0.2/24"): it tells the run the tunnel's own network.
  std::string addressEntry;
  std::string dns = "1.1.1.1";
  std::string peerKey;   // base-64 as written
  std::string presharedKey;  // base-64 as written; empty when none
  std::string endpoint;  // host:port as written
  std::vector<std::string> allowed;
  int64_t keepalive = 25;
  int64_t jc = 4;
  int64_t jmin = 40;
  int64_t jmax = 70;
  int64_t s1 = 0;
  int64_t s2 = 0;
  uint32_t h1 = 1;
  uint32_t h2 = 2;
  uint32_t h3 = 3;
  uint32_t h4 = 4;

  parsed() = default;
  parsed(const parsed&) = default;
  parsed(parsed&&) = default;
  parsed& operator=(const parsed&) = default;
  parsed& operator=(parsed&&) = default;
  ~parsed();

  // The engine configuration text, or the base-64 decoder's error for a key.
  [[nodiscard]] base::Result<std::string> uapi() const;
};

// The most notes about single lines a reading returns; the rest are counted
// in one more note. Notes about the whole file and about missing values are
// always returned.
inline constexpr size_t MaxLineNotes = 16;

struct ConfReading {
  base::Result<parsed> conf;  // the record, or "incomplete config"
  // Controller log lines ("config: ..."), in file order, then what is
  // missing; empty for a file read exactly as written.
  std::vector<std::string> notes;
};

// The whole file's text in.
[[nodiscard]] ConfReading parseConf(std::string_view text);

// Standard base-64 (with "=" padding; CR and LF skipped) to lower-case hex.
// No length check: the device judges key lengths.
[[nodiscard]] base::Result<std::string> b64hex(std::string_view s);

// Overwrites a string's bytes with zeros and empties it.
void WipeString(std::string& s);

}  // namespace orvane::helper
