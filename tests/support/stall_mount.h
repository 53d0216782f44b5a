#pragma once
// A folder on the stall file system (zelvo-stall-fs): a passthrough over a
// folder of its own whose writes hold while a flag file exists. ok() is
// false, with the reason in why(), where FUSE or mounting is not available.

#include <stdlib.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/proc.h"
#include "support/sh.h"
#include "support/time_scale.h"

namespace testsupport {

class StallMount {
 public:
  StallMount() {
    flag_ = (flags_.path / "hold").string();
    const std::string helper = bin_path("zelvo-stall-fs");
    if (!std::filesystem::exists("/dev/fuse")) {
      why_ = "/dev/fuse is missing";
      return;
    }
    if (!std::filesystem::exists(helper)) {
      why_ = helper + " was not built";
      return;
    }
    fs_.emplace(helper, std::vector<std::string>{backing_.path.string(), mount_.path.string(), flag_});
    using namespace std::chrono_literals;
    ok_ = eventually([&] { return mounted() || fs_->wait_exit(0ms); }, 5s) && mounted();
    if (!ok_) why_ = "the stall file system did not mount: " + fs_->stderr_text();
  }
  ~StallMount() {
    using namespace std::chrono_literals;
    release();
    if (fs_) {
      ::kill(fs_->pid(), SIGTERM);
      if (!fs_->wait_exit(5000ms)) fs_->kill_now();
    }
    if (mounted()) dsptest::sh("umount -l " + dsptest::q(mount_.path.string()));
  }
  StallMount(const StallMount&) = delete;
  StallMount& operator=(const StallMount&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  // Where the engine writes, and the same files under the file system.
  const std::filesystem::path& path() const { return mount_.path; }
  const std::filesystem::path& backing() const { return backing_.path; }
  void hold() { std::ofstream(flag_) << "held"; }
  void release() { std::filesystem::remove(flag_); }

 private:
  struct Dir {
    std::filesystem::path path;
    Dir() {
      std::string tmpl = (std::filesystem::temp_directory_path() / "stall-mount-XXXXXX").string();
      path = ::mkdtemp(tmpl.data());
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };

  bool mounted() const {
    std::ifstream f("/proc/mounts");
    std::string line;
    while (std::getline(f, line))
      if (line.find(" " + mount_.path.string() + " ") != std::string::npos) return true;
    return false;
  }

  Dir backing_, mount_, flags_;
  std::string flag_;
  std::optional<Proc> fs_;
  bool ok_ = false;
  std::string why_;
};

}  // namespace testsupport
