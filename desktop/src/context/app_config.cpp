#include "context/app_config.h"

#include "base/text.h"

// The update key is a build setting: -DPELK_UPDATE_PUBKEY="<base64 of the minisign
// public-key file>". A build without it has no key, and the updater refuses to run.
#ifndef PELK_UPDATE_PUBKEY
#define PELK_UPDATE_PUBKEY ""
#endif

namespace pelk {

std::string content_security_policy() {
  std::string csp =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data:; connect-src 'self' ipc: ";
  csp += kOwnPageOrigin;
  csp += " http://127.0.0.1:* ws://127.0.0.1:*; object-src 'none'; base-uri 'none'";
  return csp;
}

std::string update_pubkey() { return std::string(trim(PELK_UPDATE_PUBKEY)); }

AppConfig app_config() {
  AppConfig c;
  c.product_name = "PELK";
  c.main_binary_name = "pelk-desktop";
  c.version = PELK_VERSION;
  c.identifier = "dev.pelk.desktop";
  c.content_security_policy = content_security_policy();
  c.frontend_dist = "boot";  // desktop/boot, beside this program's sources
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  c.external_bin = {"binaries/pelk"};
  c.updater.pubkey = update_pubkey();
  c.updater.install_mode = "passive";
  return c;
}

Json plugin_settings(const AppConfig& config) {
  Json updater = {{"pubkey", config.updater.pubkey},
                  {"windows", {{"installMode", config.updater.install_mode}}}};
  return Json{{"updater", updater}};
}

}  // namespace pelk
