// SPDX-License-Identifier: Apache-2.0
// What the customers' page says, in English and in simplified Chinese: one table of phrases per
// language (customer_words.cpp), each phrase under a key, holding {name} where a value goes; and
// the choice of language from the browser's Accept-Language.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

enum class Language { kEnglish, kChinese };

// "en" or "zh", as the page's switch and its cookie give it.
const char* languageCode(Language language);
// What <html lang> says: "en" or "zh-Hans".
const char* languageTag(Language language);
// "en" or "zh" as a language; false for anything else.
bool readLanguageCode(const std::string& text, Language& language);

// The language of the two that an Accept-Language header prefers: every zh tag (zh, zh-CN,
// zh-Hans, zh-TW...) is Chinese, every en tag English; each has the highest quality its tags are
// given, or "*"'s when none names it; the higher wins, the one named first on a tie. English when
// neither is acceptable, or the header is empty or unreadable.
Language preferredLanguage(const std::string& acceptLanguage);

// Every phrase of a language's table, in its order: (key, text).
const std::vector<std::pair<std::string, std::string>>& phraseTable(Language language);

// The names of the {placeholders} in `text`, in order.
std::vector<std::string> placeholders(const std::string& text);

// A phrase as text, its {names} replaced by `values` as they are; the key itself for a key the
// table has not.
std::string sayText(Language language, const std::string& key,
                    const std::map<std::string, std::string>& values = {});
// A phrase as HTML: escaped, its {names} replaced by `html`'s values, which are HTML already.
std::string sayHtml(Language language, const std::string& key, const std::map<std::string, std::string>& html = {});
