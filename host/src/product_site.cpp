/*
 * Writes the product page and its stylesheet from the program's own page table into a per-user
 * folder, then asks the launcher to open the page. product_site_folder only chooses the path;
 * open_site_folder creates and checks the folder and returns a descriptor, through which
 * write_page places both files. Each call writes them again, and the launcher is reached only when
 * both writes succeeded.
 */
#include "product_site.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "backup.h"
#include "context.h"
#include "framework/basics.h"

namespace mirvo {

namespace {

constexpr const char* kFolderName = "mirvo-official-site";

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A folder of ours that nobody else can write into.
bool is_private_folder(const std::string& path) {
  // lstat examines a link itself, so a link to a folder fails the directory test. Mode 0755 passes
  // and 0775 does not; a missing path is also refused.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Creates the folder and its missing parents with mode 0700.
bool make_folders(const std::string& path) {
  // Starts at 1 to skip the leading slash: "/home/u/.cache" makes "/home", "/home/u", then the
  // whole path. Parts that already exist are accepted.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::string cache_folder() {
  std::string cache = env("XDG_CACHE_HOME");
  // A relative value is treated like an unset one. Without an absolute HOME either, the result is
  // empty, which callers take as no folder.
  if (cache.empty() || cache[0] != '/') {
    const std::string home = env("HOME");
    if (home.empty() || home[0] != '/') return "";
    cache = home + "/.cache";
  }
  return cache;
}

// Opens (creating it when missing) the site folder: never through a link,
// owned by this user, with no access for others.
Result<UniqueFd> open_site_folder(const std::string& folder) {
  const size_t slash = folder.find_last_of('/');
  if (!make_folders(folder.substr(0, slash))) return fail(std::strerror(errno));
  // EEXIST also covers a file or a link of this name; the open below turns those away through
  // O_DIRECTORY and O_NOFOLLOW.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::strerror(errno));
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(std::strerror(errno));
  struct stat st {};
  // Owner and mode are read from the open descriptor, so they describe the very folder the files
  // go into, even if the path changes meanwhile.
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid())
    return fail(folder + " 不属于当前用户");
  // A folder left at 0755 has 055 set for others and is narrowed to 0700 before anything is
  // written.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return fail(std::strerror(errno));
  return fd;
}

Status write_page(int dir_fd, const char* table_path, const std::string& name) {
  std::optional<std::string> page = read_page(table_path);
  if (!page) return fail(std::string("程序里没有 ") + table_path);
  return replace_file_at(dir_fd, name, *page);
}

}  // namespace

std::string product_site_folder() {
  const std::string runtime = env("XDG_RUNTIME_DIR");
  if (!runtime.empty() && runtime[0] == '/' && is_private_folder(runtime))
    return runtime + "/" + kFolderName;
  const std::string cache = cache_folder();
  return cache.empty() ? "" : cache + "/" + kFolderName;
}

fw::CommandResult open_site_in_browser(fw::App& app) {
  const std::string folder = product_site_folder();
  if (folder.empty()) return fail("无法准备官网页面：找不到用户的私有文件夹");
  Result<UniqueFd> dir = open_site_folder(folder);
  if (!dir) return fail("无法准备官网页面：" + dir.error());
  Status page = write_page(dir->get(), "/site/index.html", "index.html");
  // When the page failed, the stylesheet is not attempted and its status stays a success, so the
  // page's error is the one reported.
  Status style = page ? write_page(dir->get(), "/site/site.css", "site.css") : Status{};
  dir->reset();
  if (!page) return fail("无法写入官网页面：" + page.error());
  if (!style) return fail("无法写入官网样式：" + style.error());

  if (Status opened = app.launcher().open_path(folder + "/index.html"); !opened)
    return fail("无法在浏览器中打开官网：" + opened.error());
  return json(nullptr);
}

}  // namespace mirvo
