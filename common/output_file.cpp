#include "common/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "common/fatal.h"

namespace korvan {

namespace {

constexpr std::size_t stream_buffer_size = std::size_t{1} << 20;
// Longest part of the final name kept in a temporary name, so that the
// temporary name stays within the file system's limit.
constexpr std::size_t temp_name_stem = 64;
constexpr int max_symlink_hops = 40;

void remove_pending_files();

// Temporary files that have not been renamed yet. They are removed when the
// process ends through exit() anywhere, so that an error report elsewhere
// never leaves one behind.
std::vector<std::string>& pending_files() {
  // The list is built before the hook is registered, so the hook runs while
  // the list still exists.
  static std::vector<std::string> files;
  static const bool hooked = (std::atexit(remove_pending_files), true);
  (void)hooked;
  return files;
}

void remove_pending_files() {
  for (const std::string& name : pending_files()) ::unlink(name.c_str());
  pending_files().clear();
}

void forget_pending(const std::string& name) {
  auto& files = pending_files();
  auto it = std::find(files.begin(), files.end(), name);
  if (it != files.end()) files.erase(it);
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

output_file::output_file(std::string path) : path_(std::move(path)) {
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

output_file::~output_file() {
  if (stream_) std::fclose(stream_);
  if (!temp_path_.empty()) {
    ::unlink(temp_path_.c_str());
    forget_pending(temp_path_);
  }
}

void output_file::open_direct(const char* name) {
  stream_ = std::fopen(name, "w");
  if (!stream_) fail(errno);
  buffer_ = my_malloc<char>(stream_buffer_size);
  std::setvbuf(stream_, buffer_.get(), _IOFBF, stream_buffer_size);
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
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    // A folder we may not create files in can still hold a file we may
    // write: write it in place, as a plain open would.
    if (errno != EACCES && errno != EPERM) fail(errno);
    open_direct(final_name.c_str());
    return;
  }
  temp_path_ = temp;
  final_path_ = final_name;
  pending_files().push_back(temp_path_);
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
  stream_ = ::fdopen(fd, "w");
  if (!stream_) {
    const int error = errno;
    ::close(fd);
    fail(error);
  }
  buffer_ = my_malloc<char>(stream_buffer_size);
  std::setvbuf(stream_, buffer_.get(), _IOFBF, stream_buffer_size);
}

void output_file::check() {
  if (!stream_ || !std::ferror(stream_)) return;
  // The error number of the failed write may have been overwritten since;
  // retrying the flush reproduces it.
  errno = 0;
  std::fflush(stream_);
  fail(errno ? errno : EIO);
}

void output_file::commit() {
  if (!stream_) return;
  errno = 0;
  bool failed = std::fflush(stream_) != 0 || std::ferror(stream_);
  int error = errno;
  std::FILE* stream = stream_;
  stream_ = nullptr;
  if (std::fclose(stream) != 0 && !failed) {
    failed = true;
    error = errno;
  }
  if (failed) fail(error ? error : EIO);
  if (!temp_path_.empty()) {
    if (std::rename(temp_path_.c_str(), final_path_.c_str()) != 0) fail(errno);
    forget_pending(temp_path_);
    temp_path_.clear();
  }
}

void output_file::fail(int error) {
  if (stream_) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (!temp_path_.empty()) {
    ::unlink(temp_path_.c_str());
    forget_pending(temp_path_);
    temp_path_.clear();
  }
  fail_perror(path_.c_str(), error);
}

}  // namespace korvan
