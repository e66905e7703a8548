// The updater program, run as an ordinary user, beside a module on the fake USB bus that this
// user may not open (the device node of a machine without the udev rule): discovery and the
// update say that the module was found, why it could not be opened and where the rule is.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/bird_generator.h"
#include "support/program_process.h"
#include "support/temp_folder.h"
#include "support/updater_program.h"
#include "support/usb_fake.h"

namespace {

bool _has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The program as the user "nobody", in a network namespace of its own without any interface up
// (the update's fallback query to Ethernet modules goes nowhere).
qftest::UpdaterResult _run_as_nobody(const std::vector<std::string>& arguments) {
  std::vector<std::string> command{
      "-n", "--", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", qftest::UpdaterPath()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  qftest::ProgramProcess program("/usr/bin/unshare", command);
  qftest::UpdaterResult result;
  while (std::optional<std::string> line = program.readLine(std::chrono::seconds(60))) result.out += *line + "\n";
  result.err = program.errorOutput(std::chrono::seconds(10));
  result.status = program.waitExit(std::chrono::seconds(30)).value_or(-1);
  return result;
}

TEST(ProgramUsbAccess, AModuleTheUserMayNotOpenIsSaidWithTheReasonAndTheRule) {
  if (!qftest::UsbFake::available()) GTEST_SKIP() << "needs LD_PRELOAD=libumockdev-preload.so.0";
  if (::geteuid() != 0) GTEST_SKIP() << "runs the program as another user, which needs root";
  if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/unshare", X_OK) != 0)
    GTEST_SKIP() << "needs setpriv and unshare (util-linux)";
  qftest::UsbFake fake;
  qftest::UsbFakeDeviceSpec spec;
  spec.serial = "0012ABCD";
  fake.addDevice(spec);
  // The testbed is the machine's /dev and /sys for the program: readable by everyone, the
  // module's node for its owner alone, as without the rule.
  const std::string testbed = std::getenv("UMOCKDEV_DIR");
  ASSERT_EQ(::chmod(testbed.c_str(), 0777), 0);  // where the fake udev monitor makes its socket
  ASSERT_EQ(::chmod((testbed + "/dev/bus/usb/001/005").c_str(), 0600), 0);
  // The fake's own way in, which the preload library takes before it opens the node.
  ASSERT_EQ(::chmod((testbed + "/ioctl/dev/bus/usb/001/005").c_str(), 0777), 0);
  qftest::TempFolder store;
  ASSERT_EQ(::chmod(store.path().c_str(), 0777), 0);
  qftest::bird::Build build;
  build.serial = 0x0012ABCD;
  const std::string file = store / "update.bird";
  qftest::bird::writeFile(file, qftest::bird::makeBirdFile(build));
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  const std::string said =
      "Found a module on USB (bus 001, device 005, product 0015) that could not be opened: Access denied "
      "(insufficient permissions) (LIBUSB_ERROR_ACCESS); see \"USB access\" in the README for the udev rule "
      "that lets users open it\n";

  const qftest::UpdaterResult listed = _run_as_nobody({"-D", "-i", store.path()});
  EXPECT_EQ(listed.status, 0);
  EXPECT_TRUE(_has(listed.err, said)) << listed.err;
  EXPECT_TRUE(_has(listed.out, "No devices found.")) << listed.out;

  const qftest::UpdaterResult updated = _run_as_nobody({"-U", "-d", "12ABCD", "-f", file, "-i", store.path()});
  EXPECT_EQ(updated.status, 1);
  EXPECT_TRUE(_has(updated.err, "Failed to connect to module [0012ABCD]: aErrNotFound (Not found)\n" + said))
      << updated.err;
  EXPECT_EQ(fake.requests(0), 0u) << "the module was opened";
}

}  // namespace
