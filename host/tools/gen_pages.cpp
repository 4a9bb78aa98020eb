// Build-time generator of the page table.
//
//   gen_pages <repo_root> <out.cpp>
//
// Reads config/mirvo.json and the web files it lists under "pages", and
// writes a C++ source defining mirvo::embedded::kData (see host/src/context.h):
// the product metadata, the capability, each page Brotli-compressed
// (quality 11) with its MIME type, the Content-Security-Policy line for HTML
// pages (script-src extended by 'sha256-<base64>' of each "scriptHashFiles"
// entry, in that order) and the bytes of config/icons/mirvo-32.png.
// The table is sorted by path so that the host can binary-search it.
// Exits 1 with a message naming the file when an input is missing or bad.

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string read_file(const fs::path& path, const std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("missing file " + path.string() + " (" + why + ")");
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw Failure("cannot read " + path.string());
  return buf.str();
}

std::string mime_for(const std::string& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
  };
  auto ext = fs::path(path).extension().string();
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::string brotli(const std::string& raw, const std::string& name) {
  size_t out_size = BrotliEncoderMaxCompressedSize(raw.size());
  if (out_size == 0) out_size = raw.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const uint8_t*>(raw.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw Failure("Brotli compression failed for " + name);
  out.resize(out_size);
  return out;
}

std::string sha256_base64(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr))
    throw Failure("SHA-256 failed");
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, len);
  b64.resize(static_cast<size_t>(n));
  return b64;
}

// A C++ string literal holding exactly these bytes (octal escapes never run
// into a following digit because they are always three digits long).
std::string literal(std::string_view bytes) {
  std::string out = "std::string_view(\"";
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  out += "\", " + std::to_string(bytes.size()) + ")";
  return out;
}

void write_bytes(std::ostream& out, const std::string& name, const std::string& bytes) {
  out << "alignas(16) const unsigned char " << name << "[] = {";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n    ";
    out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  if (bytes.empty()) out << "0";
  out << "\n};\n";
}

std::string text_of(const json& config, const char* key) {
  if (!config.contains(key) || !config[key].is_string())
    throw Failure(std::string("config/mirvo.json: \"") + key + "\" must be a string");
  return config[key].get<std::string>();
}

std::vector<std::string> texts_of(const json& value, const std::string& what) {
  if (!value.is_array()) throw Failure("config/mirvo.json: " + what + " must be a list");
  std::vector<std::string> out;
  for (const auto& v : value) {
    if (!v.is_string()) throw Failure("config/mirvo.json: " + what + " must hold strings");
    out.push_back(v.get<std::string>());
  }
  return out;
}

struct PageOut {
  std::string path;
  std::string mime;
  std::string compressed;
  size_t raw_size;
};

void generate(const fs::path& root, const fs::path& out_path) {
  json config;
  try {
    config = json::parse(read_file(root / "config/mirvo.json", "the application configuration"));
  } catch (const json::exception& e) {
    throw Failure(std::string("config/mirvo.json is not valid JSON: ") + e.what());
  }

  std::vector<std::string> pages = texts_of(config.value("pages", json()), "\"pages\"");
  std::map<std::string, std::string> raw;  // path -> bytes
  for (const auto& p : pages) {
    if (p.empty() || p[0] != '/' || p.find("..") != std::string::npos)
      throw Failure("config/mirvo.json: bad page path \"" + p + "\"");
    if (raw.count(p)) throw Failure("config/mirvo.json: page listed twice: " + p);
    raw[p] = read_file(root / ("web" + p), "listed in config/mirvo.json \"pages\"");
  }

  // The policy line: directives in the configured order, "name sources",
  // joined by "; "; script-src gains the script hashes.
  std::vector<std::string> hashes;
  for (const auto& p : texts_of(config.value("scriptHashFiles", json()), "\"scriptHashFiles\"")) {
    auto it = raw.find(p);
    if (it == raw.end()) throw Failure("script hash file " + p + " is not in \"pages\"");
    hashes.push_back("'sha256-" + sha256_base64(it->second) + "'");
  }
  const json& csp = config.value("csp", json());
  if (!csp.is_array() || csp.empty()) throw Failure("config/mirvo.json: \"csp\" must be a list");
  std::string csp_line;
  for (const auto& d : csp) {
    if (!d.is_array() || d.size() != 2 || !d[0].is_string() || !d[1].is_string())
      throw Failure("config/mirvo.json: each \"csp\" entry must be [name, sources]");
    std::string entry = d[0].get<std::string>() + " " + d[1].get<std::string>();
    if (d[0] == "script-src")
      for (const auto& h : hashes) entry += " " + h;
    if (!csp_line.empty()) csp_line += "; ";
    csp_line += entry;
  }

  const json& cap = config.value("capability", json::object());
  auto cap_windows = texts_of(cap.value("windows", json()), "capability \"windows\"");
  auto cap_permissions = texts_of(cap.value("permissions", json()), "capability \"permissions\"");
  std::string cap_id = cap.value("identifier", std::string());

  std::string icon = read_file(root / "config/icons/mirvo-32.png", "the default window icon");

  std::vector<PageOut> table;
  for (const auto& [path, bytes] : raw)  // std::map: already sorted by byte order
    table.push_back({path, mime_for(path), brotli(bytes, path), bytes.size()});

  std::ostringstream out;
  out << "// Generated by gen_pages from config/mirvo.json and web/. Do not edit.\n"
         "#include \"context.h\"\n\n"
         "namespace mirvo::embedded {\nnamespace {\n\n";
  for (size_t i = 0; i < table.size(); ++i) {
    out << "// " << table[i].path << ": " << table[i].raw_size << " -> "
        << table[i].compressed.size() << " bytes\n";
    write_bytes(out, "page_" + std::to_string(i), table[i].compressed);
  }
  write_bytes(out, "icon_png", icon);
  out << "\nconst std::string_view capability_windows[] = {\n";
  for (const auto& w : cap_windows) out << "    " << literal(w) << ",\n";
  if (cap_windows.empty()) out << "    {},\n";
  out << "};\nconst std::string_view capability_permissions[] = {\n";
  for (const auto& p : cap_permissions) out << "    " << literal(p) << ",\n";
  if (cap_permissions.empty()) out << "    {},\n";
  out << "};\n\nconst Page pages[] = {\n";
  for (size_t i = 0; i < table.size(); ++i)
    out << "    {" << literal(table[i].path) << ", " << literal(table[i].mime) << ", page_" << i
        << ", sizeof page_" << i << ", " << table[i].raw_size << "},\n";
  out << "};\n\n}  // namespace\n\n"
      << "const Data kData = {\n"
      << "    " << literal(text_of(config, "productName")) << ",\n"
      << "    " << literal(text_of(config, "version")) << ",\n"
      << "    " << literal(text_of(config, "identifier")) << ",\n"
      << "    " << literal(text_of(config, "packageName")) << ",\n"
      << "    " << literal(text_of(config, "description")) << ",\n"
      << "    " << literal(text_of(config, "productName") + "/" + text_of(config, "version"))
      << ",\n"
      << "    " << literal(csp_line) << ",\n"
      << "    " << literal(cap_id) << ",\n"
      << "    capability_windows, " << cap_windows.size() << ",\n"
      << "    capability_permissions, " << cap_permissions.size() << ",\n"
      << "    pages, " << table.size() << ",\n"
      << "    icon_png, " << icon.size() << ",\n"
      << "};\n\n}  // namespace mirvo::embedded\n";

  // Write beside the target and rename, so a failed run leaves no half file.
  fs::create_directories(out_path.parent_path().empty() ? fs::path(".") : out_path.parent_path());
  fs::path tmp = out_path;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) throw Failure("cannot write " + tmp.string());
    f << out.str();
    if (!f.flush()) throw Failure("cannot write " + tmp.string());
  }
  fs::rename(tmp, out_path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: gen_pages <repo_root> <out.cpp>\n";
    return 2;
  }
  try {
    generate(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "gen_pages: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
