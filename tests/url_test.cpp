#include "base/url.h"

#include <gtest/gtest.h>

namespace quillery {
namespace {

std::string shown(const std::optional<Url>& url) {
  if (!url) return "none";
  return std::string(url->tls ? "https" : "http") + " " + url->host + " " + std::to_string(url->port) + " " +
         url->target;
}

TEST(ParseUrl, TakesHttpAndHttpsAndRefusesTheRest) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:36687/v1/hello", "http 127.0.0.1 36687 /v1/hello"},
      {"HTTPS://Quillery.App", "https quillery.app 443 /"},
      {"https://quillery.app:/os-fonts.json?v=2#top", "https quillery.app 443 /os-fonts.json?v=2"},
      {"http://example.test?x", "http example.test 80 /?x"},
      {"http://[::1]:8080/a", "http ::1 8080 /a"},
      {"ftp://example.test/a", "none"},
      {"file:///etc/passwd", "none"},
      {"http://user:secret@example.test/", "none"},
      {"http://example.test:0/", "none"},
      {"http://example.test:65536/", "none"},
      {"http://example.test:8x/", "none"},
      {"http:///path", "none"},
      {"http://exa mple.test/", "none"},
      {"http://example.test/a\r\nX-Injected: 1", "none"},
      {"http://ex\xc3\xa4mple.test/", "none"},
      {"http://[::1/", "none"},
      {"example.test/path", "none"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(shown(parseUrl(text)), expected);
  }
}

TEST(ResolveUrl, ResolvesLocationsAsBrowsersDo) {
  const std::optional<Url> base = parseUrl("https://quillery.app:8443/fonts/lists/os-fonts.json?v=1");
  ASSERT_TRUE(base);
  const std::pair<const char*, const char*> cases[] = {
      {"https://cdn.test/os-fonts.json", "https cdn.test 443 /os-fonts.json"},
      {"//cdn.test/x", "https cdn.test 443 /x"},
      {"/moved/os-fonts.json", "https quillery.app 8443 /moved/os-fonts.json"},
      {"other.json", "https quillery.app 8443 /fonts/lists/other.json"},
      {"../other.json?v=2", "https quillery.app 8443 /fonts/other.json?v=2"},
      {"../../../../up.json", "https quillery.app 8443 /up.json"},
      {"./", "https quillery.app 8443 /fonts/lists/"},
      {"..", "https quillery.app 8443 /fonts/"},
      {"/a/./b/../c", "https quillery.app 8443 /a/c"},
      {"?v=3", "https quillery.app 8443 /fonts/lists/os-fonts.json?v=3"},
      {"#part", "https quillery.app 8443 /fonts/lists/os-fonts.json?v=1"},
      {"http://plain.test/", "http plain.test 80 /"},
      // An absolute reference loses its dot segments too, the query kept as it is.
      {"https://cdn.test/a/../b/./os-fonts.json?up=../x", "https cdn.test 443 /b/os-fonts.json?up=../x"},
      {"http://plain.test/..", "http plain.test 80 /"},
      {"//cdn.test/a/b/../../../c/.", "https cdn.test 443 /c/"},
      {"ftp://cdn.test/os-fonts.json", "none"},
      {"javascript:alert(1)", "none"},
      {"/a b", "none"},
  };
  for (const auto& [reference, expected] : cases) {
    SCOPED_TRACE(reference);
    EXPECT_EQ(shown(resolveUrl(*base, reference)), expected);
  }
}

TEST(Url, AuthorityNamesOnlyAPortOtherThanTheSchemes) {
  EXPECT_EQ(parseUrl("http://a.test:80/")->authority(), "a.test");
  EXPECT_EQ(parseUrl("https://a.test:80/")->authority(), "a.test:80");
  EXPECT_EQ(parseUrl("https://a.test/")->authority(), "a.test");
  EXPECT_EQ(parseUrl("http://[::1]:81/")->authority(), "[::1]:81");
}

}  // namespace
}  // namespace quillery
