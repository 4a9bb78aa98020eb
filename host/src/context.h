// The application context: product metadata, the content security policy,
// the window capability, the default icon and the embedded page table, all
// fixed at build time by host/tools/gen_pages.cpp (config/mirvo.json + web/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/run.h"

namespace mirvo {

namespace embedded {

// One embedded file: its Brotli-compressed bytes and what it decompresses to.
struct Page {
  std::string_view path;  // "/index.html"
  std::string_view mime;  // "text/html; charset=utf-8"
  const unsigned char* data;
  std::size_t size;
  std::size_t raw_size;
};

// Everything the generator writes. Pages are sorted by path (byte order), so
// a lookup is a binary search.
struct Data {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view package_name;
  std::string_view description;
  std::string_view user_agent;
  std::string_view csp;  // the whole policy line for HTML pages, hashes included
  std::string_view capability_identifier;
  const std::string_view* capability_windows;
  std::size_t capability_window_count;
  const std::string_view* capability_permissions;
  std::size_t capability_permission_count;
  const Page* pages;
  std::size_t page_count;
  const unsigned char* icon_png;  // the 32 px icon; nullptr when none
  std::size_t icon_size;
};

extern const Data kData;  // defined in the generated pages.cpp

}  // namespace embedded

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string description;
  std::string user_agent;
  std::string csp;
  std::string capability_identifier;
  std::vector<std::string> capability_windows;
  std::vector<std::string> capability_permissions;
  std::vector<std::string> page_paths;    // sorted
  std::vector<uint8_t> default_icon_png;  // empty: no default icon
};

// Builds the context from the embedded data (once, at start-up).
AppContext build_app_context();

// Answers a page request by path ("/index.html"; a missing leading slash and
// any query or fragment are tolerated). Decompresses the entry each time;
// HTML pages carry the Content-Security-Policy header; unknown paths get 404.
fw::PageResponse serve_page(std::string_view path);

// The decompressed bytes of an embedded page, nullopt when absent.
std::optional<std::string> read_page(std::string_view path);

// The embedded 32 px PNG icon (empty when none was embedded).
std::vector<uint8_t> default_icon_png();

}  // namespace mirvo
