// Reading and writing whole state files, and the text of their errors.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/blocking_calls.hpp"
#include "common/error.hpp"

namespace ondrel {

/// A file-system failure of read_file_bytes or write_file_bytes.
struct FileError {
  enum class Kind {
    Os,         ///< an operating-system call failed with `os_errno`
    NulInPath,  ///< the path holds a zero byte
    WriteZero,  ///< a write call wrote nothing
  };
  Kind kind = Kind::Os;
  /// The errno value when kind is Os.
  int os_errno = 0;
};

/// A single read or write call moves at most this many bytes, and the caller's
/// continue_after_chunk() is asked after each: small enough that a signal is answered within a
/// fraction of a second even on a slow pipe, large enough that the extra calls cost nothing next
/// to the bytes they move.
inline constexpr std::size_t kFileChunk = std::size_t{64} << 10;

/// The whole content of the file at `path` (bytes in the file-system encoding, no terminator).
/// Every system call that can wait goes through `calls`; one interrupted by a signal is repeated
/// while `calls` agrees, and fails with EINTR when it does not, as the read does when `calls`
/// gives up after a chunk (the bytes read so far are freed).
std::expected<std::vector<unsigned char>, FileError> read_file_bytes(
    std::string_view path, BlockingCalls& calls = plain_blocking_calls());

/// Replaces the content of the file at `path` with `bytes`. A regular file (or a missing one) is
/// replaced atomically and durably: the text goes to a temporary file in the same directory,
/// which is flushed to disk, renamed over the target, and then the directory is flushed, so that
/// neither a failure nor a power loss leaves an empty or partial file. A failure up to the rename
/// leaves the previous file as it was; a failed flush of the directory is reported too, the new
/// text then being in place but perhaps not on disk. Any other existing file (a FIFO, a device)
/// is written in place. A symbolic link is followed to the file it leads to, which is replaced,
/// or, when the chain of links ends at a name that does not exist yet, created as any new file
/// is, through a temporary in its own directory. The temporary is made relative to the
/// directory, under a short name, so that it is accepted wherever the target's own path is.
/// System calls go through `calls` as in read_file_bytes; a call given up after an interruption
/// or a chunk before the rename leaves the previous file as it was and removes the temporary.
std::expected<void, FileError> write_file_bytes(std::string_view path,
                                                std::span<const unsigned char> bytes,
                                                BlockingCalls& calls = plain_blocking_calls());

namespace detail {

/// The call that flushes a descriptor to disk (fsync).
using SyncCall = int (*)(int fd);

/// Test seam: replaces the flush call of write_file_bytes, so that a test can watch the flushes
/// or make them fail; nullptr restores fsync.
void set_sync_call_for_testing(SyncCall call);

}  // namespace detail

/// "{description} (os error {n})", or the fixed texts of the other kinds.
std::string io_error_display(const FileError& error);

/// read_file_bytes with a failure reported as DetectorError::Io, as every load_json does.
Result<std::vector<unsigned char>> read_state_file(std::string_view path,
                                                   BlockingCalls& calls = plain_blocking_calls());

/// write_file_bytes of text with a failure reported as DetectorError::Io, as every save_json does.
Status write_state_file(std::string_view path, std::string_view text,
                        BlockingCalls& calls = plain_blocking_calls());

}  // namespace ondrel
