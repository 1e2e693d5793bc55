/*
 * Keeps one metadata file per process on disk. step() drives it: the first call fixes the paths, a
 * call in the pending stage runs the whole sequence of removing, making and writing, and once that
 * has succeeded later calls only renew the file's times. The free functions do the path and folder
 * work and hand errors back as values; the class turns them into log lines and leaves stage_ as it
 * was, so the next step begins again. stage_, folder_ and file_ carry the state between steps
 * without a lock, so steps must not overlap.
 */
#include "agent/process_status.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "agent/instance_properties.h"
#include "base/output.h"

namespace agent {
namespace {

constexpr const char* kDefaultBaseFolder = "/tmp";
constexpr const char* kFolderBelowBase = "/apache_skywalking/process/";
constexpr const char* kFileName = "metadata.properties";
constexpr unsigned kFolderMode = 0700;
constexpr unsigned kFileMode = 0666;

// "<call> <path>: <reason>", the reason as the system words it, in lower case at the start.
base::Error systemError(std::string_view call, std::string_view path, int error) {
  char buffer[256];
  // The GNU strerror_r may return a fixed text and leave `buffer` untouched, so the returned
  // pointer is what counts.
  std::string reason = ::strerror_r(error, buffer, sizeof buffer);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  std::string text(call);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return base::Error{std::move(text)};
}

// Calls removeEntry for each name, which calls back here for a subfolder, so the recursion is as
// deep as the tree. It takes over `folderFd` and closes it even when it fails.
base::Status removeBelow(int folderFd, const std::string& path);

// Removes the entry `name` of the open folder `parentFd`; a folder with everything in it.
base::Status removeEntry(int parentFd, const std::string& parentPath, const char* name) {
  std::string path = parentPath + "/" + name;
  if (::unlinkat(parentFd, name, 0) == 0 || errno == ENOENT) return base::okStatus();
  // Linux refuses to unlink a folder with EISDIR: that one is emptied first.
  if (errno != EISDIR) return systemError("unlinkat", path, errno);
  // O_NOFOLLOW makes this fail if a link has taken the folder's place since the unlinkat above, so
  // the descent cannot leave the tree.
  int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return systemError("openat", path, errno);
  if (base::Status below = removeBelow(fd, path); !below) return below;
  if (::unlinkat(parentFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
    return systemError("unlinkat", path, errno);
  return base::okStatus();
}

// Empties the open folder `folderFd` and closes it.
base::Status removeBelow(int folderFd, const std::string& path) {
  DIR* folder = ::fdopendir(folderFd);
  if (folder == nullptr) {
    // Saved before close(), which may overwrite errno. A failed fdopendir leaves the descriptor
    // with its caller; after a success closedir() closes it.
    int error = errno;
    ::close(folderFd);
    return systemError("fdopendir", path, error);
  }
  // The names are taken first: removing entries while the folder is being read may skip some.
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
  // the two apart.
  errno = 0;
  while (const dirent* entry = ::readdir(folder)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  }
  base::Status status = errno == 0 ? base::okStatus() : systemError("readdir", path, errno);
  // A failed read or the first failed removal ends the loop. The descriptor from dirfd belongs to
  // `folder`, so closedir has to come after the last removal.
  for (size_t i = 0; status && i < names.size(); ++i)
    status = removeEntry(::dirfd(folder), path, names[i].c_str());
  ::closedir(folder);
  return status;
}

// "/a/b" gives "/a", "/a" gives "/", and "a" gives "". "/" gives itself, which makeFolders uses to
// end its recursion.
std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// Uses `elements` as a stack of views into `path`: "/a/./b//../c" pushes a and b, takes b back at
// "..", pushes c and gives "/a/c".
std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> elements;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view element = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A ".." on the stack stands for a step above a relative start and cannot be taken back:
      // "../../a" keeps both, while "/../a" becomes "/a".
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string clean = rooted ? "/" : "";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) clean += '/';
    clean += elements[i];
  }
  return clean.empty() ? "." : clean;
}

base::Status removeTree(const std::string& path) {
  struct stat info {};
  // lstat looks at the link itself, so a link to a folder is not S_ISDIR and goes to the unlink at
  // the end.
  if (::lstat(path.c_str(), &info) != 0) {
    // ENOTDIR: a parent is no folder, so nothing can stand at `path`.
    if (errno == ENOENT || errno == ENOTDIR) return base::okStatus();
    return systemError("lstat", path, errno);
  }
  if (S_ISDIR(info.st_mode)) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      if (base::Status below = removeBelow(fd, path); !below) return below;
      if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return systemError("rmdir", path, errno);
      return base::okStatus();
    }
    if (errno == ENOENT) return base::okStatus();
    // ELOOP or ENOTDIR: replaced by a link or a file since; remove that instead.
    if (errno != ELOOP && errno != ENOTDIR) return systemError("open", path, errno);
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return systemError("unlink", path, errno);
  return base::okStatus();
}

// Works from the end of the path upwards, then makes folders on the way back: for "/tmp/a/b" with
// only "/tmp" present, it makes "/tmp/a" first and "/tmp/a/b" after it. Folders that exist already
// keep their mode.
base::Status makeFolders(const std::string& path, unsigned mode) {
  struct stat info {};
  // Unlike removeTree this follows links, so a parent that is a link to a folder counts as a
  // folder.
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return base::okStatus();
    return systemError("mkdir", path, ENOTDIR);
  }
  std::string parent = parentOf(path);
  if (!parent.empty() && parent != path) {
    if (base::Status made = makeFolders(parent, mode); !made) return made;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Kept because the lstat below may overwrite errno, and the error to report is mkdir's.
    int error = errno;
    // Made meanwhile by someone else: as good as made here.
    if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return base::okStatus();
    return systemError("mkdir", path, error);
  }
  return base::okStatus();
}

ProcessStatusFile::ProcessStatusFile(ContentBuilder content, Environment env, ProcessId processId,
                                     LogSink log)
    : content_(std::move(content)),
      env_(std::move(env)),
      processId_(std::move(processId)),
      log_(std::move(log)) {}

ProcessStatusFile::ContentBuilder ProcessStatusFile::machineContent(
    ProcessStatusIdentity identity) {
  // The closure owns its copy of the identity, so it can be called long after this function has
  // returned.
  return [identity = std::move(identity)] {
    return processStatusFileContent(identity, buildInstanceProperties(identity.processLabels));
  };
}

int64_t ProcessStatusFile::currentProcessId() {
  return static_cast<int64_t>(::getpid());
}

void ProcessStatusFile::step() {
  // makeRecord moves the stage to kPending, so the first step goes on to write the file in the
  // same call.
  if (stage_ == Stage::kNone) makeRecord();
  if (stage_ == Stage::kPending) {
    writeFile();
  } else {
    renewTimes();
  }
}

// The joined text may hold double slashes, which cleanPath takes out: "/var/tmp/" with 42 gives
// "/var/tmp/apache_skywalking/process/42".
std::string ProcessStatusFile::folderFor(std::string_view baseFolder, int64_t processId) {
  std::string path(baseFolder.empty() ? std::string_view(kDefaultBaseFolder) : baseFolder);
  path += kFolderBelowBase;
  path += std::to_string(processId);
  return cleanPath(path);
}

// Runs once per object, so later changes of TMPDIR do not move the file.
void ProcessStatusFile::makeRecord() {
  folder_ = folderFor(env_("TMPDIR"), processId_());
  file_ = folder_ + "/" + kFileName;
  stage_ = Stage::kPending;
}

void ProcessStatusFile::writeFile() {
  // Only logs. Each `return fail(...)` leaves the stage at kPending, which is what brings about
  // the next attempt.
  auto fail = [this](const std::string& path, const base::Error& error) {
    log_(base::format("process status file init failure: %s, %v", {path, error.text}));
  };
  if (base::Status removed = removeTree(folder_); !removed) return fail(folder_, removed.error());
  if (base::Status made = makeFolders(folder_, kFolderMode); !made)
    return fail(folder_, made.error());

  int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return fail(file_, systemError("open", file_, errno));
  std::string content = content_();
  std::string_view rest = content;
  // write() may take only part: if 600 of 1000 bytes go out, the next round offers the remaining
  // 400. An interrupted call is repeated with the same rest.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return fail(file_, systemError("write", file_, error));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // close() can report an error of an earlier write, so the file counts as written only after it
  // succeeds.
  if (::close(fd) != 0) return fail(file_, systemError("close", file_, errno));
  stage_ = Stage::kWritten;
}

// Null times mean the current time. A failure leaves the stage at kWritten, so the next step tries
// the renewal again and not the write.
void ProcessStatusFile::renewTimes() {
  // By path, not by a kept descriptor: a file removed from outside must fail here, not live on.
  if (::utimensat(AT_FDCWD, file_.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) {
    log_(base::format("keep the process metadata alive failure: %v",
                      {systemError("utimensat", file_, errno).text}));
  }
}

}  // namespace agent
