// The SDK's library as installed: C and C++ programs built against the staged installation with
// its CMake package and with pkg-config, and run; the Debian packages of two architectures
// installed side by side, each built against.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/temp_dir.h"

namespace {

const std::string kConsumer = std::string(SOURCE_DIR) + "/tests/check/consumer";
const std::string kVectors = std::string(SOURCE_DIR) + "/tests/license/vectors/";

// What the consumer prints for three licenses: one refused before the machine, one expired (its
// payload read, so the licensee shown, "pro" not granted), one whose key is not trusted.
// `onTargetArch`: the program is built for the build's target (run through a cross build's
// emulator), else for this machine.
void expectConsumerWorks(const std::string& program, bool onTargetArch = true) {
  const struct {
    std::string license;
    const char* at;
    std::string out;
  } cases[] = {{"flipped_signature_byte.lic", "1800000000", "bad-signature||0\n"},
               {"valid.lic", "1900000000", "expired|Example GmbH|0\n"},
               {"unknown_key.lic", "1800000000", "unknown-key||0\n"}};
  for (const auto& row : cases) {
    std::vector<std::string> argv = {program, kVectors + row.license, row.at};
    ProcessRun run = runProcess(onTargetArch ? onTarget(argv) : argv);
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
    configure.push_back("-DCMAKE_CXX_FLAGS=" CONSUMER_FLAGS);
    configure.push_back("-DCMAKE_EXE_LINKER_FLAGS=" CONSUMER_FLAGS);
  }
  ProcessRun configured = runProcess(configure, Stderr::kMerge);
  ASSERT_EQ(configured.status, 0) << configured.out;
  ProcessRun built = runProcess({"cmake", "--build", build.path()}, Stderr::kMerge);
  ASSERT_EQ(built.status, 0) << built.out;
  expectConsumerWorks(build.at("consumer"));
  expectConsumerWorks(build.at("consumer_cxx"));
}

// Without --static too: meson and PKG_CHECK_MODULES do not pass it, and the library is static.
TEST(SdkInstall, PkgConfigLinksACProgram) {
  if (!programInPath("pkg-config")) GTEST_SKIP() << "no `pkg-config` in PATH";
  TempDir dir;
  const std::string script =
      "set -e; flags=$(PKG_CONFIG_PATH=\"$1\" pkg-config --cflags --libs "
      "activation-check); \"$2\" $5 -o \"$3\" \"$4\" $flags";
  ProcessRun built =
      runProcess({"sh", "-c", script, "sh", std::string(STAGE_DIR) + "/" LIBDIR "/pkgconfig",
                  C_COMPILER, dir.at("consumer"), kConsumer + "/consumer.c", CONSUMER_FLAGS},
                 Stderr::kMerge);
  ASSERT_EQ(built.status, 0) << built.out;
  expectConsumerWorks(dir.at("consumer"));
}

// One architecture's side of the tree both packages are installed in.
struct Architecture {
  std::string deb;  // Debian's name
  std::string triplet;
  std::string cCompiler;
  std::string toolchain;  // CMake's toolchain file, "" for this machine's
  bool emulated;          // the cross build's: run through its emulator
};

// The multiarch triplet of a Debian architecture built here.
std::string tripletOf(const std::string& deb) {
  return deb == "arm64" ? "aarch64-linux-gnu" : deb == "amd64" ? "x86_64-linux-gnu" : "";
}

// The -dev packages for this machine's architecture and the cross build's install into one
// dpkg root side by side (Multi-Arch: same; the files they share are the same bytes), and a C
// program (pkg-config, without --static) and a C++ and a C program (CMake package) build against
// each and run, the cross-built ones under the emulator. The cross build's test, given this
// machine's package by the arm64 variant of scripts/test.sh.
TEST(SdkPackages, TwoArchitecturesInstallSideBySideAndEachLinks) {
  if (std::string(HOST_SDK_PACKAGE).empty() || std::string(TOOLCHAIN_FILE).empty()) {
    GTEST_SKIP() << "a cross build's test, given this machine's package "
                    "(ACTIVATION_HOST_SDK_PACKAGE, as the arm64 variant of scripts/test.sh does)";
  }
  for (const char* program : {"cpack", "dpkg", "pkg-config", "cmake", "cc"}) {
    if (!programInPath(program)) GTEST_SKIP() << "no `" << program << "` in PATH";
  }
  ASSERT_TRUE(std::filesystem::exists(HOST_SDK_PACKAGE)) << HOST_SDK_PACKAGE;
  std::string hostArch = runProcess({"dpkg", "--print-architecture"}).out;
  hostArch = hostArch.substr(0, hostArch.find('\n'));
  ASSERT_NE(hostArch, DEB_ARCH);
  ASSERT_NE(tripletOf(hostArch), "") << hostArch;

  TempDir dir;
  ProcessRun packed = runProcess({"cpack", "--config", std::string(BUILD_DIR) + "/CPackConfig.cmake",
                                  "-G", "DEB", "-B", dir.at("packages")},
                                 Stderr::kMerge);
  ASSERT_EQ(packed.status, 0) << packed.out;
  std::string ownPackage;
  for (const auto& entry : std::filesystem::directory_iterator(dir.at("packages"))) {
    const std::string name = entry.path().filename();
    if (name.rfind("libactivation-check-dev_", 0) == 0 &&
        name.size() > 4 && name.substr(name.size() - 4) == ".deb") {
      ownPackage = entry.path();
    }
  }
  ASSERT_NE(ownPackage, "") << packed.out;

  // An empty dpkg database with both architectures; what the packages depend on (the C++
  // runtime's -dev packages) is on this machine, not in the root.
  const std::string root = dir.at("root");
  std::filesystem::create_directories(root + "/var/lib/dpkg/info");
  std::filesystem::create_directories(root + "/var/lib/dpkg/updates");
  dir.write("root/var/lib/dpkg/status", "");
  const std::vector<std::string> dpkg = {"dpkg", "--root=" + root, "--log=/dev/null",
                                         "--force-not-root"};
  auto withDpkg = [&](std::vector<std::string> words) {
    std::vector<std::string> argv = dpkg;
    argv.insert(argv.end(), words.begin(), words.end());
    return runProcess(argv, Stderr::kMerge);
  };
  ProcessRun added = withDpkg({"--add-architecture", DEB_ARCH});
  ASSERT_EQ(added.status, 0) << added.out;
  ProcessRun installed =
      withDpkg({"--force-depends", "--install", HOST_SDK_PACKAGE, ownPackage});
  ASSERT_EQ(installed.status, 0) << installed.out;
  ProcessRun listed = withDpkg({"--list", "libactivation-check-dev"});
  EXPECT_NE(listed.out.find("libactivation-check-dev:" + hostArch), std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("libactivation-check-dev:" DEB_ARCH), std::string::npos)
      << listed.out;

  const std::vector<Architecture> architectures = {
      {hostArch, tripletOf(hostArch), "cc", "", false},
      {DEB_ARCH, tripletOf(DEB_ARCH), C_COMPILER, TOOLCHAIN_FILE, true}};
  for (const Architecture& arch : architectures) {
    SCOPED_TRACE(arch.deb);
    const std::string libdir = root + "/usr/lib/" + arch.triplet;
    for (const char* file : {"/libactivation-check.a", "/pkgconfig/activation-check.pc",
                             "/cmake/activation-check/activation-check-config.cmake"}) {
      EXPECT_TRUE(std::filesystem::exists(libdir + file)) << libdir + file;
    }
    const std::string cProgram = dir.at("pc-" + arch.deb);
    ProcessRun built = runProcess(
        {"sh", "-c",
         "set -e; flags=$(PKG_CONFIG_LIBDIR=\"$1\" PKG_CONFIG_PATH= pkg-config --cflags --libs "
         "activation-check); \"$2\" -o \"$3\" \"$4\" $flags",
         "sh", libdir + "/pkgconfig", arch.cCompiler, cProgram, kConsumer + "/consumer.c"},
        Stderr::kMerge);
    ASSERT_EQ(built.status, 0) << built.out;
    expectConsumerWorks(cProgram, arch.emulated);

    const std::string build = dir.at("cmake-" + arch.deb);
    std::vector<std::string> configure = {"cmake", "-S", kConsumer, "-B", build,
                                          "-DCMAKE_PREFIX_PATH=" + root + "/usr"};
    if (!arch.toolchain.empty()) configure.push_back("-DCMAKE_TOOLCHAIN_FILE=" + arch.toolchain);
    ProcessRun configured = runProcess(configure, Stderr::kMerge);
    ASSERT_EQ(configured.status, 0) << configured.out;
    ProcessRun made = runProcess({"cmake", "--build", build}, Stderr::kMerge);
    ASSERT_EQ(made.status, 0) << made.out;
    // Each found its own architecture's archive in the shared root.
    EXPECT_NE(readFile(build + "/CMakeCache.txt").find(libdir + "/cmake/activation-check"),
              std::string::npos);
    expectConsumerWorks(build + "/consumer_cxx", arch.emulated);
    expectConsumerWorks(build + "/consumer", arch.emulated);
  }
}

}  // namespace
