// Reading and writing whole state files: plain reads, durable replace-by-rename writes, error texts.
#include "common/state_file.hpp"

#include <fcntl.h>
#include <limits.h>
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

/// The reported size of a file is a hint only: it can be wrong (files of /proc report 0, a file
/// can grow while it is read), so it never reserves more than this up front.
constexpr std::size_t kMaxInitialCapacity = std::size_t{64} << 20;
/// The buffer size used when the file's size is unknown.
constexpr std::size_t kDefaultCapacity = 8192;
/// How many temporary names are tried before giving up on an existing name each time.
constexpr int kTemporaryNameAttempts = 64;
/// How many symbolic links a chain may hold before it counts as a loop, as the system counts
/// when it follows one itself.
constexpr int kMaxLinksFollowed = 40;

std::unexpected<FileError> os_error(int code) {
  return std::unexpected(FileError{FileError::Kind::Os, code});
}

/// `call()`, one system call, made through `calls`; errno is the call's own on return.
template <class Call>
auto run_call(BlockingCalls& calls, const Call& call) {
  decltype(call()) result{};
  int error = 0;
  auto make = [&] {
    result = call();
    error = errno;
  };
  calls.run(CallRef(make));
  errno = error;
  return result;
}

/// The same, repeated after an interruption by a signal while `calls` agrees (a call that fails
/// returns a negative value).
template <class Call>
auto run_retrying(BlockingCalls& calls, const Call& call) {
  for (;;) {
    const auto result = run_call(calls, call);
    if (result >= 0 || errno != EINTR) return result;
    // Deciding may run code that changes errno.
    if (!calls.retry_after_interrupt()) {
      errno = EINTR;
      return result;
    }
  }
}

/// Closes a descriptor when it goes out of scope, for the paths where the close result is moot.
class FdCloser {
 public:
  FdCloser(int fd, BlockingCalls& calls) : fd_(fd), calls_(calls) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd_ < 0) return;
    const int saved = errno;
    run_call(calls_, [fd = fd_] { return ::close(fd); });
    errno = saved;
  }
  /// Gives up ownership, for a caller that closes the descriptor itself.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
  BlockingCalls& calls_;
};

/// Closes a descriptor whose close result counts. The descriptor is gone even when close reports
/// EINTR (a repeated close could close another thread's new descriptor), so an interrupted close
/// is done unless `calls` gives up.
int close_counted(int fd, BlockingCalls& calls) {
  const int status = run_call(calls, [fd] { return ::close(fd); });
  if (status == 0 || errno != EINTR) return status;
  if (calls.retry_after_interrupt()) return 0;
  errno = EINTR;
  return status;
}

/// The path as a zero-terminated string, refusing a path that holds a zero byte.
std::expected<std::string, FileError> c_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(FileError{FileError::Kind::NulInPath, 0});
  }
  return std::string(path);
}

/// Writes all of `bytes` to `fd` a chunk at a time, continuing after partial writes and
/// interrupted calls while `calls` agrees.
std::expected<void, FileError> write_all(int fd, std::span<const unsigned char> bytes,
                                         BlockingCalls& calls) {
  while (!bytes.empty()) {
    const ssize_t written = run_retrying(
        calls, [&] { return ::write(fd, bytes.data(), std::min(bytes.size(), kFileChunk)); });
    if (written < 0) return os_error(errno);
    if (written == 0) return std::unexpected(FileError{FileError::Kind::WriteZero, 0});
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    if (!calls.continue_after_chunk()) return os_error(EINTR);
  }
  return {};
}

std::atomic<detail::SyncCall> sync_call{nullptr};

/// fsync, or the call a test put in its place; repeated when interrupted.
int sync_retrying(int fd, BlockingCalls& calls) {
  const detail::SyncCall call = sync_call.load(std::memory_order_acquire);
  return run_retrying(calls, [fd, call] { return call != nullptr ? call(fd) : ::fsync(fd); });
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
std::expected<Temporary, FileError> create_temporary(int dir, const std::string& target_name,
                                                     BlockingCalls& calls) {
  for (int attempt = 1;; ++attempt) {
    std::string name = temporary_name();
    if (name == target_name) continue;
    const int fd = run_retrying(calls, [&] {
      return ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    });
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
                                                 std::optional<mode_t> mode, BlockingCalls& calls) {
  const PathParts parts = split_path(target);
  const std::string directory = parts.directory.empty() ? std::string(".") : parts.directory;
  const int dir = run_retrying(
      calls, [&] { return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (dir < 0) return os_error(errno);
  FdCloser dir_closer(dir, calls);
  auto temporary = create_temporary(dir, parts.name, calls);
  if (!temporary) return std::unexpected(temporary.error());
  const int fd = temporary->fd;
  const char* const name = temporary->name.c_str();
  FdCloser closer(fd, calls);
  std::expected<void, FileError> status;
  if (mode && run_call(calls, [&] { return ::fchmod(fd, *mode); }) != 0) status = os_error(errno);
  if (status) status = write_all(fd, bytes, calls);
  // Without the flush a rename can reach the disk before the data: after a power loss the file
  // would be empty, and both the old and the new state lost.
  if (status && sync_retrying(fd, calls) != 0) status = os_error(errno);
  if (status && close_counted(closer.release(), calls) != 0) status = os_error(errno);
  if (status &&
      run_retrying(calls, [&] { return ::renameat(dir, name, dir, parts.name.c_str()); }) != 0) {
    status = os_error(errno);
  }
  if (!status) {
    run_call(calls, [&] { return ::unlinkat(dir, name, 0); });
    return status;
  }
  if (sync_retrying(dir, calls) != 0) return os_error(errno);
  return {};
}

/// The file opened, truncated and written where it is: for FIFOs, devices and other files that
/// cannot be replaced by a renamed copy.
std::expected<void, FileError> write_in_place(const std::string& path,
                                              std::span<const unsigned char> bytes,
                                              BlockingCalls& calls) {
  const int fd = run_retrying(
      calls, [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); });
  if (fd < 0) return os_error(errno);
  FdCloser closer(fd, calls);
  return write_all(fd, bytes, calls);
}

/// The name at the end of the chain of symbolic links that starts at `path`: the first name in
/// it that is not a link, or that does not exist. A relative link is read from the directory
/// of the link itself.
std::expected<std::string, FileError> end_of_links(std::string path, BlockingCalls& calls) {
  for (int followed = 0;; ++followed) {
    struct stat link {};
    if (run_call(calls, [&] { return ::lstat(path.c_str(), &link); }) != 0) {
      if (errno == ENOENT) return path;
      return os_error(errno);
    }
    if (!S_ISLNK(link.st_mode)) return path;
    if (followed == kMaxLinksFollowed) return os_error(ELOOP);
    // A link's text is at most PATH_MAX bytes; a text filling the buffer was cut short.
    char text[PATH_MAX + 1];
    const ssize_t length =
        run_call(calls, [&] { return ::readlink(path.c_str(), text, sizeof text); });
    if (length < 0) return os_error(errno);
    if (static_cast<std::size_t>(length) == sizeof text) return os_error(ENAMETOOLONG);
    const std::string_view target(text, static_cast<std::size_t>(length));
    if (target.starts_with('/')) {
      path.assign(target);
    } else {
      path = split_path(path).directory;
      path.append(target);
    }
  }
}

/// The canonical name of the regular file that the symbolic link `path` leads to.
std::expected<std::string, FileError> resolve_link(const std::string& path, BlockingCalls& calls) {
  std::unique_ptr<char, decltype(&std::free)> resolved(
      run_call(calls, [&] { return ::realpath(path.c_str(), nullptr); }), &std::free);
  if (!resolved) return os_error(errno);
  return std::string(resolved.get());
}

}  // namespace

std::expected<std::vector<unsigned char>, FileError> read_file_bytes(std::string_view path,
                                                                     BlockingCalls& calls) {
  auto name = c_path(path);
  if (!name) return std::unexpected(name.error());
  const int fd = run_retrying(calls, [&] { return ::open(name->c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return os_error(errno);
  FdCloser closer(fd, calls);

  std::size_t capacity = kDefaultCapacity;
  struct stat info {};
  if (run_call(calls, [&] { return ::fstat(fd, &info); }) == 0 && info.st_size > 0) {
    // One byte beyond the reported size lets the read that meets the end fit without growing.
    const auto reported = static_cast<std::uint64_t>(info.st_size);
    capacity = static_cast<std::size_t>(std::min<std::uint64_t>(reported, kMaxInitialCapacity)) + 1;
  }
  std::vector<unsigned char> content(capacity);
  std::size_t length = 0;
  for (;;) {
    if (length == content.size()) content.resize(content.size() * 2);
    const std::size_t room = std::min(content.size() - length, kFileChunk);
    const ssize_t got =
        run_retrying(calls, [&] { return ::read(fd, content.data() + length, room); });
    if (got < 0) return os_error(errno);
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
    if (!calls.continue_after_chunk()) return os_error(EINTR);
  }
  content.resize(length);
  return content;
}

std::expected<void, FileError> write_file_bytes(std::string_view path,
                                                std::span<const unsigned char> bytes,
                                                BlockingCalls& calls) {
  auto name = c_path(path);
  if (!name) return std::unexpected(name.error());
  const char* const c_name = name->c_str();

  struct stat info {};
  if (run_call(calls, [&] { return ::stat(c_name, &info); }) != 0) {
    if (errno != ENOENT) return os_error(errno);
    // A link to nothing creates the file it names, as open would, but as a new file is made
    // here: a failed save then leaves nothing there, not a partial text.
    auto created = end_of_links(*name, calls);
    if (!created) return std::unexpected(created.error());
    return replace_by_rename(*created, bytes, std::nullopt, calls);
  }
  if (!S_ISREG(info.st_mode)) return write_in_place(*name, bytes, calls);
  // Writing in place would refuse a file the caller may not write; so does the replacement,
  // although the directory alone would allow the rename.
  if (run_call(calls, [&] { return ::faccessat(AT_FDCWD, c_name, W_OK, AT_EACCESS); }) != 0) {
    return os_error(errno);
  }
  const mode_t mode = info.st_mode & 07777;
  struct stat link {};
  if (run_call(calls, [&] { return ::lstat(c_name, &link); }) == 0 && S_ISLNK(link.st_mode)) {
    // Replace the file the link leads to and keep the link itself.
    auto target = resolve_link(*name, calls);
    if (!target) return std::unexpected(target.error());
    return replace_by_rename(*target, bytes, mode, calls);
  }
  return replace_by_rename(*name, bytes, mode, calls);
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

Result<std::vector<unsigned char>> read_state_file(std::string_view path, BlockingCalls& calls) {
  auto bytes = read_file_bytes(path, calls);
  if (!bytes) return fail(DetectorError::io(io_error_display(bytes.error())));
  return std::move(*bytes);
}

Status write_state_file(std::string_view path, std::string_view text, BlockingCalls& calls) {
  const auto written = write_file_bytes(
      path, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()), calls);
  if (!written) return fail(DetectorError::io(io_error_display(written.error())));
  return {};
}

}  // namespace ondrel
