// The SDK's library as installed: a C program built against the staged installation with its
// CMake package and with pkg-config, and run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/temp_dir.h"

namespace {

const std::string kConsumer = std::string(SOURCE_DIR) + "/tests/check/consumer";
const std::string kVectors = std::string(SOURCE_DIR) + "/tests/license/vectors/";

// What the consumer prints for three licenses: one refused before the machine, one expired (its
// payload read, so the licensee shown, "pro" not granted), one whose key is not trusted.
void expectConsumerWorks(const std::string& program) {
  const struct {
    std::string license;
    const char* at;
    std::string out;
  } cases[] = {{"flipped_signature_byte.lic", "1800000000", "bad-signature||0\n"},
               {"valid.lic", "1900000000", "expired|Example GmbH|0\n"},
               {"unknown_key.lic", "1800000000", "unknown-key||0\n"}};
  for (const auto& row : cases) {
    ProcessRun run = runProcess(onTarget({program, kVectors + row.license, row.at}));
    EXPECT_EQ(run.out, row.out) << row.license;
    EXPECT_EQ(run.status, 1) << row.license;
  }
}

TEST(SdkInstall, CMakePackageLinksACProgram) {
  TempDir build;
  std::vector<std::string> configure = {"cmake", "-S",         kConsumer,
                                        "-B",    build.path(), "-DCMAKE_PREFIX_PATH=" STAGE_DIR};
  if (!std::string(TOOLCHAIN_FILE).empty()) {
    configure.push_back("-DCMAKE_TOOLCHAIN_FILE=" TOOLCHAIN_FILE);
  }
  if (!std::string(CONSUMER_FLAGS).empty()) {
    configure.push_back("-DCMAKE_C_FLAGS=" CONSUMER_FLAGS);
    configure.push_back("-DCMAKE_EXE_LINKER_FLAGS=" CONSUMER_FLAGS);
  }
  ProcessRun configured = runProcess(configure, Stderr::kMerge);
  ASSERT_EQ(configured.status, 0) << configured.out;
  ProcessRun built = runProcess({"cmake", "--build", build.path()}, Stderr::kMerge);
  ASSERT_EQ(built.status, 0) << built.out;
  expectConsumerWorks(build.at("consumer"));
}

TEST(SdkInstall, PkgConfigLinksACProgram) {
  if (!programInPath("pkg-config")) GTEST_SKIP() << "no `pkg-config` in PATH";
  TempDir dir;
  const std::string script =
      "set -e; flags=$(PKG_CONFIG_PATH=\"$1\" pkg-config --static --cflags --libs "
      "activation-check); \"$2\" $5 -o \"$3\" \"$4\" $flags";
  ProcessRun built =
      runProcess({"sh", "-c", script, "sh", std::string(STAGE_DIR) + "/" LIBDIR "/pkgconfig",
                  C_COMPILER, dir.at("consumer"), kConsumer + "/consumer.c", CONSUMER_FLAGS},
                 Stderr::kMerge);
  ASSERT_EQ(built.status, 0) << built.out;
  expectConsumerWorks(dir.at("consumer"));
}

}  // namespace
