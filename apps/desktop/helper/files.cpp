#include "apps/desktop/helper/files.h"

#include <vector>

namespace orvane::helper {

std::string CleanPath(std::string_view path, char sep) {
  std::string in(path);
  std::string volume;
  if (sep == '\\') {
    for (char& c : in) {
      if (c == '/') {
        c = '\\';
      }
    }
    if (in.size() >= 2 && in[1] == ':' &&
        ((in[0] >= 'A' && in[0] <= 'Z') || (in[0] >= 'a' && in[0] <= 'z'))) {
      volume = in.substr(0, 2);
      in.erase(0, 2);
    }
  }
  const size_t n = in.size();
  if (n == 0) {
    return volume + ".";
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

}  // namespace orvane::helper
