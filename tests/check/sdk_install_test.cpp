// The SDK's library as installed: a C program built against the staged installation with its
// CMake package and with pkg-config, and run; the archive's exported symbols; and a table of
// products that link it beside their own names and libraries, into a shared library, and under a
// preloaded verification.
#include <gtest/gtest.h>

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
// are the words that start the program (an environment), `env` is given to it.
void expectConsumerWorks(const std::string& program, const std::string& suffix = "",
                         const std::vector<std::string>& before = {}) {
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
    for (const std::string& word : onTarget({program, kVectors + row.license, row.at})) {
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
                               "PKG_CONFIG_PATH=\"$1\" pkg-config --static --cflags --libs "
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

}  // namespace
