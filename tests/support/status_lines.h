// SPDX-License-Identifier: Apache-2.0
// The tool's status lines as it prints them, newline included.
#pragma once

#include <string>

const std::string kFileWritten = "激活信息文件生成成功！\n";
const std::string kInvalidDevice = "非法设备，唯一标识符不合法！\n";
const std::string kBadPath = "文件保存路径无效或无读写权限！\n";
const std::string kSealFailed = "激活信息加密失败！\n";
