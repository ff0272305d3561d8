// SPDX-License-Identifier: Apache-2.0
// activation-request OUTPUT-PATH
//
// Identifies this machine, renders the activation request document, seals it under the embedded
// public key and writes the sealed text to OUTPUT-PATH. Prints one status line; the exit status is
// 1 when the file was written and 0 otherwise.
#include <cstdio>
#include <cstring>
#include <string>

#include "identity/identity.h"
#include "request/md5.h"
#include "request/request_document.h"
#include "seal/active_file.h"
#include "seal/seal.h"

namespace {

const char kInvalidDevice[] = "非法设备，唯一标识符不合法！";
const char kFileWritten[] = "激活信息文件生成成功！";
const char kBadPath[] = "文件保存路径无效或无读写权限！";
const char kSealFailed[] = "激活信息加密失败！";

int finish(const char* message, int status) {
  std::puts(message);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  char firstMac[kAddressTextSize] = {};
  getLinuxMac(firstMac);

  const std::string mac = getLinuxMacAddr();
  if (!CheckMacAddr(mac.c_str())) {
    return finish(kInvalidDevice, 0);
  }

  char firstFinger[kFingerprintSize] = {};
  char finger[kFingerprintSize] = {};
  md5_encrypt(firstMac, static_cast<std::uint32_t>(std::strlen(firstMac)), firstFinger);
  md5_encrypt(mac.data(), static_cast<std::uint32_t>(mac.size()), finger);

  const std::string document =
      splitJsonReqData(kRequestPlatform, kRequestSdkType, mac, finger, firstMac, firstFinger);

  static char sealed[kSealedTextSize] = {};
  if (pubEncode(document, sealed) < 0) {
    return finish(kSealFailed, 0);
  }

  const char* path = argc > 1 ? argv[1] : nullptr;
  if (WriteActiveFile(sealed, path) != 1) {
    return finish(kBadPath, 0);
  }
  return finish(kFileWritten, 1);
}
