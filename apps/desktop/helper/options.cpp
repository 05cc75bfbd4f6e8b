/*
 * Turns the helper's argument list into an Options value or a request to exit. ParseOptions walks
 * the arguments left to right and fills conf and dir. On help, version or a usage problem it
 * returns at once with an exit status and a message, which Usage supplies where needed. Each
 * option is either "-name=value" or "-name" followed by the next argument as its value, and a
 * later occurrence overwrites an earlier one.
 */
#include "apps/desktop/helper/options.h"

#include "engine/base/format.h"
#include "orvane_version.h"

namespace orvane::helper {

// The default shown is the literal "." passed to %q, so the text reads (default ".") as the tests
// expect; it is not read from Options.
std::string Usage(std::string_view program) {
  return base::Sprintf(
      "Usage of %s:\n"
      "  -conf string\n"
      "    \twireguard conf\n"
      "  -dir string\n"
      "    \truntime dir (default %q)\n",
      program, ".");
}

OptionsOutcome ParseOptions(std::span<const std::string> args, std::string_view program) {
  OptionsOutcome out;
  // Every usage error leaves through this lambda with status 2 and the problem line above the
  // usage text; options parsed so far stay in out.options.
  auto fail = [&](const std::string& problem) {
    out.exitStatus = 2;
    out.message = problem + "\n" + Usage(program);
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A bare "-" or any argument without a leading dash ends parsing, and it and everything after
    // it are left unread.
    if (arg.size() < 2 || arg.front() != '-') {
      break;
    }
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        break;  // "--" ends the options
      }
    }
    std::string_view name = arg.substr(dashes);
    // Rejects "---conf" (a third dash leaves a name starting with '-') and "-=x" (an empty name
    // before '=').
    if (name.empty() || name.front() == '-' || name.front() == '=') {
      return fail(base::Sprintf("bad flag syntax: %s", arg));
    }
    std::optional<std::string_view> value;
    // Only the first '=' splits, so "-conf=a=b" sets conf to "a=b". "-conf=" yields an empty value
    // that still counts as given.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    std::string* target = nullptr;
    if (name == "conf") {
      target = &out.options.conf;
    } else if (name == "dir") {
      target = &out.options.dir;
    } else if (name == "V" || name == "version") {
      out.exitStatus = 0;
      out.message = base::Sprintf("orvane-tunnel %s\n", Version);
      return out;
    } else if (name == "h" || name == "help") {
      out.exitStatus = 0;
      out.message = Usage(program);
      return out;
    } else {
      return fail(base::Sprintf("flag provided but not defined: -%s", name));
    }
    // Without an inline value the next argument is taken whatever it looks like, so "-conf -dir"
    // sets conf to "-dir"; i is advanced past it.
    if (!value) {
      if (i + 1 >= args.size()) {
        return fail(base::Sprintf("flag needs an argument: -%s", name));
      }
      value = args[++i];
    }
    *target = std::string(*value);
  }
  return out;
}

}  // namespace orvane::helper
