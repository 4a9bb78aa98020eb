// Cost of saving a backup safely (temporary file, flush, rename over the old
// file) against the plain way (truncate the old file and write in place),
// for a small and a large backup. Prints figures; never pass or fail.
//
//   build/bench/bench_backup_write [rounds]

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "backup.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool write_in_place(const std::string& path, const std::string& contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool ok =
      ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
  return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  std::string folder = (std::filesystem::temp_directory_path() / "mirvo-bench-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return 1;
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

  std::printf("%-10s %8s %16s %16s %8s\n", "backup", "rounds", "in place ms/save", "safe ms/save",
              "ratio");
  for (size_t size : {size_t{8} * 1024, size_t{2} * 1024 * 1024}) {
    const std::string contents(size, 'x');
    const std::string path = folder + "/backup.json";

    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) write_in_place(path, contents);
    const double plain = ms_since(start) / rounds;

    start = Clock::now();
    for (int i = 0; i < rounds; ++i) (void)mirvo::replace_file_at(dir_fd, "backup.json", contents);
    const double safe = ms_since(start) / rounds;

    std::printf("%-10s %8d %16.3f %16.3f %7.1fx\n", (std::to_string(size / 1024) + " KiB").c_str(),
                rounds, plain, safe, plain > 0 ? safe / plain : 0.0);
  }
  ::close(dir_fd);
  std::filesystem::remove_all(folder);
  return 0;
}
