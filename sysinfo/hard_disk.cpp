// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "sysinfo/sysinfo.h"

// Reads the serial number and model of /dev/sda below `root` with the HDIO_GET_IDENTITY ioctl into
// a zeroed 512-byte block, then cuts each field out at its offset from the header. The assertions
// fail the build if those offsets stop matching the kernel's hd_driveid layout.
static_assert(sizeof(struct hd_driveid) == kDiskIdentitySize, "identity block layout");
static_assert(offsetof(struct hd_driveid, serial_no) == kDiskSerialOffset, "serial field offset");
static_assert(offsetof(struct hd_driveid, model) == kDiskModelOffset, "model field offset");

namespace {

std::string fieldText(const unsigned char* field, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(field);
  // strnlen caps the text at the field's size when no zero byte ends the field.
  return std::string(text, strnlen(text, size));
}

}  // namespace

void copyDiskIdentity(const unsigned char (&block)[kDiskIdentitySize], std::string& serial,
                      std::string& model) {
  serial = fieldText(block + kDiskSerialOffset, kDiskSerialSize);
  model = fieldText(block + kDiskModelOffset, kDiskModelSize);
}

void getHardDiskInfo(std::string& serial, std::string& model, const std::string& root) {
  int fd = open(rootedPath(root, "/dev/sda").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  unsigned char block[kDiskIdentitySize] = {};
  int status = ioctl(fd, HDIO_GET_IDENTITY, block);
  // The descriptor is closed whatever the ioctl returned.
  close(fd);
  if (status == 0) {
    copyDiskIdentity(block, serial, model);
  }
}
