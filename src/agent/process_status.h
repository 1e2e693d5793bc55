// The process-status file: "metadata.properties" in TMPDIR (or "/tmp") +
// "/apache_skywalking/process/<pid>", written for local tools that find running agents by it.
//
// The heartbeat thread calls step() at the start of every cycle while the hook is on. Until the
// file has been written once, each step removes the folder with everything in it, makes it anew
// (0700) and writes the file (0666), both under the umask; afterwards each step only renews the
// file's times. A file removed from outside is not made again. Failures go to the agent log and
// are tried again at the next step. Nothing here ever removes the folder or the file afterwards.
//
// Symbolic links are never followed at the folder or below it: a link in the folder's place, or
// inside it, is removed itself, never its target.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/instance_properties.h"
#include "agent/settings.h"
#include "base/log.h"
#include "base/result.h"

namespace agent {

class ProcessStatusFile {
 public:
  using ContentBuilder = std::function<std::string()>;
  using ProcessId = std::function<int64_t()>;
  using LogSink = std::function<void(std::string_view)>;

  // TMPDIR (through `env`) and the process id are read at the first step. `content` is called
  // for each attempt to write the file.
  explicit ProcessStatusFile(ContentBuilder content, Environment env = processEnvironment(),
                             ProcessId processId = currentProcessId, LogSink log = base::agentLog);

  void step();

  // The paths, once the first step has made them; empty before.
  const std::string& folder() const { return folder_; }
  const std::string& file() const { return file_; }
  bool written() const { return stage_ == Stage::kWritten; }

  static int64_t currentProcessId();

  // The file's content for this machine, with the properties read anew at each call.
  static ContentBuilder machineContent(ProcessStatusIdentity identity);

  // The folder for `baseFolder` ("/tmp" when empty) and `processId`, cleaned.
  static std::string folderFor(std::string_view baseFolder, int64_t processId);

 private:
  enum class Stage { kNone, kPending, kWritten };

  void makeRecord();
  void writeFile();
  void renewTimes();

  ContentBuilder content_;
  Environment env_;
  ProcessId processId_;
  LogSink log_;
  Stage stage_ = Stage::kNone;
  std::string folder_;
  std::string file_;
};

// Lexical path cleaning: one slash for many, no "." elements, ".." taken back with the element
// before it (or dropped at the root), no trailing slash; "" becomes ".".
std::string cleanPath(std::string_view path);

// Removes `path` and everything below it without following symbolic links; a missing path is no
// error. Errors read "<call> <path>: <reason>".
base::Status removeTree(const std::string& path);

// Makes `path` and any missing parents with `mode` (under the umask). Errors read
// "mkdir <path>: <reason>".
base::Status makeFolders(const std::string& path, unsigned mode);

}  // namespace agent
