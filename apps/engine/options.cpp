/*
 * Turns the arguments after the program name into Options, or into an exit status with text to
 * print: 0 with the version or the usage on standard output, 2 with the problem and then the usage
 * on standard error. One pass goes left to right and stops at the first version flag, help flag or
 * problem it meets. Checks that need the whole line (an interface given, -showconf alone, a name
 * the kernel takes) run only after the loop.
 */
#include "apps/engine/options.h"

#include "engine/base/format.h"
#include "engine/tun/linux/tun_linux.h"
#include "orvane_version.h"

namespace orvane::engine {

std::string_view Usage() {
  return "Usage: orvane-engine [-f|--foreground] [-v] [-config FILE] [-log FILE] [--] INTERFACE\n"
         "       orvane-engine -showconf INTERFACE\n"
         "       orvane-engine --version\n"
         "\n"
         "Creates the TUN interface INTERFACE and serves its configuration on\n"
         "/var/run/wireguard/INTERFACE.sock until SIGINT or SIGTERM, until the\n"
         "interface is deleted or until the socket file is removed. Without -f it\n"
         "detaches and returns once the interface exists and the socket answers.\n"
         "SIGHUP reopens the -log file.\n"
         "\n"
         "  -f, --foreground  stay in the foreground, log to standard output\n"
         "  -v, --verbose     verbose engine log (errors are always logged)\n"
         "  -config FILE      apply FILE once at start: the INI form ([Interface],\n"
         "                    [Peer]) or configuration protocol text\n"
         "  -log FILE         append the log to FILE (created owner-only); without\n"
         "                    it a detached engine logs to the system log\n"
         "  -showconf INTERFACE\n"
         "                    print the running configuration of INTERFACE in the\n"
         "                    INI form, which -config reads back\n"
         "  -V, --version     print the version\n";
}

OptionsOutcome ParseOptions(std::span<const std::string_view> args) {
  OptionsOutcome out;
  Options& o = out.options;
  // Sets status 2 and returns a copy of `out`, so each caller can return it directly.
  const auto fail = [&out](const std::string& problem) {
    out.exitStatus = 2;
    out.err = "orvane-engine: " + problem + "\n" + std::string(Usage());
    return out;
  };
  // Once "--" has been seen, every later argument is a name, even "-x" or a second "--".
  bool ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (!ended && a == "--") {
      ended = true;
    } else if (ended || a.empty() || a[0] != '-') {
      if (!ended && (a == "version" || a == "help")) {
        return fail(base::Sprintf(
            "%q is not taken as an interface name: for the %s, give --%s; for an interface of that name, "
            "put -- before it",
            a, a, a));
      }
      if (!o.iface.empty()) return fail("more than one interface given");
      o.iface = a;
    } else if (a == "-f" || a == "--foreground") {
      o.foreground = true;
    } else if (a == "-v" || a == "--verbose") {
      o.verbose = true;
    } else if (a == "-config" || a == "--config" || a == "-log" || a == "--log") {
      // The next argument is taken whatever it is: "-config -f" names the file "-f". A repeated
      // option keeps the last value.
      if (i + 1 == args.size()) return fail(base::Sprintf("%s needs a file", a));
      (a == "-log" || a == "--log" ? o.logFile : o.config) = args[++i];
    } else if (a == "-showconf" || a == "--showconf") {
      if (i + 1 == args.size()) return fail(base::Sprintf("%s needs an interface", a));
      o.showconf = true;
      // A name given before -showconf is replaced without complaint, while a name after it counts
      // as a second interface.
      o.iface = args[++i];
    } else if (a == "-V" || a == "--version") {
      // Returns at once: "orv0 -V" prints the version, but an earlier unknown option fails first.
      out.exitStatus = 0;
      out.out = base::Sprintf("orvane-engine %s\n", Version);
      return out;
    } else if (a == "-h" || a == "--help") {
      out.exitStatus = 0;
      out.out = Usage();
      return out;
    } else {
      return fail(base::Sprintf("unknown option %s", a));
    }
  }
  if (o.iface.empty()) return fail("no interface given");
  // -v is the only option -showconf allows.
  if (o.showconf && (!o.config.empty() || !o.logFile.empty() || o.foreground)) {
    return fail("-showconf takes nothing but the interface");
  }
  // Checked last, so a problem of form is reported before a bad name.
  if (base::Error err = tun::CheckInterfaceName(o.iface)) return fail(err.Text());
  return out;
}

}  // namespace orvane::engine
