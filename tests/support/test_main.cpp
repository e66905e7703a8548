// The main of every test program. A test that cannot run on this host (no network namespace,
// no umockdev preload, no peer tool) skips, and ctest counts a skip as anything but a failure.
// Where QF_FAIL_SKIPS is set to a value other than "0" (CI sets it), every skip fails instead: a
// check that did not run must not pass unseen. Elsewhere a skip stays a skip, named in the
// test's output and in ctest's summary.
//
// Every test program runs with a lock folder of its own (see _use_private_lock_folder).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

bool SkipsFail() {
  const char* value = std::getenv("QF_FAIL_SKIPS");
  return value != nullptr && *value != '\0' && std::string(value) != "0";
}

// The reason the test gave for its skip.
std::string SkipReason(const testing::TestResult& result) {
  for (int i = 0; i < result.total_part_count(); ++i) {
    const testing::TestPartResult& part = result.GetTestPartResult(i);
    if (part.skipped()) return part.message();
  }
  return "";
}

// Turns a skip into a failure of the same test. Its OnTestEnd runs before the printer's (end
// events go to the listeners in reverse order), so the test is reported as failed, and a
// failure may be added there: the test is still the current one.
class SkipsFailListener : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo& info) override {
    const testing::TestResult& result = *info.result();
    if (!result.Skipped()) return;
    ADD_FAILURE() << "skipped (" << SkipReason(result) << "), and QF_FAIL_SKIPS is set: here every test must run";
  }
};

bool _write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// A mount namespace of this process's own; for a user without the right to make one, inside a
// user namespace that keeps the user's ids.
bool _private_mount_namespace() {
  if (::unshare(CLONE_NEWNS) == 0) return true;
  const std::string uid = std::to_string(::geteuid());
  const std::string gid = std::to_string(::getegid());
  return ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && _write_text("/proc/self/setgroups", "deny") &&
         _write_text("/proc/self/uid_map", uid + " " + uid + " 1") &&
         _write_text("/proc/self/gid_map", gid + " " + gid + " 1");
}

// Runs of the updater lock a module in the machine's shared lock folder, where every user and
// every store meets them. Test programs run side by side, each with a simulated module of the
// same serial number, and would meet there too: each gets an empty folder of its own over the
// shared one (a tmpfs in a private mount namespace, which its children share and nothing else
// sees), so that only the runs of one test meet. Where no namespace can be made, the shared
// folder is used as it is.
void _use_private_lock_folder() {
  const char* folder = nullptr;
  for (const char* shared : {"/run/lock", "/var/lock"}) {
    struct stat info {};
    if (::stat(shared, &info) == 0 && S_ISDIR(info.st_mode)) {
      folder = shared;
      break;
    }
  }
  if (folder == nullptr || !_private_mount_namespace()) return;
  // Nothing mounted here may reach the machine's own namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("qf-test-locks", folder, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=1777") != 0)
    std::fprintf(stderr, "note: %s could not be made private; the tests use the machine's own\n", folder);
}

}  // namespace

int main(int argc, char** argv) {
  _use_private_lock_folder();
  testing::InitGoogleTest(&argc, argv);
  if (SkipsFail()) testing::UnitTest::GetInstance()->listeners().Append(new SkipsFailListener);
  return RUN_ALL_TESTS();
}
