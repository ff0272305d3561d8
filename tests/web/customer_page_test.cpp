// SPDX-License-Identifier: Apache-2.0
// The customers' page in English and Chinese, and the vendor's settings of it: the two tables of
// phrases and the choice of language on their own, then the installed activation-desk serving the
// page with and without a settings file, and refusing at start a file it cannot take.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/temp_dir.h"
#include "web/customer_page.h"
#include "web/customer_words.h"
#include "web/desk_server.h"
#include "web/http_client.h"

namespace {

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8) + std::string(64, 'x');

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// --- the parts ---------------------------------------------------------------------------------

// Every phrase has its translation, with the same values put in: a phrase missing from a table
// would show its key, and a {placeholder} missing from one would drop what it names.
TEST(CustomerWords, BothTablesHaveTheSameKeysAndPlaceholders) {
  std::map<std::string, std::string> english, chinese;
  for (const auto& [key, text] : phraseTable(Language::kEnglish)) {
    EXPECT_TRUE(english.emplace(key, text).second) << "English has " << key << " twice";
    EXPECT_FALSE(text.empty()) << key;
  }
  for (const auto& [key, text] : phraseTable(Language::kChinese)) {
    EXPECT_TRUE(chinese.emplace(key, text).second) << "Chinese has " << key << " twice";
    EXPECT_FALSE(text.empty()) << key;
  }
  for (const auto& [key, text] : english) {
    const auto other = chinese.find(key);
    if (other == chinese.end()) {
      ADD_FAILURE() << "Chinese lacks " << key;
      continue;
    }
    std::vector<std::string> mine = placeholders(text), theirs = placeholders(other->second);
    std::sort(mine.begin(), mine.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(mine, theirs) << key;
  }
  for (const auto& [key, text] : chinese) EXPECT_TRUE(english.count(key)) << "English lacks " << key;
}

TEST(CustomerWords, AcceptLanguageChoosesByQuality) {
  const Language en = Language::kEnglish, zh = Language::kChinese;
  const struct {
    const char* header;
    Language chosen;
  } rows[] = {
      {"", en},
      {"zh", zh},
      {"zh-CN", zh},
      {"zh-Hans-CN", zh},
      {"zh-TW", zh},
      {"ZH-cn", zh},
      {"zh-CN,zh;q=0.9,en;q=0.8", zh},
      {"en-US,en;q=0.9,zh;q=0.8", en},
      {"fr-FR, fr;q=0.9", en},
      {"fr, zh;q=0.5", zh},           // neither first, but Chinese is acceptable and English not
      {"zh;q=0", en},                 // not acceptable
      {"en;q=0, zh;q=0.1", zh},
      {"zh;q=0.8, en-GB;q=0.81", en},
      {"en;q=0.5, zh;q=0.5", en},     // a tie: the one named first
      {"zh;q=0.5, en;q=0.5", zh},
      {"*", en},
      {"*;q=0.5, en;q=0", zh},        // "*" gives Chinese 0.5
      {"zh ; q=0.7 , en;q=0.6", zh},  // white space around the parameter
      {"zh;q=1.5, en;q=0.1", en},     // no quality above 1: that range is unreadable
      {"zh;q=abc, en;q=0.1", en},
      {"zh;q=0.0009, en;q=0.1", en},  // at most three decimals
      {"zh;q=1.000", zh},
      {"en-zh, chinese", en},
      {"<script>, zh", zh},
  };
  for (const auto& row : rows) EXPECT_EQ(preferredLanguage(row.header), row.chosen) << row.header;
}

TEST(CustomerWords, TextsKeepTheirParagraphsAndCommandsAndNoMarkup) {
  EXPECT_EQ(textHtml("Run, as root:\n  activation-request activation.dat\n\nThen <b>upload</b> it.\nHere."),
            "<p>Run, as root:</p><pre><code>activation-request activation.dat</code></pre>"
            "<p>Then &lt;b&gt;upload&lt;/b&gt; it.<br>Here.</p>");
  EXPECT_EQ(supportLink("help@example.com"),
            "<a href=\"mailto:help@example.com\" rel=\"noopener noreferrer\">help@example.com</a>");
  EXPECT_EQ(imageType(kPng), "image/png");
  EXPECT_EQ(imageType("\xFF\xD8\xFF\xE0rest"), "image/jpeg");
  EXPECT_EQ(imageType("\xEF\xBB\xBF <?xml version=\"1.0\"?><svg/>"), "image/svg+xml");
  EXPECT_EQ(imageType("GIF89a"), "");
  EXPECT_EQ(imageType("<html><svg></svg></html>"), "");
}

// --- the settings file, read at start -----------------------------------------------------------

// A file with everything: comments, CR LF, a relative logo, Chinese beside English, and steps of
// several paragraphs with a command.
TEST(CustomerPageFile, EveryKeyIsRead) {
  TempDir dir;
  writeFile(dir.at("logo.png"), kPng);
  writeFile(dir.at("page.conf"),
            "# the customers' page\r\nvendor = Example Ltd.\r\nvendor.zh = 示例有限公司\nlogo = logo.png\n"
            "support = https://example.com/support?product=1\n\ninstall-steps = Copy it:\n"
            "   install -m 644 license.lic /etc/example/\n .\n Then restart.\ninstall-steps.zh =\n 复制：\n");
  CustomerPage page;
  std::string error;
  ASSERT_TRUE(readCustomerPage(dir.at("page.conf"), page, error)) << error;
  EXPECT_TRUE(page.configured);
  EXPECT_EQ(page.vendor.english, "Example Ltd.");
  EXPECT_EQ(page.vendor.in(Language::kChinese), "示例有限公司");
  EXPECT_EQ(page.logo, kPng);
  EXPECT_EQ(page.logoType, "image/png");
  EXPECT_EQ(page.support, "https://example.com/support?product=1");
  EXPECT_EQ(page.installSteps.english, "Copy it:\n  install -m 644 license.lic /etc/example/\n\nThen restart.");
  EXPECT_EQ(page.installSteps.chinese, "复制：");
  EXPECT_TRUE(page.checkSteps.empty());
  EXPECT_EQ(page.checkSteps.in(Language::kChinese), "");
}

// The example the package ships is a file serve takes, in both languages.
TEST(CustomerPageFile, TheShippedExampleIsTaken) {
  CustomerPage page;
  std::string error;
  ASSERT_TRUE(readCustomerPage(ACTIVATION_SOURCE_DIR "/tools/activation-desk/customer-page.conf", page, error))
      << error;
  EXPECT_EQ(page.vendor.english, "Example Ltd.");
  EXPECT_EQ(page.support, "support@example.com");
  for (const PageText* steps : {&page.requestSteps, &page.installSteps, &page.checkSteps}) {
    EXPECT_FALSE(steps->english.empty());
    EXPECT_FALSE(steps->chinese.empty());
  }
}

// What serve refuses, before it opens the ledger or loads a key: exit status 2 and a line naming
// the file and the line at fault.
TEST(CustomerPageFile, ServeRefusesAFileItCannotTakeNamingItsLine) {
  DeskFixture fixture;
  ASSERT_EQ(fixture.desk({"init"}).status, 0);
  writeFile(fixture.dir().at("notes.txt"), "not an image\n");
  writeFile(fixture.dir().at("big.png"), kPng + std::string(kMaxLogo, '\0'));
  writeFile(fixture.dir().at("small.png"), kPng);
  mkdir(fixture.dir().at("folder").c_str(), 0700);
  const struct {
    const char* name;
    std::string text;
    int line;  // 0: the file as a whole
    const char* says;
  } rows[] = {
      {"unknown key", "vendor = V\nvendr = W\n", 2, "unknown key \"vendr\""},
      {"no equals sign", "vendor = V\nsupport help@example.com\n", 2, "not a \"key = value\" line"},
      {"given twice", "vendor = V\nlogo = small.png\nvendor = W\n", 3, "\"vendor\" is given twice (first on line 1)"},
      {"continues nothing", " indented first\nvendor = V\n", 1, "no key above it"},
      {"no value", "vendor =\n", 1, "vendor has no value"},
      {"vendor on two lines", "vendor = V\n more\n", 1, "vendor is one line"},
      {"vendor too long", "vendor = " + std::string(101, 'v') + "\n", 1, "longer than 100 bytes"},
      {"Chinese support", "vendor = V\nsupport.zh = help@example.com\n", 2, "unknown key \"support.zh\""},
      {"script URL", "vendor = V\nsupport = javascript:alert(1)\n", 2, "neither an e-mail address nor an http"},
      {"URL without host", "vendor = V\nsupport = https:///x\n", 2, "neither an e-mail address"},
      {"URL with a quote", "vendor = V\nsupport = https://e.com/\"onmouseover=x\n", 2, "neither an e-mail address"},
      {"address of no domain", "vendor = V\nsupport = help@localhost\n", 2, "neither an e-mail address"},
      {"address with a query", "vendor = V\nsupport = help@example.com?subject=x\n", 2, "neither an e-mail address"},
      {"no logo file", "vendor = V\nlogo = missing.png\n", 2, "missing.png: cannot be read"},
      {"logo of no known type", "vendor = V\nlogo = notes.txt\n", 2, "not a PNG, JPEG or SVG image"},
      {"logo too large", "vendor = V\n\nlogo = big.png\n", 3, "is larger than 262144 bytes"},
      {"logo a folder", "vendor = V\nlogo = folder\n", 2, "not a regular file"},
      {"not UTF-8", "vendor = V\xC3\n", 1, "not UTF-8 text"},
      {"control character", "vendor = V\nsupport = a\x1b[2J@example.com\n", 2, "a control character"},
      {"no vendor", "# nothing\nsupport = help@example.com\n", 0, "no \"vendor = NAME\""},
  };
  for (const auto& row : rows) {
    const std::string file = fixture.dir().at("page.conf");
    writeFile(file, row.text);
    const ProcessRun run = fixture.desk({"serve", "--listen", "127.0.0.1:0", "--request-key",
                                         fixture.dir().at("request_key.pem"), "--signing-key",
                                         fixture.dir().at("signing_key.pem"), "--customer-page", file});
    EXPECT_EQ(run.status, 2) << row.name << "\n" << run.err;
    const std::string where = file + (row.line ? ":" + std::to_string(row.line) + ": " : ": ");
    EXPECT_TRUE(has(run.err, "--customer-page " + where)) << row.name << "\n" << run.err;
    EXPECT_TRUE(has(run.err, row.says)) << row.name << "\n" << run.err;
  }
}

// --- the page served ----------------------------------------------------------------------------

class CustomerPageServed : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(fixture_.desk({"init"}).status, 0);
    writeFile(fixture_.dir().at("logo.png"), kPng);
    writeFile(fixture_.dir().at("page.conf"),
              "vendor = <script>alert(1)</script> Tools & Co\nvendor.zh = 工具<公司>\n"
              "logo = logo.png\nsupport = help@example.com\n"
              "request-steps = As root, on the machine:\n   activation-request activation.dat\n"
              "request-steps.zh = 请以 root 身份在该机器上运行：\n   activation-request activation.dat\n"
              "install-steps = Install it <b>here</b>:\n   install -D license.lic /etc/tools/license.lic\n");
    server_ = std::make_unique<DeskServer>(fixture_, std::vector<std::string>{"--customer-page",
                                                                               fixture_.dir().at("page.conf")});
    ASSERT_NE(server_->port(), 0) << server_->log();
    port_ = server_->port();
  }

  // An activation posted from the form `form` (and its cookie) with `code` and machine `n`'s file.
  HttpReply activate(const HttpReply& form, const std::string& cookie, const std::string& code, int n) {
    std::string type;
    const std::string body = multipartBody({{"csrf", hiddenField(form.body, "csrf")}, {"code", code}}, "request",
                                           machineRequest(n), type);
    return httpPost(port_, "/activate", type, body, cookie);
  }

  DeskFixture fixture_;
  std::unique_ptr<DeskServer> server_;
  int port_ = 0;
};

// The language by the switch, then by the cookie it leaves, then by Accept-Language; English
// without either.
TEST_F(CustomerPageServed, TheLanguageComesFromTheSwitchTheCookieOrTheBrowser) {
  const std::string chinese = "<html lang=\"zh-Hans\">", english = "<html lang=\"en\">";
  const struct {
    const char* name;
    std::string path, cookie;
    std::vector<std::string> headers;
    std::string lang, says;
  } rows[] = {
      {"no preference", "/activate", "", {}, english, "Activate your product"},
      {"browser in Chinese", "/activate", "", {"Accept-Language: zh-CN,zh;q=0.9,en;q=0.8"}, chinese, "激活您的产品"},
      {"browser prefers English", "/activate", "", {"Accept-Language: en-GB, zh;q=0.5"}, english, "Entitlement code"},
      {"switch to Chinese", "/activate?lang=zh", "", {"Accept-Language: en"}, chinese, "授权码"},
      {"switch to English", "/activate?lang=en", "desk_lang=zh", {"Accept-Language: zh"}, english, "Activate"},
      {"cookie over browser", "/activate", "desk_lang=zh", {"Accept-Language: en"}, chinese, "激活信息文件"},
      {"unknown switch", "/activate?lang=fr", "desk_lang=xx", {"Accept-Language: zh-Hans"}, chinese, "激活"},
  };
  for (const auto& row : rows) {
    const HttpReply page = httpGet(port_, row.path, row.cookie, row.headers);
    ASSERT_EQ(page.status, 200) << row.name;
    EXPECT_TRUE(has(page.body, row.lang)) << row.name;
    EXPECT_TRUE(has(page.body, row.says)) << row.name;
    // Either way, the switch offers both, each named in its own language.
    EXPECT_TRUE(has(page.body, "href=\"/activate?lang=zh\" lang=\"zh-Hans\"")) << row.name;
    EXPECT_TRUE(has(page.body, "href=\"/activate?lang=en\" lang=\"en\"")) << row.name;
  }
  // The switch is kept for the browser's next pages.
  const HttpReply switched = httpGet(port_, "/activate?lang=zh");
  std::string kept;
  for (const std::string& cookie : switched.cookies) {
    if (cookie.rfind("desk_lang=", 0) == 0) kept = cookie.substr(0, cookie.find(';'));
  }
  EXPECT_EQ(kept, "desk_lang=zh");
}

// The vendor's own name, escaped wherever it stands; the steps in the page's language, or in
// English when the vendor wrote none in Chinese; refusals naming the vendor and its address.
TEST_F(CustomerPageServed, TheVendorIsNamedAsTextAndRefusalsSayWhomToContact) {
  const HttpReply english = httpGet(port_, "/activate");
  EXPECT_FALSE(has(english.body, "<script")) << english.body;
  EXPECT_TRUE(has(english.body, "&lt;script&gt;alert(1)&lt;/script&gt; Tools &amp; Co")) << english.body;
  EXPECT_TRUE(has(english.body, "<img src=\"/activate/logo\" alt=\"\">"));
  EXPECT_TRUE(has(english.body, "<pre><code>activation-request activation.dat</code></pre>")) << english.body;
  EXPECT_TRUE(has(english.body, "<a href=\"mailto:help@example.com\""));

  const HttpReply form = httpGet(port_, "/activate?lang=zh");
  std::string cookie;
  for (const std::string& set : form.cookies) cookie += (cookie.empty() ? "" : "; ") + set.substr(0, set.find(';'));
  ASSERT_TRUE(has(cookie, "desk_lang=zh") && has(cookie, "desk_visitor=")) << cookie;
  EXPECT_TRUE(has(form.body, "工具&lt;公司&gt;")) << form.body;
  EXPECT_TRUE(has(form.body, "请以 root 身份在该机器上运行"));
  EXPECT_FALSE(has(form.body, "As root, on the machine"));

  const std::string code = fixture_.addEntitlement(1);
  fixture_.desk({"entitlement", "suspend", code});
  const HttpReply suspended = activate(form, cookie, code, 3);
  EXPECT_EQ(suspended.status, 409);
  EXPECT_TRUE(has(suspended.body, "此授权已被暂停。请联系<strong>工具&lt;公司&gt;</strong>（<a href=\"mailto:help@example.com\""))
      << suspended.body;
  EXPECT_FALSE(has(suspended.body, "联系供应商"));

  // Granted, in Chinese: the install steps the vendor wrote in English only, in English.
  fixture_.desk({"entitlement", "resume", code});
  const HttpReply granted = activate(form, cookie, code, 3);
  ASSERT_EQ(granted.status, 200) << granted.body;
  EXPECT_TRUE(has(granted.body, "下载许可证"));
  EXPECT_TRUE(has(granted.body, "<h2>安装许可证</h2><p>Install it &lt;b&gt;here&lt;/b&gt;:</p>")) << granted.body;

  // Another browser's download is refused in that browser's language.
  const std::size_t link = granted.body.find("/activate/license/");
  const std::string path = granted.body.substr(link, granted.body.find('"', link) - link);
  const HttpReply elsewhere = httpGet(port_, path, "", {"Accept-Language: zh"});
  EXPECT_EQ(elsewhere.status, 404);
  EXPECT_TRUE(has(elsewhere.body, "无法在此浏览器中下载此许可证")) << elsewhere.body;
}

TEST_F(CustomerPageServed, TheLogoIsServedFromMemoryAsItsType) {
  writeFile(fixture_.dir().at("logo.png"), "changed on disk since the start");
  const HttpReply logo = httpGet(port_, "/activate/logo");
  ASSERT_EQ(logo.status, 200);
  EXPECT_EQ(logo.header("content-type"), "image/png");
  EXPECT_EQ(logo.body, kPng);
  EXPECT_EQ(logo.header("content-security-policy"), "default-src 'none'; frame-ancestors 'none'; sandbox");
  EXPECT_EQ(logo.header("x-content-type-options"), "nosniff");
}

// Without a settings file the page names no vendor, shows no logo and says "contact the vendor".
TEST(CustomerPageGeneric, WithoutAFileThePageNamesNoVendor) {
  DeskFixture fixture;
  ASSERT_EQ(fixture.desk({"init"}).status, 0);
  DeskServer server(fixture);
  ASSERT_NE(server.port(), 0) << server.log();
  EXPECT_EQ(httpGet(server.port(), "/activate/logo").status, 404);
  const HttpReply form = httpGet(server.port(), "/activate");
  EXPECT_TRUE(has(form.body, "<span class=\"brand\">Activation desk</span>")) << form.body;
  EXPECT_FALSE(has(form.body, "<footer>"));
  std::string type;
  const std::string body = multipartBody({{"csrf", hiddenField(form.body, "csrf")}, {"code", "12345"}}, "request",
                                         machineRequest(1), type);
  const HttpReply refused = httpPost(server.port(), "/activate", type, body, sessionCookie(form));
  EXPECT_EQ(refused.status, 404);
  EXPECT_TRUE(has(refused.body, "This entitlement code is not known. Check it against your order, or contact the vendor."))
      << refused.body;
}

}  // namespace
