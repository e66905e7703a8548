// The udev rule the install puts in place names the USB ids the library and recovery look for:
// a rule with any other id leaves an ordinary user without access, and nothing says why.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "platform/qfusb_ids.h"
#include "recovery/SDPLoader.h"
#include "support/temp_folder.h"

namespace {

std::string Hex(uint16_t id) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", id);
  return text;
}

// The rules themselves, comments and blank lines left out.
std::vector<std::string> Rules() {
  std::istringstream file(qftest::ReadWholeFile(QF_SOURCE_DIR "/packaging/70-quillfern.rules"));
  std::vector<std::string> rules;
  for (std::string line; std::getline(file, line);)
    if (!line.empty() && line[0] != '#') rules.push_back(line);
  return rules;
}

bool SomeRuleHasAll(const std::vector<std::string>& rules, const std::vector<std::string>& parts) {
  for (const std::string& rule : rules) {
    bool all = true;
    for (const std::string& part : parts) all = all && rule.find(part) != std::string::npos;
    if (all) return true;
  }
  return false;
}

}  // namespace

TEST(UdevRule, OpensTheModulesAndTheRomBootloaderToTheSeat) {
  const std::vector<std::string> rules = Rules();
  ASSERT_FALSE(rules.empty());
  EXPECT_TRUE(SomeRuleHasAll(
      rules, {"SUBSYSTEM==\"usb\"", "ATTR{idVendor}==\"" + Hex(QFUSB_VENDOR_ID) + "\"", "TAG+=\"uaccess\""}));
  EXPECT_TRUE(SomeRuleHasAll(rules, {"KERNEL==\"hidraw*\"", "ATTRS{idVendor}==\"" + Hex(IMX1050::VID) + "\"",
                                     "ATTRS{idProduct}==\"" + Hex(IMX1050::PID) + "\"", "TAG+=\"uaccess\""}));
}
