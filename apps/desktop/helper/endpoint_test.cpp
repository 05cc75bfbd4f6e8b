/*
 * Checks resolveEndpoint against a table of cases with a counting fake resolver, then checks the
 * system resolver on a numeric literal and on a name that cannot resolve.
 */
#include "apps/desktop/helper/endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::helper {
namespace {

// Empty answers make the fake fail with "lookup failed"; otherwise every answer must be a valid
// literal, since Parse is dereferenced. The counter lets each case check whether a lookup happened
// at all.
Resolver fakeResolver(std::vector<std::string> answers, int* calls) {
  return [answers, calls](const std::string&) -> base::Result<std::vector<base::Addr>> {
    ++*calls;
    if (answers.empty()) {
      return base::Error::New("lookup failed");
    }
    std::vector<base::Addr> out;
    for (const std::string& a : answers) {
      out.push_back(*base::Addr::Parse(a));
    }
    return out;
  };
}

TEST(ResolveEndpoint, NamesBecomeTheFirstIPv4Address) {
  struct Case {
    std::string endpoint;
    std::vector<std::string> answers;
    std::string host, engine;
    int lookups;
    std::string lookupError;
  };
  const std::vector<Case> cases = {
      {"192.0.2.1:51820", {"198.51.100.1"}, "192.0.2.1", "192.0.2.1:51820", 0, ""},
      {"[2001:db8::1]:51820", {}, "2001:db8::1", "[2001:db8::1]:51820", 0, ""},
      {"vpn.example:443",
       {"2001:db8::5", "198.51.100.7", "198.51.100.8"},
       "198.51.100.7",
       "198.51.100.7:443",
       1,
       ""},
      {"vpn.example:443", {"::ffff:198.51.100.9"}, "198.51.100.9", "198.51.100.9:443", 1, ""},
      {"vpn.example:443",
       {"2001:db8::5"},
       "vpn.example",
       "vpn.example:443",
       1,
       "lookup \"vpn.example\": no IPv4 address"},
      {"vpn.example:443", {}, "vpn.example", "vpn.example:443", 1, "lookup failed"},
      {"vpn\x1b.example:443",
       {"2001:db8::5"},
       "vpn\x1b.example",
       "vpn\x1b.example:443",
       1,
       "lookup \"vpn\\x1b.example\": no IPv4 address"},
      {"vpn.example", {"198.51.100.7"}, "vpn.example", "vpn.example", 0, ""},
  };
  for (const Case& c : cases) {
    // Each case gets its own counter, so lookups from earlier cases do not add up.
    int calls = 0;
    const ResolvedEndpoint r = resolveEndpoint(c.endpoint, fakeResolver(c.answers, &calls));
    EXPECT_EQ(r.host, c.host) << c.endpoint;
    EXPECT_EQ(r.engineEndpoint, c.engine) << c.endpoint;
    EXPECT_EQ(calls, c.lookups) << c.endpoint;
    EXPECT_EQ(r.lookupError.Text(), c.lookupError) << c.endpoint;
  }
}

TEST(ResolveEndpoint, SystemResolverReadsLiterals) {
  // A numeric literal is parsed by the resolver itself, so this case does not depend on a network.
  base::Result<std::vector<base::Addr>> r = SystemResolver()("127.0.0.1");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_FALSE(r->empty());
  EXPECT_EQ(r->front().String(), "127.0.0.1");
}

// The lookup's own error, with the name escaped: it comes from the
// configuration file. ".invalid" never resolves (RFC 6761).
TEST(ResolveEndpoint, SystemResolverErrorsNameTheHostEscaped) {
  base::Result<std::vector<base::Addr>> r = SystemResolver()("no\x01such.invalid");
  ASSERT_FALSE(r.ok());
  // Only the prefix is compared, because the reason after it comes from the system and differs by
  // platform.
  EXPECT_TRUE(r.error().Text().starts_with("lookup \"no\\x01such.invalid\": ")) << r.error().Text();
}

}  // namespace
}  // namespace orvane::helper
