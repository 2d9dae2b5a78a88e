/*
 * Tests, written with gtest and GLib, for the page files built into the program and the responses
 * made from them. The tests check which files the asset table holds, that the embedding script
 * fails when a file is missing, that lookups match paths exactly, and that the script hashes equal
 * SHA-256 of the scripts with CR LF turned into LF. They also check the picture's pixels, that
 * broken brotli data yields nothing, and that HTML pages get a policy with a new style nonce on
 * every load.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <set>

#include "context/page_assets.h"
#include "context/page_response.h"

namespace pelk {
namespace {

// Declared here because script_hash uses it before its definition.
std::string sha256_source(const std::string& text);

// The policy source of a script: the SHA-256 of its text with CR LF turned into LF.
std::string script_hash(std::string text) {
  std::string lf;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a CR right before LF is dropped; a lone CR stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  return sha256_source(lf);
}

// The same without turning line ends.
std::string script_hash_raw(const std::string& text) { return sha256_source(text); }

std::string sha256_source(const std::string& text) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()), gssize(text.size()));
  guint8 digest[32];
  gsize len = sizeof digest;
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, len);
  // The form a source takes in a Content-Security-Policy: 'sha256-' then the base64 digest, inside
  // quotes.
  std::string out = "'sha256-" + std::string(b64) + "'";
  g_free(b64);
  return out;
}

TEST(PageAssets, TheTableHoldsTheSixFiles) {
  std::set<std::string> paths;
  for (const PageAsset& a : embedded_page_assets()) paths.insert(std::string(a.path));
  std::set<std::string> want = {"/splash.html", "/splash.js",     "/index.html",
                                "/boot.js",     "/handshake.png", "/pixel.woff2"};
  EXPECT_EQ(paths, want);
  for (const std::string& p : want) {
    std::optional<std::string> bytes = page_asset(p);
    ASSERT_TRUE(bytes.has_value()) << p;
    EXPECT_FALSE(bytes->empty()) << p;
  }
  EXPECT_NE(page_asset("/index.html")->find("<title>Pelk</title>"), std::string::npos);
  // "wOF2" is the signature at the start of a WOFF2 font.
  EXPECT_EQ(page_asset("/pixel.woff2").value_or("").substr(0, 4), "wOF2");
}

// A page file that isn't there stops the build, with a message that says how to get it.
TEST(PageAssets, AMissingPageFileFailsTheEmbedding) {
  std::string dir = g_dir_make_tmp("pelk-embed-XXXXXX", nullptr);
  std::string out = dir + "/page_assets_data.h";
  std::string gone = dir + "/pixel.woff2";
  // Runs the embedding script directly, with one real page file and one path that does not exist.
  std::string cmd = std::string(PELK_PYTHON3) + " " + PELK_EMBED_PAGES + " --out " + out +
                    " --asset /index.html=" + PELK_BOOT_DIR + "/index.html --asset /pixel.woff2=" + gone;
  gchar* err = nullptr;
  gint status = 0;
  ASSERT_TRUE(g_spawn_command_line_sync(cmd.c_str(), nullptr, &err, &status, nullptr));
  std::string message = err ? err : "";
  g_free(err);
  // The script must exit with a failure, its error output must name both the missing path and
  // "scripts/setup", and it must write no header.
  EXPECT_FALSE(g_spawn_check_wait_status(status, nullptr));
  EXPECT_NE(message.find(gone), std::string::npos) << message;
  EXPECT_NE(message.find("scripts/setup"), std::string::npos) << message;
  EXPECT_FALSE(g_file_test(out.c_str(), G_FILE_TEST_EXISTS));
  // g_rmdir removes only an empty directory, which it is when no header was written.
  g_rmdir(dir.c_str());
}

TEST(PageAssets, LookupIsExactAndCaseSensitive) {
  ASSERT_TRUE(page_asset("/boot.js").has_value());
  // Paths that differ by case, slashes, dots, query, fragment or one character must all miss.
  for (const char* miss : {"", "/", "boot.js", "/Boot.js", "/BOOT.JS", "/boot.js/", "/boot.js?x=1",
                           "/boot.js#x", "//boot.js", "/./boot.js", "/boot.j", "/boot.jsx",
                           "/../boot/boot.js", "/index.htm"}) {
    EXPECT_FALSE(page_asset(miss).has_value()) << miss;
  }
}

TEST(PageAssets, ScriptHashesMatchTheScripts) {
  std::vector<std::string> hashes = embedded_script_hashes();
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes[0], script_hash(*page_asset("/boot.js")));
  EXPECT_EQ(hashes[1], script_hash(*page_asset("/splash.js")));
  // With CR LF line ends (as checked out), the hash is that of the LF form.
  std::string boot = *page_asset("/boot.js");
  // Only checked when the checkout gave boot.js CR LF line ends.
  if (boot.find("\r\n") != std::string::npos) {
    EXPECT_NE(hashes[0], script_hash_raw(boot));
  }
  // CR LF and LF line ends give one hash.
  EXPECT_EQ(script_hash("a\r\nb\r\n"), script_hash("a\nb\n"));
  EXPECT_NE(script_hash("a\rb"), script_hash("ab"));
}

TEST(PageAssets, PictureIsPixelArtWithHardAlpha) {
  std::optional<std::string> png = page_asset("/handshake.png");
  ASSERT_TRUE(png.has_value());
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  ASSERT_TRUE(loader);
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr));
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_TRUE(pb);
  EXPECT_EQ(gdk_pixbuf_get_width(pb), 104);
  EXPECT_EQ(gdk_pixbuf_get_height(pb), 104);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pb));
  ASSERT_EQ(gdk_pixbuf_get_bits_per_sample(pb), 8);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  int stride = gdk_pixbuf_get_rowstride(pb);
  int opaque = 0, clear = 0;
  for (int y = 0; y < 104; ++y) {
    for (int x = 0; x < 104; ++x) {
      // With alpha and 8 bits per sample, a pixel is 4 bytes; the rowstride covers any padding at
      // the end of each row.
      guchar a = px[y * stride + x * 4 + 3];
      ASSERT_TRUE(a == 0 || a == 255) << x << "," << y;
      (a ? opaque : clear)++;
    }
  }
  // The picture must have plenty of both fully opaque and fully clear pixels, so an image that is
  // all one or all the other fails.
  EXPECT_GT(opaque, 1000);
  EXPECT_GT(clear, 1000);
  g_object_unref(loader);
}

TEST(PageAssets, DamagedStreamsYieldNothing) {
  // The table holds compressed data, so a good entry must decompress.
  std::string_view good = embedded_page_assets()[0].data;
  ASSERT_TRUE(brotli_decompress(good).has_value());
  EXPECT_FALSE(brotli_decompress(good.substr(0, good.size() / 2)).has_value()) << "truncated";
  EXPECT_FALSE(brotli_decompress(std::string(good) + "junk").has_value()) << "trailing bytes";
  EXPECT_FALSE(brotli_decompress("\xff\xff\xff\xff").has_value());
  std::string flipped(good);
  // Flipping one byte in the middle must either fail or change the output.
  flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x5a);
  std::optional<std::string> out = brotli_decompress(flipped);
  EXPECT_TRUE(!out || *out != *brotli_decompress(good));

  PageAsset broken[] = {{"/x.html", std::string_view("\xff\xff", 2)}};
  // An entry whose data cannot be decompressed gives nothing instead of bytes.
  EXPECT_FALSE(find_page_asset(broken, "/x.html").has_value());
}

TEST(PageResponse, PagesCarryThePolicyWithHashesAndAFreshNonce) {
  std::optional<PageResponse> a = own_page_response("/index.html");
  std::optional<PageResponse> b = own_page_response("/index.html");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->content_type, "text/html; charset=utf-8");
  std::vector<std::string> h = embedded_script_hashes();
  size_t at = a->body.find("<style nonce=\"");
  ASSERT_NE(at, std::string::npos);
  // The nonce is the 32 characters after the 14 of `<style nonce="`.
  std::string nonce = a->body.substr(at + 14, 32);
  EXPECT_EQ(a->csp, "default-src 'self'; script-src 'self' " + h[0] + " " + h[1] +
                        "; style-src 'self' 'unsafe-inline' 'nonce-" + nonce +
                        "'; img-src 'self' data:; connect-src 'self' ipc: pelk://localhost "
                        "http://127.0.0.1:* ws://127.0.0.1:*; object-src 'none'; base-uri 'none'");
  EXPECT_NE(a->csp, b->csp) << "a new nonce at every load";
  // Apart from the added nonce, the page matches the stored index.html up to the style tag.
  EXPECT_EQ(a->body.substr(0, at) + "<style>", page_asset("/index.html")->substr(0, at + 7));

  std::optional<PageResponse> js = own_page_response("/boot.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(js->body, *page_asset("/boot.js"));
  // Only HTML pages carry a policy.
  EXPECT_TRUE(js->csp.empty());
  EXPECT_EQ(own_page_response("/handshake.png")->content_type, "image/png");
  EXPECT_FALSE(own_page_response("/Index.html").has_value());
  EXPECT_EQ(content_type_for("/pixel.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("/x.bin"), "application/octet-stream");
}

TEST(PageResponse, NonceGoesOnEveryStyleStartTagOnly) {
  // Only a start tag named exactly "style", in any case, gets the nonce, right after its name.
  // "<styles>" and end tags are left alone, and a tag cut off at the end of the text still gets
  // it.
  EXPECT_EQ(add_style_nonce("<style>a</style><STYLE media=x>b</STYLE><styles><p>", "N"),
            "<style nonce=\"N\">a</style><STYLE nonce=\"N\" media=x>b</STYLE><styles><p>");
  EXPECT_EQ(add_style_nonce("<style", "N"), "<style nonce=\"N\"");
  EXPECT_EQ(add_style_nonce("no tags", "N"), "no tags");
}

}  // namespace
}  // namespace pelk
