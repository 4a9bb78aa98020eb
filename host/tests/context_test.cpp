// The embedded page table and page server, checked against the files in web/
// and config/ as they are on disk, and the generator's handling of bad input.

#include "context.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using mirvo::json;

namespace {

// The path is fixed at compile time, so these tests need the source tree to be in place when they
// run.
const fs::path kSource = MIRVO_SOURCE_DIR;

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string and
// no error, so a wrong path shows up later as a mismatch against 0 bytes.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Read afresh on each call. Text that is not valid JSON throws, which fails the test that asked
// for it.
json config() { return json::parse(slurp(kSource / "config/mirvo.json")); }

// A small SHA-256 of our own, so the policy line is checked against a
// computation that shares nothing with the generator (which uses OpenSSL).
std::array<uint8_t, 32> sha256(const std::string& msg) {
  static const uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
      0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
      0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
      0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
      0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
      0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string m = msg;
  // Taken from msg before anything is appended, because the length field counts only the message.
  uint64_t bits = static_cast<uint64_t>(msg.size()) * 8;
  // Padding brings the text to 56 bytes modulo 64, leaving room for the 8-byte length. For "abc"
  // the marker makes 4 bytes, 52 zeros make 56 and the length completes one block of 64.
  m += static_cast<char>(0x80);
  while (m.size() % 64 != 56) m += '\0';
  // Highest byte first, as SHA-256 requires.
  for (int i = 7; i >= 0; --i) m += static_cast<char>((bits >> (i * 8)) & 0xff);
  // Valid for n from 1 to 31; with 0 the left shift would be by 32, which is undefined for this
  // type.
  auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (size_t off = 0; off < m.size(); off += 64) {
    uint32_t w[64];
    // Each char goes through uint8_t first. Where char is signed, the padding byte 0x80 would
    // otherwise widen to 0xffffff80 and overwrite the higher bytes of the word.
    for (int i = 0; i < 16; ++i)
      w[i] = (uint32_t(uint8_t(m[off + 4 * i])) << 24) |
             (uint32_t(uint8_t(m[off + 4 * i + 1])) << 16) |
             (uint32_t(uint8_t(m[off + 4 * i + 2])) << 8) | uint32_t(uint8_t(m[off + 4 * i + 3]));
    // Has to run upwards, since from i = 18 on a word depends on words computed in this same loop.
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 =
          hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The shift goes from the last variable to the first, so each one is copied before it is
      // overwritten. Both t1 and t2 must be computed before it begins.
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // The additions are meant to wrap modulo 2^32, which unsigned arithmetic guarantees.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
  }
  std::array<uint8_t, 32> out{};
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = uint8_t(h[i] >> (24 - 8 * j));
  return out;
}

// Turns three bytes into four characters and pads the last group with '='. A 32-byte digest is ten
// full groups plus two bytes, so it gives 44 characters ending in one '='.
std::string base64(const uint8_t* p, size_t n) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16 | (i + 1 < n ? uint32_t(p[i + 1]) << 8 : 0) |
                 (i + 2 < n ? uint32_t(p[i + 2]) : 0);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += i + 1 < n ? abc[(v >> 6) & 63] : '=';
    out += i + 2 < n ? abc[v & 63] : '=';
  }
  return out;
}

// Rebuilds the policy line from the configuration and the script files on disk, without asking the
// code under test. File names in the configuration begin with a slash, so "web" is simply put in
// front.
std::string expected_csp() {
  json c = config();
  std::string hashes;
  for (const auto& f : c["scriptHashFiles"]) {
    auto d = sha256(slurp(kSource / ("web" + f.get<std::string>())));
    hashes += " 'sha256-" + base64(d.data(), d.size()) + "'";
  }
  std::string line;
  // The directives are pairs in an array, so they come out in the order they were written; that
  // order is part of the expected line.
  for (const auto& d : c["csp"]) {
    if (!line.empty()) line += "; ";
    line += d[0].get<std::string>() + " " + d[1].get<std::string>();
    // Each hash carries its own leading space, so the list can be joined directly to the sources
    // already in the directive.
    if (d[0] == "script-src") line += hashes;
  }
  return line;
}

// Names are compared exactly, including case, and the first match wins. The marker keeps a header
// that is missing apart from one that is present but empty.
std::string header(const mirvo::fw::PageResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<absent>";
}

}  // namespace

// Checks the two helpers against published results before the policy tests lean on them. The empty
// message covers the case where padding alone fills the block.
TEST(Sha256Helper, KnownVectors) {
  auto abc = sha256("abc");
  EXPECT_EQ(base64(abc.data(), abc.size()), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  auto empty = sha256("");
  EXPECT_EQ(base64(empty.data(), empty.size()), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}

TEST(PageServer, EveryListedPageIsServedWithItsBytesAndType) {
  struct Case {
    std::string path;
    std::string mime;
  };
  const std::vector<Case> cases = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/css/mirvo.css", "text/css; charset=utf-8"},
      {"/pet.html", "text/html; charset=utf-8"},
      {"/pet.js", "text/javascript; charset=utf-8"},
      {"/css/pet.css", "text/css; charset=utf-8"},
      {"/sticky.html", "text/html; charset=utf-8"},
      {"/sticky.js", "text/javascript; charset=utf-8"},
      {"/css/sticky.css", "text/css; charset=utf-8"},
      {"/site/index.html", "text/html; charset=utf-8"},
      {"/site/site.css", "text/css; charset=utf-8"},
  };
  // The table holds exactly the configured pages.
  std::vector<std::string> listed = config()["pages"];
  // The vectors are compared element by element, so page_paths is required to be in sorted order,
  // whatever order the configuration uses.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(mirvo::build_app_context().page_paths, listed);
  // A page added to the configuration stops the test here until it also gets a row with its type.
  ASSERT_EQ(listed.size(), cases.size());

  const std::string csp = expected_csp();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = mirvo::serve_page(c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.mime, c.mime);
    // Compared as a whole; only the sizes are printed on a mismatch.
    const std::string on_disk = slurp(kSource / ("web" + c.path));
    EXPECT_TRUE(r.body == on_disk) << "served " << r.body.size() << " bytes, file has "
                                   << on_disk.size() << " (rebuild after editing web/)";
    EXPECT_TRUE(mirvo::read_page(c.path) == r.body);
    if (c.mime.starts_with("text/html")) {
      // Only HTML answers carry the policy; scripts and stylesheets must come without the header.
      EXPECT_EQ(header(r, "Content-Security-Policy"), csp);
    } else {
      EXPECT_EQ(header(r, "Content-Security-Policy"), "<absent>");
    }
  }
}

TEST(PageServer, PolicyLineHasTheHashesAfterSelfInScriptSrc) {
  auto csp = header(mirvo::serve_page("/index.html"), "Content-Security-Policy");
  EXPECT_TRUE(csp.starts_with("default-src 'self'; script-src 'self' 'sha256-")) << csp;
  EXPECT_NE(csp.find("; style-src 'self' 'unsafe-inline'; "), std::string::npos) << csp;
  EXPECT_NE(csp.find("connect-src 'self' ipc: http://ipc.localhost https: http:"),
            std::string::npos)
      << csp;
  size_t hashes = 0;
  // The search starts again one character past the last match, otherwise it would find the same
  // hash forever.
  for (size_t at = 0; (at = csp.find("'sha256-", at)) != std::string::npos; ++at) ++hashes;
  // A fixed number, so adding or removing a hashed script in the configuration means changing it
  // here.
  EXPECT_EQ(hashes, 3u);
  EXPECT_EQ(mirvo::build_app_context().csp, csp);
}

TEST(PageServer, PathForms) {
  // A leading slash may be missing; query and fragment are not part of the path.
  EXPECT_EQ(mirvo::serve_page("pet.html").body, slurp(kSource / "web/pet.html"));
  EXPECT_EQ(mirvo::serve_page("/css/pet.css?v=2#x").status, 200);
  // Near misses that must not be helped along: "/" does not fall back to the index page, case and
  // trailing slashes count, and stepping up with ".." does not reach the configuration.
  for (const char* path : {"/nope.html", "/", "", "/INDEX.HTML", "/index.html/",
                           "/../config/mirvo.json", "/css", "/site/", "/index.htm"}) {
    SCOPED_TRACE(path);
    auto r = mirvo::serve_page(path);
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(r.headers.empty());
    EXPECT_EQ(mirvo::read_page(path), std::nullopt);
  }
}

TEST(AppContext, MetadataCapabilityAndIcon) {
  // Name, version and similar texts are written out below, so a version change has to be made here
  // as well; the capability lists are compared with the configuration instead.
  auto ctx = mirvo::build_app_context();
  json c = config();
  EXPECT_EQ(ctx.product_name, "Mirvo");
  EXPECT_EQ(ctx.version, "0.9.2");
  EXPECT_EQ(ctx.identifier, "com.mirvo.desk");
  EXPECT_EQ(ctx.description, "棠屿 Mirvo · a quiet desktop companion");
  EXPECT_EQ(ctx.user_agent, "Mirvo/0.9.2");
  EXPECT_EQ(ctx.capability_identifier, "main-capability");
  EXPECT_EQ(ctx.capability_windows, c["capability"]["windows"].get<std::vector<std::string>>());
  EXPECT_EQ(ctx.capability_permissions,
            c["capability"]["permissions"].get<std::vector<std::string>>());
  auto icon = slurp(kSource / "config/icons/mirvo-32.png");
  EXPECT_EQ(std::string(ctx.default_icon_png.begin(), ctx.default_icon_png.end()), icon);
  EXPECT_EQ(mirvo::default_icon_png(), ctx.default_icon_png);
}

// ---- the generator ------------------------------------------------------------

namespace {

struct GenRun {
  int code;
  std::string err;
};

// Error output goes to a file because std::system returns only a status. The paths are quoted for
// the shell, so they must not contain a single quote.
GenRun run_generator(const fs::path& root, const fs::path& out) {
  fs::path err_file = fs::temp_directory_path() / ("gen_pages_err_" + std::to_string(::getpid()));
  std::string cmd = std::string("'") + MIRVO_BINARY_DIR + "/gen_pages' '" + root.string() + "' '" +
                    out.string() + "' 2>'" + err_file.string() + "'";
  int status = std::system(cmd.c_str());
  // A run that did not exit normally gets -1, which matches neither of the codes the test expects.
  GenRun r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(err_file)};
  fs::remove(err_file);
  return r;
}

// A copy of the inputs the generator reads, in a temporary folder.
fs::path copy_inputs() {
  fs::path root = fs::temp_directory_path() / ("gen_pages_root_" + std::to_string(::getpid()));
  // Clears what an earlier process with the same id may have left, since copy_file refuses to
  // overwrite an existing file.
  fs::remove_all(root);
  fs::create_directories(root / "config/icons");
  fs::copy_file(kSource / "config/mirvo.json", root / "config/mirvo.json");
  fs::copy_file(kSource / "config/icons/mirvo-32.png", root / "config/icons/mirvo-32.png");
  const json c = config();
  for (const auto& p : c["pages"]) {
    fs::path dst = root / ("web" + p.get<std::string>());
    // copy_file does not create folders, and pages such as /css/pet.css live in one of their own.
    // The caller deletes the whole tree when done.
    fs::create_directories(dst.parent_path());
    fs::copy_file(kSource / ("web" + p.get<std::string>()), dst);
  }
  return root;
}

}  // namespace

TEST(GenPages, RefusesMissingOrBadInputWithAClearMessage) {
  fs::path root = copy_inputs();
  fs::path out = root / "out/pages.cpp";

  // The untouched copy must succeed first; only then can the later failures be put down to the
  // changes made in between. The out folder does not exist yet, so the generator has to create it.
  GenRun ok = run_generator(root, out);
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_TRUE(fs::exists(out));
  // Removed so that the check after the failing run shows what that run did and not this one.
  fs::remove(out);

  fs::remove(root / "web/sticky.js");
  GenRun missing = run_generator(root, out);
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("web/sticky.js"), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("missing"), std::string::npos) << missing.err;
  EXPECT_FALSE(fs::exists(out)) << "no output after a failure";

  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // generator starts. sticky.js is still missing too, yet the message must name the configuration.
  std::ofstream(root / "config/mirvo.json") << "{ not json";
  GenRun bad = run_generator(root, out);
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("config/mirvo.json"), std::string::npos) << bad.err;

  fs::remove_all(root);
}
