// State files: whole-file reads, replacing writes that never lose the old file, error texts.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/state_file.hpp"
#include "python/binding/detector_error.hpp"

namespace ondrel {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 131 + seed) >> 3);
  return b;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

/// Restores the process's file-creation mask on scope exit.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

class StateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/ondrel-state-file-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  /// The names in the test directory: shows that no temporary file stayed behind.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  static void put(const std::string& p, const Bytes& b) {
    ASSERT_TRUE(write_file_bytes(p, b).has_value()) << p;
  }
  static Bytes get(const std::string& p) {
    auto r = read_file_bytes(p);
    EXPECT_TRUE(r.has_value()) << p;
    return r.value_or(Bytes{});
  }

  std::string dir_;
};

void expect_os_error(const auto& result, int code, const std::string& text) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, FileError::Kind::Os);
  EXPECT_EQ(result.error().os_errno, code);
  EXPECT_EQ(io_error_display(result.error()), text);
}

TEST_F(StateFile, RoundTripsContentOfAnySize) {
  for (const std::size_t n : {0u, 1u, 8191u, 8192u, 8193u, 300000u}) {
    const Bytes content = pattern(n, static_cast<unsigned>(n));
    put(path("state.json"), content);
    EXPECT_EQ(get(path("state.json")), content) << n;
  }
  EXPECT_EQ(entries(), std::set<std::string>{"state.json"});
}

TEST_F(StateFile, OverwritingALargerFileLeavesExactlyTheNewBytes) {
  put(path("state.json"), pattern(100000, 1));
  put(path("state.json"), bytes_of("{}"));
  EXPECT_EQ(get(path("state.json")), bytes_of("{}"));
  EXPECT_EQ(entries(), std::set<std::string>{"state.json"});
}

TEST_F(StateFile, ReplacedFileKeepsItsPermissionBits) {
  for (const mode_t mode : {0600, 0640, 0604, 0755}) {
    put(path("state.json"), bytes_of("old"));
    ASSERT_EQ(::chmod(path("state.json").c_str(), mode), 0);
    put(path("state.json"), bytes_of("new"));
    EXPECT_EQ(mode_of(path("state.json")), mode);
    EXPECT_EQ(get(path("state.json")), bytes_of("new"));
  }
}

TEST_F(StateFile, NewFileGetsReadWriteBitsReducedByTheUmask) {
  for (const mode_t mask : {000, 022, 027, 077}) {
    UmaskScope scope(mask);
    const std::string p = path("new-" + std::to_string(mask));
    put(p, bytes_of("x"));
    EXPECT_EQ(mode_of(p), 0666 & ~mask) << mask;
  }
}

TEST_F(StateFile, MissingFileOrDirectoryIsErrorTwo) {
  const std::string text = "No such file or directory (os error 2)";
  expect_os_error(read_file_bytes(path("missing.json")), ENOENT, text);
  expect_os_error(write_file_bytes(path("missing/state.json"), bytes_of("{}")), ENOENT, text);
  expect_os_error(write_file_bytes("", bytes_of("{}")), ENOENT, text);
  EXPECT_TRUE(entries().empty());
}

TEST_F(StateFile, FileUsedAsADirectoryIsNotADirectory) {
  put(path("plain"), bytes_of("keep"));
  const std::string text = "Not a directory (os error 20)";
  expect_os_error(read_file_bytes(path("plain/state.json")), ENOTDIR, text);
  expect_os_error(write_file_bytes(path("plain/state.json"), bytes_of("{}")), ENOTDIR, text);
  EXPECT_EQ(get(path("plain")), bytes_of("keep"));
}

TEST_F(StateFile, DirectoryIsRefusedBothWays) {
  ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
  const std::string text = "Is a directory (os error 21)";
  expect_os_error(read_file_bytes(path("sub")), EISDIR, text);
  expect_os_error(write_file_bytes(path("sub"), bytes_of("{}")), EISDIR, text);
  EXPECT_TRUE(std::filesystem::is_empty(path("sub")));
}

TEST_F(StateFile, ZeroByteInPathIsRefusedBeforeAnyCall) {
  const std::string p = path("a") + std::string(1, '\0') + "b";
  const auto read = read_file_bytes(p);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, FileError::Kind::NulInPath);
  const auto written = write_file_bytes(p, bytes_of("{}"));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, FileError::Kind::NulInPath);
  EXPECT_EQ(io_error_display(written.error()), "file name contained an unexpected NUL byte");
  EXPECT_TRUE(entries().empty());
}

/// A write of 1 MiB to `target` that fails after 4 KiB: the file-size limit binds root too.
std::expected<void, FileError> write_failing_half_way(const std::string& target) {
  rlimit saved{};
  EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 4096;
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  EXPECT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = write_file_bytes(target, pattern(1 << 20, 3));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  return result;
}

// A write that fails half-way must leave the previous file whole and remove the partly written
// temporary.
TEST_F(StateFile, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  const Bytes old = pattern(1000, 7);
  put(path("state.json"), old);
  expect_os_error(write_failing_half_way(path("state.json")), EFBIG,
                  "File too large (os error 27)");
  EXPECT_EQ(get(path("state.json")), old);
  EXPECT_EQ(entries(), std::set<std::string>{"state.json"});
}

// ---- durability: the flushes, watched and failed through the test seam ----

/// What the flush seam saw: per call, whether the descriptor was a directory and what the
/// target held at that moment; calls numbered `fail_at` fail with EIO.
struct SyncLog {
  std::string target;
  int fail_at = -1;
  std::vector<std::pair<bool, Bytes>> calls;
};
SyncLog* sync_log = nullptr;

int watched_sync(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  auto held = read_file_bytes(sync_log->target);
  sync_log->calls.emplace_back(S_ISDIR(st.st_mode), held.value_or(Bytes{}));
  if (static_cast<int>(sync_log->calls.size()) - 1 == sync_log->fail_at) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

class DurableSave : public StateFile {
 protected:
  void SetUp() override {
    StateFile::SetUp();
    log_.target = path("state.json");
    sync_log = &log_;
    detail::set_sync_call_for_testing(&watched_sync);
  }
  void TearDown() override {
    detail::set_sync_call_for_testing(nullptr);
    sync_log = nullptr;
    StateFile::TearDown();
  }
  SyncLog log_;
};

// The temporary is flushed while the target still holds the old text, the directory once the
// new text is in place.
TEST_F(DurableSave, FlushesTheTemporaryBeforeTheRenameAndTheDirectoryAfter) {
  const Bytes old = pattern(300, 1), fresh = pattern(500, 2);
  put(log_.target, old);
  log_.calls.clear();
  put(log_.target, fresh);
  ASSERT_EQ(log_.calls.size(), 2u);
  EXPECT_FALSE(log_.calls[0].first);
  EXPECT_EQ(log_.calls[0].second, old);
  EXPECT_TRUE(log_.calls[1].first);
  EXPECT_EQ(log_.calls[1].second, fresh);
  EXPECT_EQ(get(log_.target), fresh);
}

TEST_F(DurableSave, FailedFlushOfTheTemporaryKeepsTheOldFile) {
  const Bytes old = pattern(300, 1);
  put(log_.target, old);
  log_.calls.clear();
  log_.fail_at = 0;
  const auto result = write_file_bytes(log_.target, pattern(500, 2));
  expect_os_error(result, EIO, "Input/output error (os error 5)");
  log_.fail_at = static_cast<int>(log_.calls.size());
  EXPECT_EQ(binding::to_python_exception(write_state_file(log_.target, "{}").error()).message(),
            "I/O error: Input/output error (os error 5)");
  EXPECT_EQ(get(log_.target), old);
  EXPECT_EQ(entries(), std::set<std::string>{"state.json"});
}

// After the rename the new text is in place; a failed flush of the directory still reports the
// save as failed, since the rename may not survive a crash.
TEST_F(DurableSave, FailedFlushOfTheDirectoryIsReported) {
  put(log_.target, pattern(300, 1));
  log_.calls.clear();
  log_.fail_at = 1;
  const Bytes fresh = pattern(500, 2);
  expect_os_error(write_file_bytes(log_.target, fresh), EIO, "Input/output error (os error 5)");
  EXPECT_EQ(get(log_.target), fresh);
  EXPECT_EQ(entries(), std::set<std::string>{"state.json"});
}

// A FIFO or device is written in place and never flushed (fsync refuses a FIFO).
TEST_F(DurableSave, InPlaceWritesAreNotFlushed) {
  ASSERT_TRUE(write_file_bytes("/dev/null", pattern(10, 1)).has_value());
  EXPECT_TRUE(log_.calls.empty());
}

// Replacing by rename would get around a file's missing write permission, so it is checked: the
// save fails as writing the file in place would. Root passes every permission check, so the
// test drops its effective user id for the call when it runs as root.
TEST_F(StateFile, ReadOnlyFileIsNotReplaced) {
  put(path("state.json"), bytes_of("old"));
  ASSERT_EQ(::chmod(path("state.json").c_str(), 0444), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  const bool as_root = ::geteuid() == 0;
  if (as_root && ::seteuid(65534) != 0) GTEST_SKIP() << "cannot drop the effective user id";
  const auto result = write_file_bytes(path("state.json"), bytes_of("new"));
  if (as_root) {
    ASSERT_EQ(::seteuid(0), 0);
  }
  expect_os_error(result, EACCES, "Permission denied (os error 13)");
  EXPECT_EQ(get(path("state.json")), bytes_of("old"));
  EXPECT_EQ(entries(), std::set<std::string>{"state.json"});
}

TEST_F(StateFile, CharacterDeviceIsWrittenInPlace) {
  ASSERT_TRUE(write_file_bytes("/dev/null", bytes_of("{}")).has_value());
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(get("/dev/null"), Bytes{});
}

TEST_F(StateFile, FifoIsWrittenInPlace) {
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  // A reader must be open for the writer's open to proceed.
  const int reader = ::open(path("pipe").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(write_file_bytes(path("pipe"), bytes_of("{\"a\":1}")).has_value());
  char buffer[64];
  const ssize_t got = ::read(reader, buffer, sizeof buffer);
  ::close(reader);
  ASSERT_EQ(got, 7);
  EXPECT_EQ(std::string(buffer, 7), "{\"a\":1}");
  EXPECT_EQ(entries(), std::set<std::string>{"pipe"});
}

TEST_F(StateFile, ReadGoesToTheEndWhateverTheReportedSize) {
  // A FIFO reports size 0 and delivers its content in chunks.
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  const Bytes content = pattern(200000, 5);
  std::thread writer([&] {
    const int fd = ::open(path("pipe").c_str(), O_WRONLY);
    if (fd < 0) return;
    for (std::size_t at = 0; at < content.size(); at += 3000) {
      const std::size_t n = std::min<std::size_t>(3000, content.size() - at);
      if (::write(fd, content.data() + at, n) != static_cast<ssize_t>(n)) break;
    }
    ::close(fd);
  });
  const auto result = read_file_bytes(path("pipe"));
  writer.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, content);
}

TEST_F(StateFile, LinkToAFileReplacesTheFileAndKeepsTheLink) {
  put(path("real.json"), bytes_of("old"));
  ASSERT_EQ(::chmod(path("real.json").c_str(), 0640), 0);
  ASSERT_EQ(::symlink("real.json", path("link.json").c_str()), 0);
  put(path("link.json"), bytes_of("new"));
  EXPECT_TRUE(std::filesystem::is_symlink(path("link.json")));
  EXPECT_EQ(get(path("real.json")), bytes_of("new"));
  EXPECT_EQ(mode_of(path("real.json")), 0640u);
  EXPECT_EQ(entries(), (std::set<std::string>{"link.json", "real.json"}));
}

TEST_F(StateFile, DanglingLinkCreatesTheFileItNames) {
  ASSERT_EQ(::symlink("target.json", path("link.json").c_str()), 0);
  put(path("link.json"), bytes_of("{}"));
  EXPECT_TRUE(std::filesystem::is_symlink(path("link.json")));
  EXPECT_EQ(get(path("target.json")), bytes_of("{}"));
}

// The target is created as any new file is, so a save that fails on the way leaves nothing
// there, neither a partial text nor a temporary.
TEST_F(StateFile, FailedWriteThroughADanglingLinkLeavesNothing) {
  ASSERT_EQ(::symlink("target.json", path("link.json").c_str()), 0);
  expect_os_error(write_failing_half_way(path("link.json")), EFBIG,
                  "File too large (os error 27)");
  EXPECT_EQ(entries(), std::set<std::string>{"link.json"});
}

// Each relative link is read from its own directory, to the end of the chain.
TEST_F(StateFile, ChainOfDanglingLinksCreatesTheLastName) {
  ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("sub/middle.json", path("first.json").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/sub/last").c_str(), path("sub/middle.json").c_str()), 0);
  ASSERT_EQ(::symlink("../end.json", path("sub/last").c_str()), 0);
  put(path("first.json"), bytes_of("{}"));
  EXPECT_EQ(get(path("end.json")), bytes_of("{}"));
  EXPECT_TRUE(std::filesystem::is_symlink(path("first.json")));
  EXPECT_EQ(entries(), (std::set<std::string>{"end.json", "first.json", "sub"}));
}

TEST_F(StateFile, DanglingLinkIntoAMissingDirectoryIsRefused) {
  ASSERT_EQ(::symlink("missing/target.json", path("link.json").c_str()), 0);
  expect_os_error(write_file_bytes(path("link.json"), bytes_of("{}")), ENOENT,
                  "No such file or directory (os error 2)");
  EXPECT_EQ(entries(), std::set<std::string>{"link.json"});
}

// Saves racing on one path never interleave: the file always holds one whole text.
TEST_F(StateFile, ConcurrentSavesLeaveOneWholeText) {
  constexpr int kThreads = 6;
  std::vector<Bytes> texts;
  for (int t = 0; t < kThreads; ++t) texts.push_back(pattern(50000 + t, static_cast<unsigned>(t)));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) (void)write_file_bytes(path("state.json"), texts[t]);
    });
  }
  for (auto& th : threads) th.join();
  const Bytes final_text = get(path("state.json"));
  EXPECT_NE(std::find(texts.begin(), texts.end(), final_text), texts.end());
  EXPECT_EQ(entries(), std::set<std::string>{"state.json"});
}

// The temporary is named relative to the target's directory, so a target whose path is as long as
// the system takes is replaced like any other.
TEST_F(StateFile, LongestPathTheSystemTakesIsWrittenAndReplaced) {
  const long length = ::pathconf(dir_.c_str(), _PC_PATH_MAX) - 1;
  const long name_max = ::pathconf(dir_.c_str(), _PC_NAME_MAX);
  ASSERT_GT(length, 0);
  ASSERT_GT(name_max, 1);
  std::string directory = dir_;
  const long last = static_cast<long>(std::string("/x").size());
  while (static_cast<long>(directory.size()) < length - last) {
    const long room = length - last - static_cast<long>(directory.size()) - 1;
    // Never leave room for a last component of no characters.
    const long part = room <= name_max ? room : name_max - (room == name_max + 1 ? 1 : 0);
    directory.push_back('/');
    directory.append(static_cast<std::size_t>(part), 'd');
    ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0) << directory.size();
  }
  const std::string target = directory + "/x";
  ASSERT_EQ(static_cast<long>(target.size()), length);
  put(target, pattern(1000, 1));
  put(target, pattern(2000, 2));
  EXPECT_EQ(get(target), pattern(2000, 2));
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(directory)) {
    names.insert(e.path().filename().string());
  }
  EXPECT_EQ(names, std::set<std::string>{"x"});
}

// ---- the caller's way of waiting ----

/// Counts the calls it runs and whether one is running; answers interruptions with `retry`.
class WatchedCalls final : public BlockingCalls {
 public:
  void run(CallRef call) override {
    ++running;
    ++runs;
    call();
    --running;
  }
  bool retry_after_interrupt() override {
    ++interruptions;
    errno = 0;  // the answer may run code that changes errno
    return retry;
  }
  bool continue_after_chunk() override {
    ++chunks;
    errno = 0;
    return chunks != give_up_at_chunk;
  }
  std::atomic<int> running{0};
  int runs = 0;
  int interruptions = 0;
  bool retry = true;
  int chunks = 0;
  /// The chunk after which the caller gives up (0: never).
  int give_up_at_chunk = 0;
};

WatchedCalls* watched_calls = nullptr;
/// Flushes that fail with EINTR before they are made.
int interrupted_flushes = 0;
/// Whether each flush was made inside the caller's run.
std::vector<bool> flushes_inside_run;

int interruptible_sync(int fd) {
  flushes_inside_run.push_back(watched_calls->running.load() > 0);
  if (interrupted_flushes > 0) {
    --interrupted_flushes;
    errno = EINTR;
    return -1;
  }
  return ::fsync(fd);
}

class WaitingCalls : public StateFile {
 protected:
  void SetUp() override {
    StateFile::SetUp();
    watched_calls = &calls_;
    interrupted_flushes = 0;
    flushes_inside_run.clear();
    detail::set_sync_call_for_testing(&interruptible_sync);
  }
  void TearDown() override {
    detail::set_sync_call_for_testing(nullptr);
    watched_calls = nullptr;
    StateFile::TearDown();
  }
  WatchedCalls calls_;
};

TEST_F(WaitingCalls, FlushesAreMadeInsideTheCallersRun) {
  put(path("state.json"), bytes_of("old"));
  flushes_inside_run.clear();
  ASSERT_TRUE(write_file_bytes(path("state.json"), pattern(500, 1), calls_).has_value());
  // The temporary's flush, then the directory's.
  EXPECT_EQ(flushes_inside_run, (std::vector<bool>{true, true}));
  EXPECT_EQ(calls_.running.load(), 0);
  EXPECT_EQ(calls_.interruptions, 0);
  EXPECT_EQ(get(path("state.json")), pattern(500, 1));
}

// The open of a FIFO waits for its other end: it must wait inside run, where the caller lets other
// work go on.
TEST_F(WaitingCalls, OpenOfAFifoWaitsInsideTheCallersRun) {
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  std::atomic<bool> waited_inside{false};
  std::thread writer([&] {
    for (int i = 0; i < 1000 && calls_.running.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    waited_inside = calls_.running.load() == 1;
    const int fd = ::open(path("pipe").c_str(), O_WRONLY);
    if (fd < 0) return;
    (void)!::write(fd, "{}", 2);
    ::close(fd);
  });
  const auto result = read_file_bytes(path("pipe"), calls_);
  writer.join();
  EXPECT_TRUE(waited_inside);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, bytes_of("{}"));
}

TEST_F(WaitingCalls, InterruptedFlushIsRepeatedWhileTheCallerAgrees) {
  put(path("state.json"), bytes_of("old"));
  interrupted_flushes = 3;
  ASSERT_TRUE(write_file_bytes(path("state.json"), pattern(500, 1), calls_).has_value());
  EXPECT_EQ(calls_.interruptions, 3);
  EXPECT_EQ(get(path("state.json")), pattern(500, 1));
  EXPECT_EQ(entries(), std::set<std::string>{"state.json"});
}

// A caller that gives up after an interruption (its signal handler raised) gets EINTR; the
// previous file stays and the temporary goes.
TEST_F(WaitingCalls, InterruptedFlushGivenUpKeepsTheOldFile) {
  put(path("state.json"), bytes_of("old"));
  interrupted_flushes = 1;
  calls_.retry = false;
  expect_os_error(write_file_bytes(path("state.json"), pattern(500, 1), calls_), EINTR,
                  "Interrupted system call (os error 4)");
  EXPECT_EQ(calls_.interruptions, 1);
  EXPECT_EQ(calls_.running.load(), 0);
  EXPECT_EQ(get(path("state.json")), bytes_of("old"));
  EXPECT_EQ(entries(), std::set<std::string>{"state.json"});
}

// The caller is asked after every chunk moved, in both directions: where a signal that cut a
// transfer short is answered.
TEST_F(WaitingCalls, EveryChunkIsAnswered) {
  const Bytes text = pattern(2 * kFileChunk + 5, 4);
  ASSERT_TRUE(write_file_bytes(path("state.json"), text, calls_).has_value());
  EXPECT_EQ(calls_.chunks, 3);
  calls_.chunks = 0;
  const auto read = read_file_bytes(path("state.json"), calls_);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, text);
  EXPECT_EQ(calls_.chunks, 3);
  EXPECT_EQ(calls_.interruptions, 0);
}

TEST_F(WaitingCalls, GivingUpAfterAChunkKeepsTheOldFile) {
  put(path("state.json"), bytes_of("old"));
  calls_.give_up_at_chunk = 2;
  expect_os_error(write_file_bytes(path("state.json"), pattern(3 * kFileChunk, 1), calls_), EINTR,
                  "Interrupted system call (os error 4)");
  EXPECT_EQ(calls_.chunks, 2);
  EXPECT_EQ(calls_.running.load(), 0);
  EXPECT_EQ(get(path("state.json")), bytes_of("old"));
  EXPECT_EQ(entries(), std::set<std::string>{"state.json"});
}

// An endless source ends as soon as the caller gives up.
TEST_F(WaitingCalls, ReadGivenUpAfterAChunkEnds) {
  calls_.give_up_at_chunk = 5;
  expect_os_error(read_file_bytes("/dev/zero", calls_), EINTR,
                  "Interrupted system call (os error 4)");
  EXPECT_EQ(calls_.chunks, 5);
}

TEST(StateFileText, ErrorDisplays) {
  struct Case {
    FileError error;
    std::string text;
  };
  const Case cases[] = {
      {{FileError::Kind::Os, ENOENT}, "No such file or directory (os error 2)"},
      {{FileError::Kind::Os, EACCES}, "Permission denied (os error 13)"},
      {{FileError::Kind::Os, ENOSPC}, "No space left on device (os error 28)"},
      {{FileError::Kind::NulInPath, 0}, "file name contained an unexpected NUL byte"},
      {{FileError::Kind::WriteZero, 0}, "failed to write whole buffer"},
  };
  for (const Case& c : cases) EXPECT_EQ(io_error_display(c.error), c.text);
}

}  // namespace
}  // namespace ondrel
