// libFuzzer target for the shared writer: the input is cut into files (a byte choosing each
// one's kind of target, then its length and bytes), written together into a scratch folder
// holding a regular file, a symlink, a FIFO's stand-in /dev/null and a folder, with the unnamed
// or the named temporary. Besides the sanitizers' findings it checks what the writer promises:
// either every file is in place with its bytes, or (a folder among the targets) nothing in the
// folder changed; and never a leftover temporary.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fileio/output.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::map<std::string, std::string> List(const std::string& dir) {
  std::map<std::string, std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    ::lstat((dir + "/" + name).c_str(), &st);
    out[name] = S_ISREG(st.st_mode) ? Read(dir + "/" + name) : std::to_string(st.st_mode);
  }
  ::closedir(d);
  return out;
}

const std::string& Scratch() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/iqtone-writer-fuzz.XXXXXX";
    Check(::mkdtemp(pattern) != nullptr);
    return std::string(pattern);
  }();
  return dir;
}

void Reset(const std::string& dir) {
  for (const auto& [name, what] : List(dir)) {
    const std::string path = dir + "/" + name;
    if (::rmdir(path.c_str()) != 0) ::unlink(path.c_str());
  }
  std::ofstream(dir + "/old.bin") << "old";
  std::ofstream(dir + "/real.bin") << "real";
  Check(::symlink("real.bin", (dir + "/link.bin").c_str()) == 0);
  Check(::mkdir((dir + "/folder").c_str(), 0755) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& dir = Scratch();
  Reset(dir);
  const auto before = List(dir);
  std::vector<iqtone::fileio::FileBytes> files;
  bool folder = false;
  std::size_t at = 0;
  while (at + 2 <= size && files.size() < 6) {
    const std::uint8_t kind = data[at] % 6;
    const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
    std::string bytes(reinterpret_cast<const char*>(data + at + 2), length);
    at += 2 + length;
    static const char* const kTargets[] = {"new", "old.bin", "link.bin", "/dev/null", "folder",
                                           "sub/none"};
    std::string target = kTargets[kind];
    if (target[0] != '/') target = dir + "/" + target;
    if (kind == 0) target += std::to_string(files.size());  // every new one its own name
    folder = folder || kind >= 4;
    files.push_back({target, std::move(bytes)});
  }
  // The same target twice: the last one wins, as when written one after the other.
  std::map<std::string, std::string> wanted;
  for (const auto& f : files) wanted[f.target] = f.bytes;
  const std::string error = iqtone::fileio::WriteAll(files);
  const auto after = List(dir);
  if (folder) {
    Check(!error.empty());
    Check(after == before);
    return 0;
  }
  Check(error.empty());
  for (const auto& [target, bytes] : wanted) {
    if (target == "/dev/null") continue;
    const std::string path = target == dir + "/link.bin" ? dir + "/real.bin" : target;
    Check(Read(path) == bytes);
  }
  // Nothing but the targets: no temporary left behind.
  std::size_t fresh = 0;
  for (const auto& [name, content] : after) fresh += before.count(name) == 0 ? 1 : 0;
  std::size_t made = 0;
  for (const auto& [target, bytes] : wanted) {
    made += target.rfind(dir + "/new", 0) == 0 ? 1 : 0;
  }
  Check(fresh == made);
  return 0;
}
