// SPDX-License-Identifier: Apache-2.0
// The SDK's library as installed: C and C++ programs built against the staged installation with
// its CMake package and with pkg-config, and run; the archive's exported symbols; a table of
// products that link it beside their own names and libraries, into a shared library, and under a
// preloaded verification; and the Debian packages of two architectures installed side by side,
// each built against.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/param_name.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace {

const std::string kConsumer = std::string(SOURCE_DIR) + "/tests/check/consumer";
const std::string kVectors = std::string(SOURCE_DIR) + "/tests/license/vectors/";

// What the consumer prints for four licenses: one refused before the machine, one expired (its
// payload read, so the licensee shown, "pro" not granted), one whose key is not trusted, and one
// signed by another key that carries the trusted key's id; each line ends in `suffix`. `before`
// are the words that start the program (an environment). `onTargetArch`: the program is built
// for the build's target (run through a cross build's emulator), else for this machine.
void expectConsumerWorks(const std::string& program, const std::string& suffix = "",
                         const std::vector<std::string>& before = {}, bool onTargetArch = true) {
  const struct {
    std::string license;
    const char* at;
    std::string out;
  } cases[] = {{"flipped_signature_byte.lic", "1800000000", "bad-signature||0"},
               {"valid.lic", "1900000000", "expired|Example GmbH|0"},
               {"unknown_key.lic", "1800000000", "unknown-key||0"},
               {"trusted_key_id_other_key.lic", "1800000000", "bad-signature||0"}};
  for (const auto& row : cases) {
    std::vector<std::string> argv = before;
    const std::vector<std::string> words = {program, kVectors + row.license, row.at};
    for (const std::string& word : onTargetArch ? onTarget(words) : words) {
      argv.push_back(word);
    }
    ProcessRun run = runProcess(argv);
    EXPECT_EQ(run.out, row.out + suffix + "\n") << row.license;
    EXPECT_EQ(run.status, 1) << row.license;
  }
}

// The flags pkg-config gives for the staged installation.
std::string pkgConfigFlags() {
  ProcessRun run = runProcess({"sh", "-c",
                               "PKG_CONFIG_PATH=\"$1\" pkg-config --cflags --libs "
                               "activation-check",
                               "sh", std::string(STAGE_DIR) + "/" LIBDIR "/pkgconfig"},
                              Stderr::kMerge);
  EXPECT_EQ(run.status, 0) << run.out;
  return run.out.substr(0, run.out.find('\n'));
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

// The installed archive exports the functions the header declares and nothing else: every other
// symbol, bundled libsodium's included, is local, and nothing of libsodium is left for the
// product's link to resolve.
TEST(SdkInstall, ArchiveExportsOnlyTheApi) {
  const std::string archive = std::string(STAGE_DIR) + "/" LIBDIR "/libactivation-check.a";
  ProcessRun defined = runProcess({TARGET_NM, "-g", "--defined-only", archive}, Stderr::kMerge);
  ASSERT_EQ(defined.status, 0) << defined.out;
  std::set<std::string> exported;
  std::istringstream lines(defined.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string address, type, name;
    if (words >> address >> type >> name) exported.insert(type + " " + name);
  }
  std::set<std::string> declared;
  std::istringstream header(readFile(std::string(STAGE_DIR) + "/include/activation/check.h"));
  for (std::string line; std::getline(header, line);) {
    if (line.rfind("ACTIVATION_CHECK_API ", 0) != 0) continue;
    const std::size_t name = line.find("activation_check_");
    declared.insert("T " + line.substr(name, line.find('(') - name));
  }
  EXPECT_EQ(declared.size(), 9u);
  EXPECT_EQ(exported, declared) << defined.out;

  ProcessRun undefined = runProcess({TARGET_NM, "-u", archive}, Stderr::kMerge);
  ASSERT_EQ(undefined.status, 0) << undefined.out;
  for (const char* libsodium : {" crypto_", " sodium_", " randombytes"}) {
    EXPECT_EQ(undefined.out.find(libsodium), std::string::npos) << undefined.out;
  }
}

// A product that links the installed archive: how it is built (a shell script given the C
// compiler, the C++ compiler, the flags of pkg-config, the consumer's sources and a directory
// for what it builds), the program to run, what each line of its output ends in, and whether a
// verification that accepts everything is preloaded.
struct ProductCase {
  const char* title;
  std::string build;
  std::string program;
  std::string suffix;
  bool preload;
};
void PrintTo(const ProductCase& value, std::ostream* os) { *os << value.title; }

class SdkProduct : public testing::TestWithParam<ProductCase> {};

TEST_P(SdkProduct, LinksAndChecksWithItsOwnVerification) {
  if (!programInPath("pkg-config")) GTEST_SKIP() << "no `pkg-config` in PATH";
  const ProductCase& param = GetParam();
  TempDir dir;
  const std::string script =
      "set -e; CC=\"$1\"; CXX=\"$2\"; FLAGS=\"$3\"; SRC=\"$4\"; OUT=\"$5\"; " + param.build;
  const std::string flags = std::string(CONSUMER_FLAGS) + " " + pkgConfigFlags();
  ProcessRun built =
      runProcess({"sh", "-c", script, "sh", std::string(C_COMPILER) + " " CONSUMER_FLAGS,
                  std::string(CXX_COMPILER) + " " CONSUMER_FLAGS, flags, kConsumer, dir.path()},
                 Stderr::kMerge);
  ASSERT_EQ(built.status, 0) << built.out;
  std::vector<std::string> before;
  if (param.preload) {
    // The sanitizers' runtime must come first in a sanitizer build; here it need not.
    before = {"env", "LD_PRELOAD=" + dir.at("preload_verify.so"),
              "ASAN_OPTIONS=verify_asan_link_order=0"};
  }
  expectConsumerWorks(dir.at(param.program), param.suffix, before);
}

const char kPreload[] =
    "$CC -shared -fPIC -o \"$OUT/preload_verify.so\" \"$SRC/preload_verify.c\"; ";
const char kWithSodium[] =
    "$CC -DPRODUCT_USES_SODIUM -o \"$OUT/product\" \"$SRC/consumer.c\" \"$SRC/product_sodium.c\" ";

INSTANTIATE_TEST_SUITE_P(
    Products, SdkProduct,
    testing::Values(
        // Names of functions inside bundled libsodium, the verification itself among them,
        // defined by a C product: it links, and the check keeps its own.
        ProductCase{"CProductWithLibsodiumsNames",
                    "$CC -o \"$OUT/product\" \"$SRC/consumer.c\" \"$SRC/product_names.c\" $FLAGS",
                    "product", "", false},
        // A C++ product with its own JsonValue (inline destructor), hexOf, time and address
        // helpers: it links, and the check calls none of them.
        ProductCase{"CxxProductWithTheChecksNames",
                    "$CC -c -o \"$OUT/consumer.o\" \"$SRC/consumer.c\" $FLAGS; "
                    "$CXX -std=c++17 -o \"$OUT/product\" \"$OUT/consumer.o\" "
                    "\"$SRC/product_names.cpp\" $FLAGS",
                    "product", "", false},
        // The product's own libsodium, static or shared, before or after the archive.
        ProductCase{"StaticLibsodiumBefore", std::string(kWithSodium) + "-l:libsodium.a $FLAGS",
                    "product", "|0", false},
        ProductCase{"StaticLibsodiumAfter", std::string(kWithSodium) + "$FLAGS -l:libsodium.a",
                    "product", "|0", false},
        ProductCase{"SharedLibsodiumBefore", std::string(kWithSodium) + "-lsodium $FLAGS",
                    "product", "|0", false},
        ProductCase{"SharedLibsodiumAfter", std::string(kWithSodium) + "$FLAGS -lsodium", "product",
                    "|0", false},
        // A preloaded verification that accepts everything replaces the product's own
        // libsodium call (its "1") and not the check's.
        ProductCase{"PreloadedVerificationReplacesNothingInside",
                    std::string(kPreload) + kWithSodium + "$FLAGS -lsodium", "product", "|1", true},
        // A plugin: the check in a shared library that a program links.
        ProductCase{"SharedLibrary",
                    "$CC -shared -fPIC -DCONSUMER_LIBRARY -o \"$OUT/libplugin.so\" "
                    "\"$SRC/consumer.c\" $FLAGS; "
                    "$CC -o \"$OUT/host\" \"$SRC/plugin_host.c\" -L\"$OUT\" -lplugin "
                    "-Wl,-rpath,\"$OUT\"",
                    "host", "", false},
        // The plugin's own calls to the check bind within it: a preloaded
        // activation_check_file_sized does not replace them.
        ProductCase{"SharedLibraryUnderAPreloadedCheck",
                    std::string(kPreload) +
                        "$CC -shared -fPIC -DCONSUMER_LIBRARY -o \"$OUT/libplugin.so\" "
                        "\"$SRC/consumer.c\" $FLAGS; "
                        "$CC -o \"$OUT/host\" \"$SRC/plugin_host.c\" -L\"$OUT\" -lplugin "
                        "-Wl,-rpath,\"$OUT\"",
                    "host", "", true}),
    TitleAsName());

// activation_check(3) is installed with the library, renders without a warning and names every
// function of the header.
TEST(SdkInstall, ManualPageRendersCleanlyAndNamesEveryFunction) {
  for (const char* program : {"gzip", "groff"}) {
    if (!programInPath(program)) GTEST_SKIP() << "no `" << program << "` in PATH";
  }
  const std::string page = std::string(STAGE_DIR) + "/share/man/man3/activation_check.3.gz";
  ProcessRun run =
      runProcess({"sh", "-c", "gzip -dc \"$1\" | groff -man -Tutf8 -ww -z 2>&1 && gzip -dc \"$1\"",
                  "sh", page},
                 Stderr::kMerge);
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out.find("warning"), std::string::npos) << run.out;
  std::istringstream header(readFile(std::string(STAGE_DIR) + "/include/activation/check.h"));
  int named = 0;
  for (std::string line; std::getline(header, line);) {
    if (line.rfind("ACTIVATION_CHECK_API ", 0) != 0) continue;
    const std::size_t name = line.find("activation_check_");
    const std::string function = line.substr(name, line.find('(') - name);
    EXPECT_NE(run.out.find(function), std::string::npos) << function;
    ++named;
  }
  EXPECT_EQ(named, 9);
  for (const char* word : {"user_namespace", "ACTIVATION_CHECK_VERSION", "NUL\\-terminated",
                           "LD_PRELOAD", "unshare"}) {
    EXPECT_NE(run.out.find(word), std::string::npos) << word;
  }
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
    expectConsumerWorks(cProgram, "", {}, arch.emulated);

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
    expectConsumerWorks(build + "/consumer_cxx", "", {}, arch.emulated);
    expectConsumerWorks(build + "/consumer", "", {}, arch.emulated);
  }
}

}  // namespace
