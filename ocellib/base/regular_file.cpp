/*
 * Opens a file only after fstat on the opened descriptor shows a regular file within the size
 * limit. readInto then reads it in 64 KiB pieces and checks the limit again on the running total,
 * because a file may report a wrong size or grow while it is read. Both readRegularFile overloads
 * share that template.
 */
#include "base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::string openRegularFile(const char* path, long long maxBytes, const char* what, int* fd) {
  *fd = -1;
  if (path == nullptr || path[0] == '\0') return "no file name";
  // Non-blocking, so that a FIFO without a writer cannot hold the caller in open().
  const int f = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (f < 0) return std::strerror(errno);
  struct stat info;
  std::string problem;
  // fstat runs on the descriptor just opened, not on the path, so the kind and size checked belong
  // to the file actually opened.
  if (fstat(f, &info) != 0) {
    problem = std::strerror(errno);
  } else if (S_ISDIR(info.st_mode)) {
    problem = "a directory, not a regular file";
  } else if (!S_ISREG(info.st_mode)) {
    problem = "not a regular file";
  } else if (info.st_size > maxBytes) {
    problem = std::to_string(static_cast<long long>(info.st_size)) + " bytes, more than the " +
              std::to_string(maxBytes) + " " + what + " may have";
  }
  if (!problem.empty()) {
    close(f);
    return problem;
  }
  // The non-blocking flag was needed only for open; the descriptor handed back is in blocking
  // mode.
  fcntl(f, F_SETFL, fcntl(f, F_GETFL) & ~O_NONBLOCK);
  *fd = f;
  return std::string();
}

namespace {

template <typename Buffer>
std::string readInto(const char* path, long long maxBytes, const char* what, Buffer* bytes) {
  int fd = -1;
  std::string problem = openRegularFile(path, maxBytes, what, &fd);
  if (!problem.empty()) return problem;
  bytes->clear();
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      problem = std::strerror(errno);
      break;
    }
    if (got == 0) break;
    // Example: with a limit of 16, a /proc file reporting size 0 passes openRegularFile. The first
    // read returns more than 16 bytes, and the file is refused.
    if (static_cast<long long>(bytes->size()) + got > maxBytes) {
      problem = "more than the " + std::to_string(maxBytes) + " bytes " + what + " may have";
      break;
    }
    bytes->insert(bytes->end(), buffer, buffer + got);
  }
  close(fd);
  // Partial data is discarded on failure. A refusal by openRegularFile returns before bytes is
  // cleared, so the caller's old content stays.
  if (!problem.empty()) bytes->clear();
  return problem;
}

}  // namespace

std::string readRegularFile(const char* path, long long maxBytes, const char* what,
                            std::string* bytes) {
  return readInto(path, maxBytes, what, bytes);
}

std::string readRegularFile(const char* path, long long maxBytes, const char* what,
                            std::vector<unsigned char>* bytes) {
  return readInto(path, maxBytes, what, bytes);
}
