// Reading and writing whole state files: plain reads, durable replace-by-rename writes, error texts.
#include "common/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace ondrel {
namespace {

/// A single read or write call asks for at most this many bytes (some systems refuse more).
constexpr std::size_t kMaxIoChunk = 0x7FFFFFFF;
/// The reported size of a file is a hint only: it can be wrong (files of /proc report 0, a file
/// can grow while it is read), so it never reserves more than this up front.
constexpr std::size_t kMaxInitialCapacity = std::size_t{64} << 20;
/// The buffer size used when the file's size is unknown.
constexpr std::size_t kDefaultCapacity = 8192;
/// How many temporary names are tried before giving up on an existing name each time.
constexpr int kTemporaryNameAttempts = 64;

std::unexpected<FileError> os_error(int code) {
  return std::unexpected(FileError{FileError::Kind::Os, code});
}

/// Closes a descriptor when it goes out of scope, for the paths where the close result is moot.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  /// Gives up ownership, for a caller that closes the descriptor itself.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

/// The path as a zero-terminated string, refusing a path that holds a zero byte.
std::expected<std::string, FileError> c_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(FileError{FileError::Kind::NulInPath, 0});
  }
  return std::string(path);
}

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do fd = ::open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

/// Writes all of `bytes` to `fd`, continuing after partial writes and interrupted calls.
std::expected<void, FileError> write_all(int fd, std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), std::min(bytes.size(), kMaxIoChunk));
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (written == 0) return std::unexpected(FileError{FileError::Kind::WriteZero, 0});
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

std::atomic<detail::SyncCall> sync_call{nullptr};

/// fsync, or the call a test put in its place; repeated when interrupted.
int sync_retrying(int fd) {
  const detail::SyncCall call = sync_call.load(std::memory_order_acquire);
  int status;
  do status = call != nullptr ? call(fd) : ::fsync(fd);
  while (status != 0 && errno == EINTR);
  return status;
}

/// A path split after its last slash: "dir/" and "name", or "" and the whole path.
struct PathParts {
  std::string directory;
  std::string name;
};

PathParts split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {std::string(), path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

/// A name for a temporary file beside the target: the process id, a per-process counter and the
/// clock keep concurrent saves (threads and processes) apart; O_EXCL settles any collision.
std::string temporary_name() {
  static std::atomic<std::uint64_t> counter{0};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::uint64_t stamp = static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
                              static_cast<std::uint64_t>(now.tv_nsec);
  return ".ondrel-save-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + "-" +
         std::to_string(stamp) + ".tmp";
}

/// A temporary file just created in the directory `dir`, and its name.
struct Temporary {
  int fd;
  std::string name;
};

/// Creates a file in `dir` under a name no file has yet, and never under `target_name`, which
/// would make the replacement write the target itself.
std::expected<Temporary, FileError> create_temporary(int dir, const std::string& target_name) {
  for (int attempt = 1;; ++attempt) {
    std::string name = temporary_name();
    if (name == target_name) continue;
    int fd;
    do fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) return Temporary{fd, std::move(name)};
    if (errno != EEXIST || attempt >= kTemporaryNameAttempts) return os_error(errno);
  }
}

/// The file named by `target` replaced by a new one holding `bytes`, made under a temporary name
/// in the same directory, flushed to disk and renamed over it, so that any failure leaves the old
/// file whole; the directory is flushed after the rename so that the rename itself survives a
/// crash. `mode` is the target's permission bits when it exists. The directory is opened once
/// and everything else named relative to it: the temporary's path is then its short name alone,
/// which the system takes whatever the length of the target's path.
std::expected<void, FileError> replace_by_rename(const std::string& target,
                                                 std::span<const unsigned char> bytes,
                                                 std::optional<mode_t> mode) {
  const PathParts parts = split_path(target);
  const std::string directory = parts.directory.empty() ? std::string(".") : parts.directory;
  const int dir = open_retrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir < 0) return os_error(errno);
  FdCloser dir_closer(dir);
  auto temporary = create_temporary(dir, parts.name);
  if (!temporary) return std::unexpected(temporary.error());
  const int fd = temporary->fd;
  const char* const name = temporary->name.c_str();
  FdCloser closer(fd);
  std::expected<void, FileError> status;
  if (mode && ::fchmod(fd, *mode) != 0) status = os_error(errno);
  if (status) status = write_all(fd, bytes);
  // Without the flush a rename can reach the disk before the data: after a power loss the file
  // would be empty, and both the old and the new state lost.
  if (status && sync_retrying(fd) != 0) status = os_error(errno);
  if (status && ::close(closer.release()) != 0) status = os_error(errno);
  if (status && ::renameat(dir, name, dir, parts.name.c_str()) != 0) status = os_error(errno);
  if (!status) {
    ::unlinkat(dir, name, 0);
    return status;
  }
  if (sync_retrying(dir) != 0) return os_error(errno);
  return {};
}

/// The file opened, truncated and written where it is: for FIFOs, devices and other files that
/// cannot be replaced by a renamed copy.
std::expected<void, FileError> write_in_place(const std::string& path,
                                              std::span<const unsigned char> bytes) {
  const int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno);
  FdCloser closer(fd);
  return write_all(fd, bytes);
}

/// The canonical name of the regular file that the symbolic link `path` leads to.
std::expected<std::string, FileError> resolve_link(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return os_error(errno);
  return std::string(resolved.get());
}

}  // namespace

std::expected<std::vector<unsigned char>, FileError> read_file_bytes(std::string_view path) {
  auto name = c_path(path);
  if (!name) return std::unexpected(name.error());
  const int fd = open_retrying(name->c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return os_error(errno);
  FdCloser closer(fd);

  std::size_t capacity = kDefaultCapacity;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    // One byte beyond the reported size lets the read that meets the end fit without growing.
    const auto reported = static_cast<std::uint64_t>(info.st_size);
    capacity = static_cast<std::size_t>(std::min<std::uint64_t>(reported, kMaxInitialCapacity)) + 1;
  }
  std::vector<unsigned char> content(capacity);
  std::size_t length = 0;
  for (;;) {
    if (length == content.size()) content.resize(content.size() * 2);
    const std::size_t room = std::min(content.size() - length, kMaxIoChunk);
    const ssize_t got = ::read(fd, content.data() + length, room);
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
  }
  content.resize(length);
  return content;
}

std::expected<void, FileError> write_file_bytes(std::string_view path,
                                                std::span<const unsigned char> bytes) {
  auto name = c_path(path);
  if (!name) return std::unexpected(name.error());

  struct stat info {};
  if (::stat(name->c_str(), &info) != 0) {
    if (errno != ENOENT) return os_error(errno);
    // A link to nothing is written through, which creates the file it names, as open would.
    struct stat link {};
    if (::lstat(name->c_str(), &link) == 0) return write_in_place(*name, bytes);
    return replace_by_rename(*name, bytes, std::nullopt);
  }
  if (!S_ISREG(info.st_mode)) return write_in_place(*name, bytes);
  // Writing in place would refuse a file the caller may not write; so does the replacement,
  // although the directory alone would allow the rename.
  if (::faccessat(AT_FDCWD, name->c_str(), W_OK, AT_EACCESS) != 0) return os_error(errno);
  const mode_t mode = info.st_mode & 07777;
  struct stat link {};
  if (::lstat(name->c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    // Replace the file the link leads to and keep the link itself.
    auto target = resolve_link(*name);
    if (!target) return std::unexpected(target.error());
    return replace_by_rename(*target, bytes, mode);
  }
  return replace_by_rename(*name, bytes, mode);
}

void detail::set_sync_call_for_testing(SyncCall call) {
  sync_call.store(call, std::memory_order_release);
}

std::string io_error_display(const FileError& error) {
  switch (error.kind) {
    case FileError::Kind::NulInPath:
      return "file name contained an unexpected NUL byte";
    case FileError::Kind::WriteZero:
      return "failed to write whole buffer";
    case FileError::Kind::Os:
      break;
  }
  char buffer[256] = "";
  // GNU strerror_r returns the text, the POSIX one fills the buffer and returns a status.
  const auto text = [&buffer](auto result) -> const char* {
    if constexpr (std::is_same_v<decltype(result), int>) {
      return result == 0 ? buffer : "Unknown error";
    } else {
      return result;
    }
  }(::strerror_r(error.os_errno, buffer, sizeof buffer));
  return std::string(text) + " (os error " + std::to_string(error.os_errno) + ")";
}

Result<std::vector<unsigned char>> read_state_file(std::string_view path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return fail(DetectorError::io(io_error_display(bytes.error())));
  return std::move(*bytes);
}

Status write_state_file(std::string_view path, std::string_view text) {
  const auto written = write_file_bytes(
      path, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  if (!written) return fail(DetectorError::io(io_error_display(written.error())));
  return {};
}

}  // namespace ondrel
