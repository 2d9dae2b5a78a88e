/*
 * Serves the embedded pages through a custom WebKit URI scheme and recognizes their addresses.
 * serve_own_page looks up the request path with own_page_response and answers with either a
 * not-found error or a memory stream carrying the content type and headers. register_own_pages
 * installs that handler and marks the scheme as secure.
 */
#include "shell/own_pages.h"

#include <libsoup/soup.h>

#include "context/app_config.h"
#include "context/page_response.h"

namespace pelk {
namespace {

void serve_own_page(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto page = own_page_response(path ? path : "");
  if (!page) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No such page.");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The body moves to the heap so the GBytes can point into it without a copy; the free function
  // deletes it when the last reference to the bytes goes.
  auto* body = new std::string(std::move(page->body));
  gint64 size = static_cast<gint64>(body->size());
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  // WebKit gets the bare media type, so "text/html; charset=utf-8" becomes "text/html"; the full
  // value still goes into the Content-Type header.
  std::string mime = page->content_type.substr(0, page->content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", page->content_type.c_str());
  if (!page->csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", page->csp.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void register_own_pages(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kOwnPageScheme, serve_own_page, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kOwnPageScheme);
}

std::string own_page_address(std::string_view page) { return std::string(kOwnPageOrigin) + "/" + std::string(page); }

bool is_own_page(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string_view origin = kOwnPageOrigin;
  // The character after the origin must be '/' or the end of the text, so an address that merely
  // begins with the origin's characters, such as one with a longer host, is not an own page.
  return u.substr(0, origin.size()) == origin && (u.size() == origin.size() || u[origin.size()] == '/');
}

}  // namespace pelk
