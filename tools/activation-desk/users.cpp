// SPDX-License-Identifier: Apache-2.0
// activation-desk user and token: who may sign in to the desk's pages, and the API's tokens.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/activation-desk/commands.h"
#include "keyfile/key_file.h"
#include "license/utc_time.h"
#include "text/text_escape.h"

namespace deskcli {
namespace {

// A password read from a file or the terminal, wiped when it goes.
class Password {
 public:
  Password() = default;
  explicit Password(std::string text) : text_(std::move(text)) {}
  // The moved-from string is wiped as well, because a move may copy a short string's bytes instead
  // of taking over its buffer.
  Password(Password&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  // The password held so far is wiped before its storage is overwritten by the incoming one.
  Password& operator=(Password&& other) noexcept {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
    return *this;
  }
  ~Password() { wipe(); }
  const std::string& text() const { return text_; }
  // The writable accessor lets askPassword and addToken put the secret straight into the string
  // this object wipes.
  std::string& text() { return text_; }

 private:
  // Every byte the string holds, its spare capacity too: what a move left behind in it.
  void wipe() {
    // resize fills the bytes between size and capacity with zeros, so the cleanse covers the whole
    // allocation: a 5-byte password in a 15-byte buffer has all 15 bytes cleansed.
    text_.resize(text_.capacity());
    OPENSSL_cleanse(&text_[0], text_.size());
    text_.clear();
  }
  std::string text_;
};

// The terminal's settings while a password is typed without echo, put back by a signal that
// ends the program meanwhile.
int gTerminal = -1;
termios gTerminalSettings;

// After the terminal is put back, the default action is restored and the signal raised again. The
// handled signal stays blocked while the handler runs, so the raised one takes its default effect
// as soon as the handler returns.
void restoreTerminalAndDie(int signal) {
  tcsetattr(gTerminal, TCSAFLUSH, &gTerminalSettings);
  ::signal(signal, SIG_DFL);
  raise(signal);
}

// One line typed on the terminal `fd` after `prompt`, not echoed.
// Echo is off before the prompt shows, so that nothing typed after it is echoed or thrown away.
bool askPassword(int fd, const std::string& prompt, Password& password, std::string& error) {
  // These saved settings are what both the restore after reading and the signal handler put back.
  if (tcgetattr(fd, &gTerminalSettings) != 0) {
    error = std::string("/dev/tty: cannot ask for the password: ") + std::strerror(errno);
    return false;
  }
  gTerminal = fd;
  termios quiet = gTerminalSettings;
  // Only ECHO is cleared. Canonical mode stays, so the terminal's line editing works and read sees
  // the line once Enter is pressed.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
  struct sigaction restore {}, saved[5];
  restore.sa_handler = restoreTerminalAndDie;
  sigemptyset(&restore.sa_mask);
  // The handlers go in before echo is turned off, so a stopping signal at any later moment
  // restores the terminal. The previous actions are kept in `saved` so they can be put back
  // afterwards.
  for (int i = 0; i < 5; ++i) sigaction(signals[i], &restore, &saved[i]);
  bool ok = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  if (!ok) error = std::string("/dev/tty: cannot turn echo off: ") + std::strerror(errno);
  if (ok && write(fd, prompt.data(), prompt.size()) != static_cast<ssize_t>(prompt.size())) {
    error = std::string("/dev/tty: cannot ask for the password: ") + std::strerror(errno);
    ok = false;
  }
  std::string& text = password.text();
  text.clear();
  // Bytes are read one at a time up to the newline, which is not kept. EINTR retries, and end of
  // file ends the line with ok still true. A 2000-byte line keeps 1025 bytes; the rest is read and
  // dropped.
  for (char c; ok;) {
    const ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = std::string("/dev/tty: cannot be read: ") + std::strerror(errno);
      ok = false;
    }
    if (got <= 0 || c == '\n') break;
    // One byte past the longest password is enough to refuse it as too long.
    if (text.size() <= 1024) text += c;
  }
  // TCSANOW restores echo at once without discarding input. The saved signal actions go back and
  // gTerminal is cleared on every path, success or failure.
  tcsetattr(fd, TCSANOW, &gTerminalSettings);
  for (int i = 0; i < 5; ++i) sigaction(signals[i], &saved[i], nullptr);
  gTerminal = -1;
  if (write(fd, "\n", 1) != 1) {
    // The line break after the unechoed password is for looks only.
  }
  return ok;
}

// The new password of `user`: the first line of `file` ("-": standard input), or, when
// standard input is a terminal, typed twice on it. Usage error (status 2) when there is neither.
int readNewPassword(const std::optional<std::string>& file, const std::string& user,
                    Password& password) {
  std::string error;
  // A named file is read by readPassphraseFile. A -1 return tells the caller to go on with
  // `password` filled.
  if (file && *file != "-") {
    std::optional<std::string> text = readPassphraseFile(*file, error);
    if (!text) return fail(1, error);
    password = Password(std::move(*text));
    return -1;
  }
  // With "-", all of standard input is drained, but text stops growing once past 65536 bytes, so
  // at most 65536 + 4096 bytes are held.
  if (file) {
    std::string text;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) {
      if (text.size() <= 65536) text.append(buffer, got);
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    // The text is moved into the Password before the read error is checked, so it is wiped on that
    // path too.
    password = Password(std::move(text));
    if (std::ferror(stdin)) return fail(1, "standard input: cannot be read");
    std::string& line = password.text();
    // find gives npos when there is no newline, and the min then keeps the whole text: "abc",
    // newline, "def" becomes "abc", while "abc" alone stays.
    line.resize(std::min(line.size(), line.find('\n')));
    return -1;
  }
  if (!isatty(STDIN_FILENO)) {
    return usageError("no password given: --password-file FILE (\"-\" for standard input), or"
                      " a terminal to type it on");
  }
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(1, std::string("/dev/tty: cannot be opened: ") + std::strerror(errno));
  Password again;
  // The second prompt is shown only when the first succeeded; `again` is wiped by its destructor
  // whatever the outcome.
  const bool ok = askPassword(fd, "New password for " + user + ": ", password, error) &&
                  askPassword(fd, "The same again: ", again, error);
  close(fd);
  if (!ok) return fail(1, error);
  if (password.text() != again.text()) return fail(1, "the two passwords differ; nothing is changed");
  return -1;
}

// One line per user gives name, role and creation time separated by two spaces, with "disabled"
// appended only for a disabled user.
std::string userText(const DeskUser& user) {
  return shownName(user.name) + "  " + shownName(user.role) + "  created " +
         formatUtcTime(user.created) + (user.disabled ? "  disabled" : "") + "\n";
}

std::string tokenText(const ApiToken& token) {
  return num(token.id) + "  " + shownName(token.name) + "  " + shownName(token.role) +
         "  created " + formatUtcTime(token.created) +
         (token.revoked ? "  revoked " + formatUtcTime(*token.revoked) : "") + "\n";
}

}  // namespace

// list needs only read access. Every other action checks its options, the name and the role before
// the ledger is opened for writing. The password is asked for last, after the user's presence has
// been checked.
int Commands::user() {
  if (o_.operands.size() < 2) return usageError("user: add, passwd, role, disable, enable or list?");
  const std::string& action = o_.operands[1];
  const std::string command = "user " + action;
  std::string error;
  if (action == "list") {
    if (int s = onlyOptions(o_, command, {}); s >= 0) return s;
    if (int s = operandCount(o_, 2, 0, command, ""); s >= 0) return s;
    if (!open(LedgerAccess::kRead)) return ledgerFault();
    std::vector<DeskUser> all;
    if (!ledger_->users(all, error)) return fail(1, error);
    std::string out;
    for (const DeskUser& u : all) out += o_.json ? userJson(u) + "\n" : userText(u);
    return printedList(out, o_.json, "no user in " + ledger_->name() + "; user add makes one");
  }
  if (action != "add" && action != "passwd" && action != "role" && action != "disable" && action != "enable") {
    return usageError("unknown user command " + shownString(action));
  }
  const int refused = action == "add"      ? onlyOptions(o_, command, {kRole, kPasswordFile})
                      : action == "passwd" ? onlyOptions(o_, command, {kPasswordFile})
                      : action == "role"   ? onlyOptions(o_, command, {kRole})
                                           : onlyOptions(o_, command, {});
  if (refused >= 0) return refused;
  if (int s = operandCount(o_, 2, 1, command, "user name"); s >= 0) return s;
  const std::string& name = o_.operands[2];
  if (!checkUserName(name, error)) return usageError(error);
  if (action == "add" || action == "role") {
    if (!o_.given[kRole]) return usageError("no role given (--role admin|staff|viewer)");
    if (!checkUserRole(o_.role, error)) return usageError(error);
  }
  if (!open(LedgerAccess::kWrite)) return ledgerFault();
  std::optional<DeskUser> found;
  if (!ledger_->user(name, found, error)) return fail(1, error);
  // Refused before anyone types a password for nothing.
  if (action == "add" && found) {
    return fail(1, "a user " + name + " exists already in " + ledger_->name());
  }
  // Every action but add needs the user to exist; `found` is then the record printed for --json.
  if (action != "add" && !found) return fail(1, "no user " + name + " in " + ledger_->name());
  if (action == "disable" || action == "enable") {
    const bool disable = action == "disable";
    if ((disable ? rules_.disableUser(*ledger_, name, o_.operatorName, now_, error)
                 : rules_.enableUser(*ledger_, name, o_.operatorName, now_, error)) != DeskResult::kDone) {
      return fail(1, error);
    }
    // The local copy is updated to match what the rules wrote, so the printed JSON shows the new
    // state without reading the ledger again.
    found->disabled = disable;
    return printed(o_.json ? userJson(*found) + "\n" : "user " + name + (disable ? " disabled\n" : " enabled\n"));
  }
  if (action == "role") {
    if (rules_.changeRole(*ledger_, name, o_.role, o_.operatorName, now_, error) != DeskResult::kDone) {
      return fail(1, error);
    }
    found->role = o_.role;
    return printed(o_.json ? userJson(*found) + "\n" : "user " + name + ": role " + o_.role + "\n");
  }
  Password password;
  if (int s = readNewPassword(o_.passwordFile, name, password); s >= 0) return s;
  if (!checkPassword(password.text(), error)) return fail(1, error + "; nothing is changed");
  if (action == "add") {
    DeskUser added;
    if (rules_.addUser(*ledger_, name, o_.role, password.text(), o_.operatorName, now_, added, error) !=
        DeskResult::kDone) {
      return fail(1, error);
    }
    return printed(o_.json ? userJson(added) + "\n"
                           : "user " + name + " added, role " + added.role + "\n");
  }
  if (rules_.setPassword(*ledger_, name, password.text(), o_.operatorName, now_, error) != DeskResult::kDone) {
    return fail(1, error);
  }
  return printed(o_.json ? userJson(*found) + "\n" : "user " + name + ": password changed\n");
}

int Commands::token() {
  if (o_.operands.size() < 2) return usageError("token: add, list or revoke?");
  const std::string& action = o_.operands[1];
  const std::string command = "token " + action;
  std::string error;
  if (action == "add") {
    if (int s = onlyOptions(o_, command, {kRole}); s >= 0) return s;
    if (int s = operandCount(o_, 2, 1, command, "token name"); s >= 0) return s;
    const std::string& name = o_.operands[2];
    if (!checkUserName(name, error)) return usageError(error);
    if (!o_.given[kRole]) return usageError("no role given (--role admin|staff|viewer)");
    if (!checkUserRole(o_.role, error)) return usageError(error);
    if (!open(LedgerAccess::kWrite)) return ledgerFault();
    ApiToken added;
    // The secret filled in by addToken lands in a Password, so it is wiped once it has been
    // printed.
    Password secret;
    if (rules_.addToken(*ledger_, name, o_.role, o_.operatorName, now_, added, secret.text(), error) !=
        DeskResult::kDone) {
      return fail(1, error);
    }
    if (o_.json) {
      // tokenJson's last character, its closing brace, is dropped so the secret can be added as
      // one more member: {"id":3,...} becomes {"id":3,...,"secret":"..."}.
      std::string json = tokenJson(added);
      json.pop_back();
      return printed(json + ",\"secret\":" + jsonString(secret.text()) + "}\n");
    }
    return printed("token " + num(added.id) + " added: " + name + ", role " + added.role + "\n" +
                   line("secret", secret.text()) +
                   "  It is shown only now: the ledger keeps only its SHA-256.\n");
  }
  if (action == "list") {
    if (int s = onlyOptions(o_, command, {}); s >= 0) return s;
    if (int s = operandCount(o_, 2, 0, command, ""); s >= 0) return s;
    if (!open(LedgerAccess::kRead)) return ledgerFault();
    std::vector<ApiToken> all;
    if (!ledger_->tokens(all, error)) return fail(1, error);
    std::string out;
    for (const ApiToken& t : all) out += o_.json ? tokenJson(t) + "\n" : tokenText(t);
    return printedList(out, o_.json, "no token in " + ledger_->name() + "; token add makes one");
  }
  if (action != "revoke") return usageError("unknown token command " + shownString(action));
  if (int s = onlyOptions(o_, command, {}); s >= 0) return s;
  if (int s = operandCount(o_, 2, 1, command, "token id"); s >= 0) return s;
  std::int64_t id = 0;
  // The id must parse between 1 and INT64_MAX, so 0 and negative ids are usage errors.
  if (!parseCount(o_.operands[2], "token", 1, INT64_MAX, id, error)) return usageError(error);
  if (!open(LedgerAccess::kWrite)) return ledgerFault();
  if (rules_.revokeToken(*ledger_, id, o_.operatorName, now_, error) != DeskResult::kDone) return fail(1, error);
  if (!o_.json) return printed("token " + num(id) + " revoked\n");
  // For --json the ledger is read again to print the token as revoked, with its revocation time. A
  // token missing there ends with status 1 even though the revoke went through.
  std::vector<ApiToken> all;
  if (!ledger_->tokens(all, error)) return fail(1, error);
  for (const ApiToken& t : all) {
    if (t.id == id) return printed(tokenJson(t) + "\n");
  }
  return fail(1, "token " + num(id) + " is gone from " + ledger_->name());
}

}  // namespace deskcli
