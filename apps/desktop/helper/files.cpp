#include "apps/desktop/helper/files.h"

#include <vector>

namespace orvane::helper {

namespace {

bool asciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Where the element that starts at `from` ends: the next backslash or the end.
size_t elementEnd(std::string_view p, size_t from) {
  const size_t at = p.find('\\', from);
  return at == std::string_view::npos ? p.size() : at;
}

// The length of the volume that starts a Windows path (backslashes only):
// a drive (C:), a share (\\server\share) or a device path (\\?\C:,
// \\.\pipe, \\?\UNC\server\share), as Windows itself reads them. Only what
// follows the volume is cleaned: merging its leading pair of separators
// would name another place.
size_t windowsVolumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && asciiLetter(p[0])) return 2;
  if (p.size() < 3 || p[0] != '\\' || p[1] != '\\' || p[2] == '\\') return 0;
  if ((p[2] == '?' || p[2] == '.') && p.size() >= 4 && p[3] == '\\') {
    const size_t device = elementEnd(p, 4);
    const std::string_view name = p.substr(4, device - 4);
    const bool unc = name.size() == 3 && (name[0] == 'U' || name[0] == 'u') &&
                     (name[1] == 'N' || name[1] == 'n') && (name[2] == 'C' || name[2] == 'c');
    if (!unc || device == p.size()) return device;
    const size_t server = elementEnd(p, device + 1);
    return server == p.size() ? server : elementEnd(p, server + 1);
  }
  const size_t server = elementEnd(p, 2);
  return server == p.size() ? server : elementEnd(p, server + 1);
}

}  // namespace

std::string CleanPath(std::string_view path, char sep) {
  std::string in(path);
  std::string volume;
  if (sep == '\\') {
    for (char& c : in) {
      if (c == '/') {
        c = '\\';
      }
    }
    const size_t volumeLength = windowsVolumeLength(in);
    volume = in.substr(0, volumeLength);
    in.erase(0, volumeLength);
  }
  const size_t n = in.size();
  if (n == 0) {
    // A share or device alone is its root; a drive alone is its current
    // directory.
    return volume.size() > 2 ? volume + sep : volume + ".";
  }
  const bool rooted = in[0] == sep;
  std::string out;
  size_t r = 0;
  size_t dotdot = 0;  // where ".." can no longer backtrack
  if (rooted) {
    out += sep;
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (in[r] == sep) {
      ++r;
    } else if (in[r] == '.' && (r + 1 == n || in[r + 1] == sep)) {
      ++r;
    } else if (in[r] == '.' && in[r + 1] == '.' && (r + 2 == n || in[r + 2] == sep)) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != sep) {
          --w;
        }
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) {
          out += sep;
        }
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out += sep;
      }
      while (r < n && in[r] != sep) {
        out += in[r++];
      }
    }
  }
  if (out.empty()) {
    out.push_back('.');  // not `out = "."`: g++ 12 -O2 warns falsely (-Wrestrict) on it
  }
  return volume + out;
}

std::string JoinPath(std::string_view dir, std::string_view name, char sep) {
  if (dir.empty()) {
    return name.empty() ? std::string() : CleanPath(name, sep);
  }
  if (name.empty()) {
    return CleanPath(dir, sep);
  }
  std::string joined(dir);
  joined += sep;
  joined += name;
  return CleanPath(joined, sep);
}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

}  // namespace orvane::helper
