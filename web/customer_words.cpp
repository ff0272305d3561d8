// SPDX-License-Identifier: Apache-2.0
// The customers' page's words: the English table and the Chinese table, key for key (a test holds
// them to the same keys and the same {placeholders}). To change what the page says, or to add a
// phrase, change both tables here.
#include "web/customer_words.h"

#include <cstdlib>
#include <unordered_map>

#include "web/html.h"

namespace {

using Table = std::vector<std::pair<std::string, std::string>>;

// The phrases are kept as an ordered list rather than a map, so that phraseTable can hand them out
// in the order written here. phrase() builds its own index over this list for lookups. If a key
// appears twice, the index keeps only its first text, because emplace does not overwrite an entry
// that is already there.
const Table kEnglish = {
    {"language.name", "English"},
    {"language.switch", "Language"},
    {"brand", "Activation desk"},
    {"activate.title", "Activate your product"},
    {"activate.intro",
     "Activate your product on this machine: enter the entitlement code from your order and choose the {file} "
     "file the activation tool wrote. You get the license file to install."},
    {"activate.code", "Entitlement code"},
    {"activate.request", "Request file (activation.dat)"},
    {"activate.button", "Activate"},
    {"steps.request", "Before you start: the request file"},
    {"steps.install", "Install the license"},
    {"steps.check", "Check the license"},
    {"support.footer", "Questions about activating? Contact {vendor}: {support}"},
    {"contact.vendor", "contact the vendor"},
    {"contact.named", "contact {vendor}"},
    {"contact.support", "contact {vendor} ({support})"},
    {"form.unreadable", "The form could not be read. Please try again."},
    {"form.refused.title", "Form refused"},
    {"form.refused",
     "This form has expired or did not come from this desk, so nothing was done. Reload the page and try again."},
    {"seat.bad.title", "No such seat"},
    {"seat.bad", "The seat to move is not a seat number."},
    {"limit", "Too many activations just now. Please wait a minute and try again."},
    {"request.bad", "The file is not an activation request. Choose the activation.dat file the activation tool wrote."},
    {"request.unopened", "The file is not an activation request this vendor can read: {why}"},
    {"unavailable.title", "The desk is not available"},
    {"unavailable", "The desk cannot reach its records just now. Please try again later."},
    {"fault.none", "The request is genuine: it opened with this desk's key and every check passed."},
    {"fault.unreadable", "The file could not be read."},
    {"fault.base64",
     "This is not an activation request: it holds characters a request never holds. It may be another file, or "
     "it was damaged on its way (for example pasted into a mail)."},
    {"fault.length", "This is not a whole activation request: it is empty, cut short, or longer than any request."},
    {"fault.key",
     "This request was not made for this desk: it does not open with this desk's key. It comes from another "
     "product's activation tool, or it was damaged."},
    {"fault.document",
     "The request opened, but what it holds is not what the activation tool writes: it was made by something "
     "else, or altered."},
    {"fault.fingerprint", "The request's machine identity does not fit its network address: it was altered."},
    {"fault.address", "The request names a network address the activation tool never writes: it was altered."},
    {"fault.other", "The request is not usable."},
    {"refusal.unknown", "This entitlement code is not known. Check it against your order, or {contact}."},
    {"refusal.suspended", "This entitlement is suspended. Please {contact}."},
    {"refusal.ended", "This entitlement has ended. Please {contact}."},
    {"refusal.components",
     "This machine does not report what the license must be bound to (a network card or a disk). Please "
     "{contact}."},
    {"refusal.seat", "That seat is not held under this entitlement."},
    {"refusal.full", "All seats of this entitlement are taken. Please {contact} to move a seat to this machine."},
    {"refusal.full.move",
     "All seats of this entitlement are taken. If this machine replaces one of them, move its license here "
     "below; otherwise, please {contact}."},
    {"refusal.two",
     "This machine resembles more than one machine already activated under this entitlement. Please {contact}, "
     "who can tell which it is."},
    {"refusal.moves", "This entitlement has used the moves its allowance gives for now. Please {contact}."},
    {"refusal.other", "The activation was refused. Please {contact}."},
    {"move.title", "Move my license to this machine"},
    {"move.intro",
     "If this machine replaces one of those activated, move its seat here. The machine you move it from keeps "
     "its license until that license's date, then stops; moves are limited to those your entitlement allows."},
    {"move.seat", "Seat {seat}, activated {taken}: its machine's license runs {until}."},
    {"move.until", "until {date}"},
    {"move.forever", "for ever: it never expires"},
    {"move.button", "Move my license from seat {seat} to this machine"},
    {"move.more", "and {count} more seats: to move one of those, {contact}."},
    {"activated.title", "Activated"},
    {"activated.done", "Activated."},
    {"activated.ready", "Your license is ready: download it and install it where your product's documentation says."},
    {"activated.ready.steps", "Your license is ready: download it and install it as described below."},
    {"activated.moved",
     "Your license was moved to this machine. The machine it left keeps its license until {date}, then stops."},
    {"activated.moved.forever", "Your license was moved to this machine. The machine it left keeps its license."},
    {"activated.partial",
     "This machine's license is bound to {components} only: its request did not hold the others your "
     "entitlement names."},
    {"license.licensee", "Licensee"},
    {"license.expires", "Expires"},
    {"license.never", "never"},
    {"license.serial", "Serial"},
    {"license.download", "Download license"},
    {"license.notyours.title", "Not found"},
    {"license.notyours", "This license is not yours to download in this browser. Activate again to get it."},
};

// Lookups here do not fall back to English. A key missing from this table makes phrase() return
// the key itself, not the English text. Each text must therefore carry the same {names} that its
// English counterpart fills.
const Table kChinese = {
    {"language.name", "中文"},
    {"language.switch", "语言"},
    {"brand", "软件激活"},
    {"activate.title", "激活您的产品"},
    {"activate.intro",
     "在本机激活您的产品：请输入订单中的授权码，并选择激活工具生成的 {file} 文件。激活后即可下载需要安装的许可证文件。"},
    {"activate.code", "授权码"},
    {"activate.request", "激活信息文件（activation.dat）"},
    {"activate.button", "激活"},
    {"steps.request", "开始之前：生成激活信息文件"},
    {"steps.install", "安装许可证"},
    {"steps.check", "检查许可证"},
    {"support.footer", "激活遇到问题？请联系{vendor}：{support}"},
    {"contact.vendor", "联系供应商"},
    {"contact.named", "联系{vendor}"},
    {"contact.support", "联系{vendor}（{support}）"},
    {"form.unreadable", "无法读取表单，请重试。"},
    {"form.refused.title", "表单无效"},
    {"form.refused", "此表单已过期或并非来自本网站，因此未执行任何操作。请刷新页面后重试。"},
    {"seat.bad.title", "没有此席位"},
    {"seat.bad", "要转移的席位编号无效。"},
    {"limit", "激活请求过于频繁，请等待一分钟后重试。"},
    {"request.bad", "该文件不是激活信息文件。请选择激活工具生成的 activation.dat 文件。"},
    {"request.unopened", "该文件不是本供应商可以读取的激活信息文件：{why}"},
    {"unavailable.title", "服务暂不可用"},
    {"unavailable", "系统暂时无法读取记录，请稍后再试。"},
    {"fault.none", "该激活信息真实有效：已用本系统的密钥打开，并通过了全部检查。"},
    {"fault.unreadable", "无法读取该文件。"},
    {"fault.base64",
     "这不是激活信息文件：其中含有激活信息文件中不会出现的字符。它可能是其他文件，或在传送过程中已损坏（例如被粘贴到邮件正文中）。"},
    {"fault.length", "这不是完整的激活信息文件：文件为空、不完整，或超出了应有的长度。"},
    {"fault.key", "此激活信息不是为本系统生成的：无法用本系统的密钥打开。它来自其他产品的激活工具，或已损坏。"},
    {"fault.document", "激活信息可以打开，但其内容与激活工具生成的不符：它由其他程序生成，或已被篡改。"},
    {"fault.fingerprint", "激活信息中的机器标识与其网络地址不符：它已被篡改。"},
    {"fault.address", "激活信息中含有激活工具不会写入的网络地址：它已被篡改。"},
    {"fault.other", "该激活信息无法使用。"},
    {"refusal.unknown", "无法识别此授权码。请对照订单核对，或{contact}。"},
    {"refusal.suspended", "此授权已被暂停。请{contact}。"},
    {"refusal.ended", "此授权已终止。请{contact}。"},
    {"refusal.components", "本机未提供许可证必须绑定的硬件信息（网卡或磁盘）。请{contact}。"},
    {"refusal.seat", "该席位不属于此授权。"},
    {"refusal.full", "此授权的所有席位均已被占用。如需将席位转移到本机，请{contact}。"},
    {"refusal.full.move", "此授权的所有席位均已被占用。如果本机用于替换其中一台机器，请在下方将其许可证转移到本机；否则，请{contact}。"},
    {"refusal.two", "本机与此授权下多台已激活的机器都很相似。请{contact}，以确认它是哪一台。"},
    {"refusal.moves", "此授权目前允许的转移次数已经用完。请{contact}。"},
    {"refusal.other", "激活请求被拒绝。请{contact}。"},
    {"move.title", "将许可证转移到本机"},
    {"move.intro",
     "如果本机用于替换某台已激活的机器，可以将该机器的席位转移到本机。原机器的许可证在其到期日之前仍然有效，之后停止使用；转移次数以您的授权所允许的为限。"},
    {"move.seat", "席位 {seat}，激活于 {taken}：该机器的许可证{until}。"},
    {"move.until", "有效期至 {date}"},
    {"move.forever", "永久有效，不会过期"},
    {"move.button", "将席位 {seat} 的许可证转移到本机"},
    {"move.more", "另有 {count} 个席位：如需转移其中的席位，请{contact}。"},
    {"activated.title", "激活成功"},
    {"activated.done", "激活成功。"},
    {"activated.ready", "您的许可证已准备就绪：请下载，并按照产品文档的说明进行安装。"},
    {"activated.ready.steps", "您的许可证已准备就绪：请下载，并按照下面的说明进行安装。"},
    {"activated.moved", "您的许可证已转移到本机。原机器的许可证在 {date} 之前仍然有效，之后停止使用。"},
    {"activated.moved.forever", "您的许可证已转移到本机。原机器仍保留其许可证。"},
    {"activated.partial", "本机的许可证只绑定了 {components}：激活信息中没有您的授权所要求的其他硬件。"},
    {"license.licensee", "被许可方"},
    {"license.expires", "到期时间"},
    {"license.never", "永不过期"},
    {"license.serial", "序列号"},
    {"license.download", "下载许可证"},
    {"license.notyours.title", "未找到"},
    {"license.notyours", "无法在此浏览器中下载此许可证。请重新激活以获取许可证。"},
};

// Only kChinese selects the Chinese table; any other value of Language gets English.
const Table& table(Language language) { return language == Language::kChinese ? kChinese : kEnglish; }

// The result can be `key` itself, the caller's own string. It is then valid only as long as that
// argument lives. sayText and sayHtml use it at once, within the same full expression. For
// example, phrase(kEnglish, "no.such") returns "no.such".
const std::string& phrase(Language language, const std::string& key) {
  using Index = std::unordered_map<std::string, const std::string*>;
  // Each index maps a key to a pointer into its table's own string, so no text is copied. The
  // pointers stay valid because the tables are constants at namespace scope and live as long as
  // the program.
  const auto indexOf = [](const Table& t) {
    Index index;
    for (const auto& [k, text] : t) index.emplace(k, &text);
    return index;
  };
  // Both indexes are built once, on the first call, whichever language that call asks for. C++
  // makes the initialisation of a function-local static happen exactly once, even when threads
  // race to it.
  static const Index english = indexOf(kEnglish), chinese = indexOf(kChinese);
  const Index& index = language == Language::kChinese ? chinese : english;
  const auto it = index.find(key);
  return it == index.end() ? key : *it->second;
}

// `text` with each {name} replaced by values' value ("" for a name it has not).
std::string filled(const std::string& text, const std::map<std::string, std::string>& values) {
  std::string out;
  // The loop copies the text in pieces, each piece running up to the next '{' that has a '}'
  // somewhere after it.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t open = text.find('{', at);
    // When no '{' is found, close is also set to npos, so the single test below covers both a
    // missing '{' and a missing '}'.
    const std::size_t close = open == std::string::npos ? open : text.find('}', open);
    if (close == std::string::npos) {
      // The rest of the text is copied as it stands. For example, "a {b" stays "a {b".
      out.append(text, at, std::string::npos);
      break;
    }
    out.append(text, at, open - at);
    // The name is everything between the '{' and the first '}' after it. A name the map lacks adds
    // nothing: "x{y}z" with no "y" becomes "xz".
    const auto it = values.find(text.substr(open + 1, close - open - 1));
    if (it != values.end()) out += it->second;
    // The scan resumes after the '}' in `text`, and inserted values go only to `out`. A value that
    // itself holds "{name}" is therefore never expanded. For example, "Seat {seat}" with seat =
    // "3" gives "Seat 3".
    at = close + 1;
  }
  return out;
}

// One language range of Accept-Language and its quality (0 to 1000); false when unreadable.
bool readRange(std::string item, std::string& range, int& quality) {
  // Strips spaces and tabs from both ends. A string made only of blanks becomes "".
  const auto trimmed = [](const std::string& s) {
    const std::size_t first = s.find_first_not_of(" \t");
    return first == std::string::npos ? std::string() : s.substr(first, s.find_last_not_of(" \t") - first + 1);
  };
  const std::size_t semicolon = item.find(';');
  // With no ';' in the item, substr(0, npos) takes the whole item as the range.
  range = trimmed(item.substr(0, semicolon));
  // Lower-cases ASCII letters by adding 32, so "ZH-CN" becomes "zh-cn" and matches the primary
  // tags compared later.
  for (char& c : range) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  // Accepts 1 to 64 characters drawn from letters, digits, '-' and '*'. An empty item, such as the
  // one between ",,", fails here and is skipped by the caller.
  if (range.empty() || range.size() > 64 || range.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-*") != std::string::npos) {
    return false;
  }
  // A range with no parameter counts as q=1, stored as 1000.
  quality = 1000;
  if (semicolon == std::string::npos) return true;
  // qvalue: "0" or "1", or either with up to three decimals, "1" followed by zeros only.
  const std::string parameter = trimmed(item.substr(semicolon + 1));
  // The parameter is trimmed, so it ends in a non-blank character. Because it is at least 3
  // characters long ("q=0"), the text after the 'q' is never empty when it is indexed. Blanks are
  // allowed around the '='.
  if (parameter.size() < 3 || (parameter[0] != 'q' && parameter[0] != 'Q') || trimmed(parameter.substr(1))[0] != '=') {
    return false;
  }
  const std::string value = trimmed(trimmed(parameter.substr(1)).substr(1));
  // Allows at most five characters, so at most three decimals. Anything left after the value, such
  // as a further ";x=y", fails either this test or the digit test below, and the whole item is
  // dropped.
  if (value.empty() || value.size() > 5 || (value[0] != '0' && value[0] != '1')) return false;
  // "1." passes, since no digits after the dot are required; it gives 1000.
  if (value.size() > 1 && (value[1] != '.' || value.find_first_not_of("0123456789", 2) != std::string::npos)) return false;
  std::string decimals = value.size() > 2 ? value.substr(2) : "";
  // Decimals are padded on the right to three digits: "0.5" gives "500", which is 500; "0.05"
  // gives "050", which is 50.
  decimals.resize(3, '0');
  quality = (value[0] - '0') * 1000 + std::atoi(decimals.c_str());
  // "1.5" gives 1000 + 500 = 1500 and is rejected here. This enforces the rule that a leading "1"
  // may be followed only by zeros.
  return quality <= 1000;
}

}  // namespace

const char* languageCode(Language language) { return language == Language::kChinese ? "zh" : "en"; }

const char* languageTag(Language language) { return language == Language::kChinese ? "zh-Hans" : "en"; }

bool readLanguageCode(const std::string& text, Language& language) {
  // Only the exact lower-case codes are accepted. On false, `language` keeps whatever it held
  // before.
  if (text != "en" && text != "zh") return false;
  language = text == "zh" ? Language::kChinese : Language::kEnglish;
  return true;
}

Language preferredLanguage(const std::string& acceptLanguage) {
  struct Choice {
    Language language;
    const char* primary;
    // A quality of 0 (q=0) is different from -1: it means the language was named but marked
    // unacceptable.
    int quality = -1;  // of its own tags; -1: none named it
    std::size_t first = 0;
  } choices[] = {{Language::kEnglish, "en"}, {Language::kChinese, "zh"}};
  int any = -1;  // "*"
  std::size_t anyAt = 0, position = 0;
  // The loop runs while `at` is at most the size, so a trailing empty item after a final comma is
  // visited too. No more than 64 items are read, however long the header. Every item counts toward
  // `position`, unreadable ones included.
  for (std::size_t at = 0; at <= acceptLanguage.size() && position < 64; ++position) {
    const std::size_t comma = std::min(acceptLanguage.find(',', at), acceptLanguage.size());
    std::string range;
    int quality = 0;
    if (readRange(acceptLanguage.substr(at, comma - at), range, quality)) {
      // The primary tag is the text before the first '-'. For "*" it is "*" itself, which matches
      // neither choice below.
      const std::string primary = range.substr(0, range.find('-'));
      if (range == "*") {
        // The position of "*" is taken from its first occurrence; its quality is the highest it is
        // given.
        if (any < 0) anyAt = position;
        any = std::max(any, quality);
      }
      for (Choice& c : choices) {
        if (primary != c.primary) continue;
        // The position is recorded only for the first range naming this language. A later range
        // can raise the quality but not move the position.
        if (c.quality < 0) c.first = position;
        c.quality = std::max(c.quality, quality);
      }
    }
    at = comma + 1;
  }
  // "*" stands in only for a language that no range named. For "fr, *;q=0.5", both languages get
  // 500 at the same position. That is a tie with neither first, so the result is English.
  for (Choice& c : choices) {
    if (c.quality < 0 && any >= 0) {
      c.quality = any;
      c.first = anyAt;
    }
  }
  const Choice& english = choices[0];
  const Choice& chinese = choices[1];
  // Chinese needs a positive quality. It then wins with a higher quality, or an equal one named
  // earlier. "zh-CN,zh;q=0.9,en;q=0.8" gives 1000 against 800, so Chinese. "en;q=0.5,zh;q=0.5"
  // ties with English named first, so English.
  if (chinese.quality > 0 &&
      (chinese.quality > english.quality || (chinese.quality == english.quality && chinese.first < english.first))) {
    return Language::kChinese;
  }
  return Language::kEnglish;
}

const std::vector<std::pair<std::string, std::string>>& phraseTable(Language language) { return table(language); }

std::vector<std::string> placeholders(const std::string& text) {
  std::vector<std::string> names;
  // The next search starts just after this '{', not after its '}'. So "{a{b}" yields the names
  // "a{b" and "b", and a '{' with no '}' after it ends the scan.
  for (std::size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
    const std::size_t close = text.find('}', open);
    if (close == std::string::npos) break;
    names.push_back(text.substr(open + 1, close - open - 1));
  }
  return names;
}

std::string sayText(Language language, const std::string& key, const std::map<std::string, std::string>& values) {
  return filled(phrase(language, key), values);
}

std::string sayHtml(Language language, const std::string& key, const std::map<std::string, std::string>& html) {
  // Escaping comes before filling. The phrase's own text is escaped, while the inserted values are
  // placed unchanged and so keep their markup.
  return filled(esc(phrase(language, key)), html);
}
