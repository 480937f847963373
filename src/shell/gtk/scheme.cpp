// The application's scheme: the embedded page served by path.
#include <libsoup/soup.h>

#include "shell/assets.hpp"
#include "shell/gtk/host.hpp"

namespace shell::gtk {

namespace {

// The Content-Type header: text types say that they are UTF-8.
std::string content_type(std::string_view mime) {
  std::string type(mime);
  if (mime.starts_with("text/") || mime == "application/json") type += "; charset=utf-8";
  return type;
}

}  // namespace

void Host::serve(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = shell::serve(context_, path ? path : "");
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = served->body.size();
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), size, [](gpointer data) { delete static_cast<std::string*>(data); }, body);
  Owned<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);

  Owned<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  const std::string mime(served->mime);
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  // Page code that reads a response's headers sees only what is set here.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type(mime).c_str());
  if (served->csp) {
    soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace shell::gtk
