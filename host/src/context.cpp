/*
 * Gives the host its build-time data: product details, web pages and icon, all taken from the
 * generated kData table. build_app_context copies the metadata into owned strings, while page
 * requests go through find_page and are decompressed on every call. serve_page turns the outcome
 * into a response with a status, and read_page returns just the bytes. Nothing here changes shared
 * state.
 */
#include "context.h"

#include <brotli/decode.h>

#include <algorithm>

namespace mirvo {

namespace {

using embedded::kData;

// Cuts at whichever mark comes first: "/index.html?a=1#top" becomes "/index.html". The result is a
// view into the argument.
std::string_view normalise(std::string_view path) {
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos)
    path = path.substr(0, cut);
  return path;
}

// Binary search in the generated table, which is sorted by path.
const embedded::Page* find_page(std::string_view path) {
  path = normalise(path);
  // Declared outside the branch because path may end up viewing it until the search is over.
  std::string with_slash;
  if (path.empty() || path.front() != '/') {
    with_slash = "/" + std::string(path);
    path = with_slash;
  }
  const embedded::Page* begin = kData.pages;
  const embedded::Page* end = kData.pages + kData.page_count;
  auto it = std::lower_bound(
      begin, end, path, [](const embedded::Page& p, std::string_view key) { return p.path < key; });
  // lower_bound gives the first entry not less than the path, which for an unknown path is its
  // neighbour or the end, so equality must be tested.
  if (it == end || it->path != path) return nullptr;
  return it;
}

std::optional<std::string> decompress(const embedded::Page& page) {
  std::string out(page.raw_size, '\0');
  // Passed in as the room available and set by the decoder to the bytes written. A size other than
  // raw_size counts as failure, so a short page is never returned.
  size_t out_size = page.raw_size;
  if (BrotliDecoderDecompress(page.size, page.data, &out_size,
                              reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != page.raw_size)
    return std::nullopt;
  return out;
}

std::vector<std::string> texts(const std::string_view* items, size_t count) {
  return {items, items + count};
}

}  // namespace

AppContext build_app_context() {
  AppContext ctx;
  ctx.product_name = kData.product_name;
  ctx.version = kData.version;
  ctx.identifier = kData.identifier;
  ctx.package_name = kData.package_name;
  ctx.description = kData.description;
  ctx.user_agent = kData.user_agent;
  ctx.csp = kData.csp;
  ctx.capability_identifier = kData.capability_identifier;
  ctx.capability_windows = texts(kData.capability_windows, kData.capability_window_count);
  ctx.capability_permissions =
      texts(kData.capability_permissions, kData.capability_permission_count);
  for (size_t i = 0; i < kData.page_count; ++i) ctx.page_paths.emplace_back(kData.pages[i].path);
  ctx.default_icon_png = default_icon_png();
  return ctx;
}

fw::PageResponse serve_page(std::string_view path) {
  fw::PageResponse response;
  const embedded::Page* page = find_page(path);
  if (!page) {
    response.status = 404;
    response.mime = "text/plain; charset=utf-8";
    response.body = "not found";
    return response;
  }
  auto body = decompress(*page);
  // The entry exists but does not unpack to its recorded size, hence 500 rather than 404.
  if (!body) {
    response.status = 500;
    response.mime = "text/plain; charset=utf-8";
    response.body = "embedded page is damaged";
    return response;
  }
  response.mime = page->mime;
  response.body = std::move(*body);
  // A prefix test, because the type carries a charset after "text/html".
  if (page->mime.starts_with("text/html"))
    response.headers.emplace_back("Content-Security-Policy", std::string(kData.csp));
  return response;
}

// Nullopt also covers a page that is present but fails to decompress.
std::optional<std::string> read_page(std::string_view path) {
  const embedded::Page* page = find_page(path);
  if (!page) return std::nullopt;
  return decompress(*page);
}

std::vector<uint8_t> default_icon_png() {
  if (!kData.icon_png || kData.icon_size == 0) return {};
  return {kData.icon_png, kData.icon_png + kData.icon_size};
}

}  // namespace mirvo
