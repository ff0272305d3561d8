// SPDX-License-Identifier: Apache-2.0
// activation-request OUTPUT-PATH
//
// Identifies this machine, renders the activation request document, seals it under the embedded
// public key and writes the sealed text to OUTPUT-PATH. Prints one status line; the exit status is
// 1 when the file was written and 0 otherwise.
#include <cstdio>
#include <string>

#include "seal/active_file.h"
#include "seal/sealed_request.h"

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
  std::string sealed;
  switch (sealMachineRequest(sealed)) {
    case RequestFault::kInvalidDevice:
      return finish(kInvalidDevice, 0);
    case RequestFault::kSealFailed:
      return finish(kSealFailed, 0);
    case RequestFault::kNone:
      break;
  }
  const char* path = argc > 1 ? argv[1] : nullptr;
  if (WriteActiveFile(sealed.c_str(), path) != 1) {
    return finish(kBadPath, 0);
  }
  return finish(kFileWritten, 1);
}
