// Serving the program's embedded pages to the web views under "pelk://localhost".
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace pelk {

/// Registers the own-page scheme on `context`; call once, before any view loads.
void register_own_pages(WebKitWebContext* context);

/// The address of one own page ("index.html" → "pelk://localhost/index.html").
std::string own_page_address(std::string_view page);

/// True when `uri` is one of the program's own pages (scheme and host).
bool is_own_page(const char* uri);

}  // namespace pelk
