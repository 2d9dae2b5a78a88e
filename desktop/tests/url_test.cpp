// The shell's URL parser against the WHATWG URL standard's results, and the
// links that open_link hands on.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/page_commands.h"
#include "url/url.h"

namespace pelk {
namespace {

struct Case {
  const char* input;
  std::optional<std::string> href;  // none: not a URL
};

const Case kCases[] = {
    // Ordinary ones.
    {"https://example.org/", "https://example.org/"},
    {"http://example.org/a/b?c=d#e", "http://example.org/a/b?c=d#e"},
    {"HTTP://example.org", "http://example.org/"},
    {"https://user:pa ss@host/", "https://user:pa%20ss@host/"},
    {"http://@host/", "http://host/"},
    {"http://a.b/c/../d/./e", "http://a.b/d/e"},
    {"http://a/%2e%2E/x", "http://a/x"},
    {"http://a.b/c%2fd", "http://a.b/c%2fd"},
    {"http://x/\u00e9?\u00e9#\u00e9", "http://x/%C3%A9?%C3%A9#%C3%A9"},
    {"http://a/?q=' \"", "http://a/?q=%27%20%22"},
    {"https://a/#f `x", "https://a/#f%20%60x"},
    {"http://a/`{}", "http://a/%60%7B%7D"},
    {"mailto:a@b.c", "mailto:a@b.c"},
    {"javascript:alert(1)", "javascript:alert(1)"},
    {"file:///etc/passwd", "file:///etc/passwd"},
    {"file://localhost/etc", "file:///etc"},
    {"file:///C|/x", "file:///C:/x"},
    {"ftp://x.org/", "ftp://x.org/"},
    {"pelk://localhost/index.html", "pelk://localhost/index.html"},
    {"non-spec://Host/ a", "non-spec://Host/%20a"},
    {"non-spec://H\u00e9/", "non-spec://H%C3%A9/"},
    {"non-spec://a<b/", std::nullopt},
    // Broken UTF-8: each maximal broken part of a sequence is one U+FFFD.
    {"http://a/\xE2\x82x", "http://a/%EF%BF%BDx"},
    {"http://a/\xC0\xAF", "http://a/%EF%BF%BD%EF%BF%BD"},
    {"", std::nullopt},
    {"foo/bar", std::nullopt},
    {"/abs/path", std::nullopt},
    {"://x", std::nullopt},
    // Hosts: lower case, IDNA mapping, percent-decoding, trailing dots kept.
    {"http://EXAMPLE.COM/Up", "http://example.com/Up"},
    {"https://EXAMPLE.org./x", "https://example.org./x"},
    {"https://ex%41mple.org/", "https://example.org/"},
    {"http://%41.com", "http://a.com/"},
    {"http://m\u00fcnchen.de/", "http://xn--mnchen-3ya.de/"},
    {"http://xn--mnchen-3ya.de/", "http://xn--mnchen-3ya.de/"},
    {"HTTPS://\u4f8b\u3048.\u30c6\u30b9\u30c8/", "https://xn--r8jz45g.xn--zckzah/"},
    {"http://\u00df.de/", "http://xn--zca.de/"},
    {"http://\ufb00.com/", "http://ff.com/"},
    {"http://a..b/", "http://a..b/"},
    {"http://-x.com/", "http://-x.com/"},
    {"http://x_y.com/", "http://x_y.com/"},
    {"https://exa mple.org/", std::nullopt},
    {"http://%zz/", std::nullopt},
    {"http://a%00b/", std::nullopt},
    {"http://\u00ad/", std::nullopt},
    {"http://xn--a/", std::nullopt},
    {"http://\u200d.com/", std::nullopt},
    {"http://", std::nullopt},
    {"http://a@/", std::nullopt},
    // IPv4 in its number forms.
    {"http://0x7f.1/", "http://127.0.0.1/"},
    {"http://0300.0250.0.1/", "http://192.168.0.1/"},
    {"http://1.2.3/", "http://1.2.0.3/"},
    {"http://4294967295/", "http://255.255.255.255/"},
    {"http://0x/", "http://0.0.0.0/"},
    {"http://256.0.0.1/", std::nullopt},
    {"http://1.2.3.4.5/", std::nullopt},
    {"http://4294967296/", std::nullopt},
    {"http://0x100000000/", std::nullopt},
    {"http://09/", std::nullopt},
    {"http://1.2.3.08/", std::nullopt},
    {"http://foo.09/", std::nullopt},
    // IPv6.
    {"http://[::1]:8080/", "http://[::1]:8080/"},
    {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
    {"http://[1:2::3:4]/", "http://[1:2::3:4]/"},
    {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
    {"http://[1::2::3]/", std::nullopt},
    // Ports: the scheme's default goes, others stay.
    {"http://127.0.0.1:80/#token=x", "http://127.0.0.1/#token=x"},
    {"https://a.b:443/", "https://a.b/"},
    {"ws://A:80/", "ws://a/"},
    {"http://a:0/", "http://a:0/"},
    {"http://a:65536/", std::nullopt},
    {"http://a:+80/", std::nullopt},
    // Backslashes, spaces and controls at the ends, tabs and newlines anywhere.
    {"http://a\\b\\c", "http://a/b/c"},
    {"  https://example.org/lead  ", "https://example.org/lead"},
    {"\x01\x1f https://example.org/\x7f", "https://example.org/%7F"},
    {"http://a/b\tc\nd", "http://a/bcd"},
    {"ht\ttp://exam\nple.org/", "http://example.org/"},
    {"http:example.org", "http://example.org/"},
    {"http:no-host", "http://no-host/"},
};

TEST(Url, ParsesAsTheWhatwgStandardDoes) {
  for (const Case& c : kCases) {
    auto url = parse_absolute_url(c.input);
    if (c.href) {
      ASSERT_TRUE(url.ok()) << c.input << ": " << url.error().text;
      EXPECT_EQ(url->href(), *c.href) << c.input;
      // The serialised form reads back as itself.
      auto again = parse_absolute_url(*c.href);
      ASSERT_TRUE(again.ok()) << *c.href;
      EXPECT_EQ(again->href(), *c.href);
    } else {
      EXPECT_FALSE(url.ok()) << c.input << " gave " << (url.ok() ? url->href() : "");
    }
  }
}

TEST(Url, PartsAndReasons) {
  auto u = parse_absolute_url("https://me:pw@EXAMPLE.org:8443/a/b?q#f");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "me");
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(u->host, "example.org");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(u->query, "q");
  EXPECT_EQ(u->fragment, "f");
  EXPECT_EQ(parse_absolute_url("mailto:a@b.c")->opaque_path, "a@b.c");
  EXPECT_FALSE(parse_absolute_url("mailto:a@b.c")->host);
  struct {
    const char* input;
    const char* reason;
  } reasons[] = {
      {"foo/bar", "The text isn't an absolute URL."},
      {"http://", "The URL has no host."},
      {"http://a:99999/", "The URL's port isn't valid."},
      {"http://exa mple.org/", "The URL's host isn't valid."},
      {"http://1.2.3.256/", "The URL's IPv4 address isn't valid."},
      {"http://[1::2::3]/", "The URL's IPv6 address isn't valid."},
  };
  for (auto& r : reasons) EXPECT_EQ(parse_absolute_url(r.input).error().text, r.reason) << r.input;
}

TEST(Url, OpenLinkHandsOnTheParsedLink) {
  struct {
    const char* input;
    const char* result;  // the link handed to the browser, or the error
    bool ok;
  } cases[] = {
      {"http://EXAMPLE.COM/Up", "http://example.com/Up", true},
      {"https://EXAMPLE.org./x", "https://example.org./x", true},
      {"http://0x7f.1/", "http://127.0.0.1/", true},
      {"  https://example.org/lead  ", "https://example.org/lead", true},
      {"http:example.org", "http://example.org/", true},
      {"https://example.org/a b", "https://example.org/a%20b", true},
      {"https://exa mple.org/", "That isn't a link.", false},
      {"http://", "That isn't a link.", false},
      {"", "That isn't a link.", false},
      {"mailto:someone@example.org", "Only web links can be opened.", false},
      {"file:///etc/passwd", "Only web links can be opened.", false},
      {"ftp://x.org/", "Only web links can be opened.", false},
  };
  for (auto& c : cases) {
    auto link = web_link(c.input);
    EXPECT_EQ(link.ok(), c.ok) << c.input;
    EXPECT_EQ(link.ok() ? *link : link.error().text, c.result) << c.input;
  }
}

}  // namespace
}  // namespace pelk
