// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/temp_dir.h"
#include "sysinfo/sysinfo.h"

namespace {

TEST(DiskIdentity, SerialAndModelFieldsAsTheyStand) {
  unsigned char block[kDiskIdentitySize];
  std::memset(block, 0xAA, sizeof block);  // bytes outside the fields must not leak in
  std::memcpy(block + 20, "    WD-WCC4N1234567 ", 20);  // fills its field, no zero byte
  std::memcpy(block + 54, "WDC WD10EZEX-08WN4A0", 20);
  std::memset(block + 74, ' ', 20);                     // model space-padded to 40
  std::string serial, model;
  copyDiskIdentity(block, serial, model);
  EXPECT_EQ(serial, "    WD-WCC4N1234567 ");
  EXPECT_EQ(model, "WDC WD10EZEX-08WN4A0" + std::string(20, ' '));
}

TEST(DiskIdentity, FieldsEndAtTheirFirstZeroByte) {
  unsigned char block[kDiskIdentitySize] = {};
  std::memcpy(block + 20, "S3Z9NB0K", 8);
  std::memcpy(block + 54, "Samsung SSD", 11);
  std::string serial = "old", model = "old";
  copyDiskIdentity(block, serial, model);
  EXPECT_EQ(serial, "S3Z9NB0K");
  EXPECT_EQ(model, "Samsung SSD");
}

TEST(DiskIdentity, DeviceThatCannotAnswerLeavesOutputsUnchanged) {
  TempDir root;
  std::string serial = "keep", model = "keep";
  getHardDiskInfo(serial, model, root.path());  // no dev/sda at all
  EXPECT_EQ(serial, "keep");
  EXPECT_EQ(model, "keep");
  root.write("dev/sda", std::string(kDiskIdentitySize, 'x'));  // a file: the ioctl is refused
  getHardDiskInfo(serial, model, root.path());
  EXPECT_EQ(serial, "keep");
  EXPECT_EQ(model, "keep");
}

}  // namespace
