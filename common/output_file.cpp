#include "common/output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "common/fatal.h"

namespace korvan {

namespace {

constexpr std::size_t stream_buffer_size = std::size_t{1} << 20;
// Longest part of the final name kept in a temporary name, so that the
// temporary name stays within the file system's limit.
constexpr std::size_t temp_name_stem = 64;
constexpr int max_symlink_hops = 40;

// Temporary files that have not been renamed yet, for the signal handlers
// of process_guard.h: a signal ends the process without unwinding, so the
// files' destructors never run. A signal may come at any moment, so the
// names live in fixed slots that the handler reads without taking a lock or
// allocating. Every other way out (an error unwinding, the end of a run)
// passes through the destructor, which removes its own file.
constexpr int pending_slots = 16;
struct pending_slot {
  std::atomic<bool> used{false};
  std::atomic<bool> ready{false};
  char name[PATH_MAX];
};
pending_slot pending[pending_slots];

// A slot for `name`, or -1 when none is free or the name is longer than
// any path the system takes (then mkstemp has already refused it).
int add_pending(const std::string& name) {
  if (name.size() >= PATH_MAX) return -1;
  for (int i = 0; i < pending_slots; ++i) {
    bool expected = false;
    if (pending[i].used.compare_exchange_strong(expected, true)) {
      std::memcpy(pending[i].name, name.c_str(), name.size() + 1);
      pending[i].ready.store(true);
      return i;
    }
  }
  return -1;
}

void forget_pending(int slot) {
  if (slot < 0) return;
  pending[slot].ready.store(false);
  pending[slot].used.store(false);
}

// The stream's writes go through here, so that the error number of the
// write that failed is kept: by the time the stream reports the error,
// later calls may have changed errno, and a second flush writes nothing.
ssize_t sink_write(void* cookie, const char* data, std::size_t size) {
  auto* s = static_cast<output_file::sink*>(cookie);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(s->fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!s->error) s->error = errno;
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int sink_close(void* cookie) {
  auto* s = static_cast<output_file::sink*>(cookie);
  const int fd = std::exchange(s->fd, -1);
  if (::close(fd) != 0) {
    if (!s->error) s->error = errno;
    return -1;
  }
  return 0;
}

bool same_file(const struct stat& a, int fd) {
  struct stat b;
  return ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The name that finally gets replaced: symbolic links are followed, so that
// a link stays a link and its target receives the new content, also when
// the target does not exist yet.
std::string follow_links(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p(path);
  for (int hop = 0; hop < max_symlink_hops; ++hop) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p.string();
    fs::path target = fs::read_symlink(p, ec);
    if (ec) return p.string();
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  errno = ELOOP;
  return std::string();
}

unsigned current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

void remove_pending_output_files() {
  for (pending_slot& slot : pending)
    if (slot.ready.load()) ::unlink(slot.name);
}

output_file::output_file(std::string path) : path_(std::move(path)) {
  // A constructor that throws runs no destructor: what was opened goes here.
  try {
    open();
  } catch (...) {
    release();
    throw;
  }
}

void output_file::open() {
  if (path_.empty()) {
    errno = ENOENT;
    fail(errno);
  }
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) {
    // The name may be the very file that standard output or standard error
    // is redirected to (/dev/stdout > file): share that descriptor instead of
    // truncating or replacing the file under the shell's feet.
    if (same_file(st, STDOUT_FILENO)) {
      open_duplicate(STDOUT_FILENO);
    } else if (same_file(st, STDERR_FILENO)) {
      open_duplicate(STDERR_FILENO);
    } else if (!S_ISREG(st.st_mode)) {
      open_direct(path_.c_str());
    } else {
      const std::string final_name = follow_links(path_);
      if (final_name.empty()) fail(errno);
      open_temporary(final_name, st.st_mode & 07777, true);
    }
    return;
  }
  if (errno != ENOENT) fail(errno);
  const std::string final_name = follow_links(path_);
  if (final_name.empty()) fail(errno);
  open_temporary(final_name, 0666 & ~current_umask(), false);
}

output_file::~output_file() { release(); }

void output_file::release() noexcept {
  if (stream_) std::fclose(std::exchange(stream_, nullptr));
  if (!temp_path_.empty()) {
    ::unlink(temp_path_.c_str());
    forget_pending(pending_slot_);
    pending_slot_ = -1;
    temp_path_.clear();
  }
}

void output_file::open_direct(const char* name) {
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail(errno);
  attach(fd);
}

void output_file::open_duplicate(int fd) {
  // Whatever the program itself prints to that descriptor is still buffered.
  std::fflush(fd == STDOUT_FILENO ? stdout : stderr);
  const int copy = ::dup(fd);
  if (copy < 0) fail(errno);
  attach(copy);
}

void output_file::open_temporary(const std::string& final_name, unsigned mode, bool replaces) {
  namespace fs = std::filesystem;
  const fs::path final_path(final_name);
  fs::path folder = final_path.parent_path();
  if (folder.empty()) folder = ".";
  const std::string stem = final_path.filename().string().substr(0, temp_name_stem);
  std::string temp = (folder / ("." + stem + ".tmp-XXXXXX")).string();
  // A signal between creating the file and noting its name would leave it
  // behind: the signals that remove pending files wait until it is noted.
  sigset_t ending, before;
  sigemptyset(&ending);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, s);
  ::pthread_sigmask(SIG_BLOCK, &ending, &before);
  const int fd = ::mkstemp(temp.data());
  const int mkstemp_error = errno;
  if (fd >= 0) pending_slot_ = add_pending(temp);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = mkstemp_error;
  if (fd < 0) {
    // A folder we may not create files in can still hold a file we may
    // write, but writing it in place would leave a fragment under its name
    // when the disk fills: refuse, and say where the temporary file failed.
    const int error = errno;
    if (error != EACCES && error != EPERM) fail(error);
    fail_with(
        1,
        [&](failure_report& r) {
          r.eprintf("%s: cannot create a temporary file in the folder %s to replace the file safely: %s\n",
                    path_.c_str(), folder.string().c_str(), std::strerror(error));
        },
        error_kind::io);
  }
  temp_path_ = temp;
  final_path_ = final_name;
  // mkstemp creates the file private to its owner; give it the mode the
  // final file has, or that a plain open would give a new one. File systems
  // without permissions refuse this, which is no reason to stop.
  if (replaces) {
    struct stat st;
    if (::stat(final_name.c_str(), &st) == 0 && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()))
      (void)!::fchown(fd, st.st_uid, st.st_gid);
  }
  (void)::fchmod(fd, static_cast<mode_t>(mode));
  attach(fd);
}

void output_file::attach(int fd) {
  sink_ = std::make_unique<sink>();
  sink_->fd = fd;
  stream_ = ::fopencookie(sink_.get(), "w", cookie_io_functions_t{nullptr, sink_write, nullptr, sink_close});
  if (!stream_) {
    const int error = errno;
    ::close(fd);
    sink_.reset();
    fail(error);
  }
  buffer_ = my_malloc<char>(stream_buffer_size);
  std::setvbuf(stream_, buffer_.get(), _IOFBF, stream_buffer_size);
}

int output_file::write_error() const { return sink_ && sink_->error ? sink_->error : EIO; }

void output_file::check() {
  if (stream_ && std::ferror(stream_)) fail(write_error());
}

void output_file::commit() {
  if (!stream_) return;
  bool failed = std::fflush(stream_) != 0 || std::ferror(stream_);
  std::FILE* stream = std::exchange(stream_, nullptr);
  failed = std::fclose(stream) != 0 || failed;
  if (failed) fail(write_error());
  if (!temp_path_.empty()) {
    if (std::rename(temp_path_.c_str(), final_path_.c_str()) != 0) fail(errno);
    forget_pending(pending_slot_);
    pending_slot_ = -1;
    temp_path_.clear();
  }
}

void output_file::fail(int error) {
  release();
  fail_perror(path_.c_str(), error);
}

}  // namespace korvan
