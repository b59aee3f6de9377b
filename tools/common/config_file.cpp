#include "config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "descriptor.h"

namespace velkor::common {

namespace {

std::string size_text(std::size_t bytes) {
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

std::string read_config_file(const std::string &path, const std::string &what, std::size_t most) {
  auto refuse = [&](const std::string &why) {
    return std::runtime_error("cannot read " + what + " " + path + ": " + why);
  };
  if (path.empty()) throw refuse("no file named");
  // O_NONBLOCK: opening a FIFO waits for a writer, a device may never answer
  descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) throw refuse(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw refuse(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw refuse("is a directory");
  if (!S_ISREG(st.st_mode)) throw refuse("is not a regular file");
  if (static_cast<unsigned long long>(st.st_size) > most) {
    throw refuse("is larger than " + size_text(most));
  }
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw refuse(std::strerror(errno));
    if (n == 0) break;
    // a file that grows while it is read is held to the bound too
    if (text.size() + static_cast<std::size_t>(n) > most) {
      throw refuse("is larger than " + size_text(most));
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace velkor::common
