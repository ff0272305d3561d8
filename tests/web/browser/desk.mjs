// SPDX-License-Identifier: Apache-2.0
// What the browser tests share: the installed activation-desk serving a fresh SQLite ledger on a
// free loopback port, machines in a network namespace of their own that make real requests with
// the installed activation-request and check licenses with the installed activation-check, and
// Debian's chromium driven headless through playwright-core.
//
// The paths come from CTest's environment (tests/CMakeLists.txt). A test file calls
// `skipUnlessReady()` first: what is missing (chromium, root for the namespace, the development
// keys) ends the process with status 77, which CTest reports as skipped, with the reason.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

export const SKIP_STATUS = 77;

function env(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this through ctest`);
  return value;
}

export const paths = {
  desk: env('INSTALLED_DESK'),
  request: env('INSTALLED_REQUEST'),
  check: env('INSTALLED_CHECK'),
  requestKey: env('DEVELOPMENT_REQUEST_KEY'),
  signingKey: env('DEVELOPMENT_SIGNING_KEY'),
  modules: env('BROWSER_MODULES'),
  screenshots: env('SCREENSHOT_DIR'),
  chromium: process.env.CHROMIUM || '/usr/bin/chromium',
};

function pemBody(file) {
  return fs.readFileSync(file, 'latin1').replace(/-----[^-]+-----/g, '').replace(/\s+/g, '');
}

function found(program) {
  return spawnSync('sh', ['-c', `command -v "$1"`, 'sh', program]).status === 0;
}

// Why these tests cannot run here, or '' when they can.
function unavailable() {
  if (!fs.existsSync(paths.chromium)) return `no chromium at ${paths.chromium} (Debian's package: chromium)`;
  if (!fs.existsSync(path.join(paths.modules, 'node_modules', 'playwright-core'))) {
    return `playwright-core is not installed in ${paths.modules} (the browser_modules test installs it with npm)`;
  }
  if (process.getuid() !== 0) return 'not running as root: the machines are network namespaces, which need root';
  if (!found('ip')) return 'no `ip` command (iproute2) in PATH';
  // The requests are sealed to the key built into activation-request, and the desk opens them with
  // the committed development key; the licenses it signs are checked against the built trust store.
  if (pemBody(env('REQUEST_PUBLIC_KEY')) !== pemBody(env('DEVELOPMENT_REQUEST_PUBLIC_KEY'))) {
    return 'built with a request key other than the development key';
  }
  const trusted = env('LICENSE_PUBLIC_KEYS').split(':').filter(Boolean).map(pemBody);
  if (!trusted.includes(pemBody(env('DEVELOPMENT_SIGNING_PUBLIC_KEY')))) {
    return 'activation-check is built to trust keys other than the development signing key';
  }
  return '';
}

export function skipUnlessReady() {
  const reason = unavailable();
  if (reason) {
    console.log(`SKIPPED: ${reason}`);
    process.exit(SKIP_STATUS);
  }
}

export function run(argv, options = {}) {
  const result = spawnSync(argv[0], argv.slice(1), { encoding: 'utf8', ...options });
  if (result.error) throw new Error(`cannot run ${argv[0]}: ${result.error.message}`);
  return { status: result.status, out: result.stdout, err: result.stderr };
}

// A folder that is removed when the process ends.
export function tempDir(prefix = 'desk-browser-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Machines in one network namespace: machine n is the namespace with its bridge's address set to
// 02:00:00:00:NN:01, so that activation-request and activation-check see that network card.
export class Machines {
  constructor(dir) {
    this.dir = dir;
    this.name = `actdesk-${process.pid}`;
    const made = run(['ip', 'netns', 'add', this.name]);
    assert.equal(made.status, 0, `ip netns add: ${made.err}`);
    process.on('exit', () => spawnSync('ip', ['netns', 'delete', this.name]));
    this.ip(['link', 'add', 'br0', 'type', 'bridge']);
    this.ip(['addr', 'add', '10.0.0.1/24', 'dev', 'br0']);
  }

  ip(args) {
    const result = run(['ip', '-n', this.name, ...args]);
    assert.equal(result.status, 0, `ip ${args.join(' ')}: ${result.err}`);
  }

  become(n) {
    const hex = (n & 0xff).toString(16).padStart(2, '0');
    this.ip(['link', 'set', 'br0', 'address', `02:00:00:00:${hex}:01`]);
  }

  exec(argv) {
    return run(['ip', 'netns', 'exec', this.name, ...argv]);
  }

  // Machine n's activation request, made by activation-request; its path.
  request(n) {
    this.become(n);
    const file = path.join(this.dir, `machine${n}.dat`);
    fs.rmSync(file, { force: true });
    const made = this.exec([paths.request, file]);
    assert.equal(made.status, 1, `activation-request (1 is success): ${made.out}${made.err}`);
    return file;
  }

  // activation-check on machine n: { status, out }.
  check(n, license) {
    this.become(n);
    return this.exec([paths.check, license]);
  }
}

// A new SQLite ledger with its keys, and activation-desk's commands on it.
export class Desk {
  constructor(dir) {
    this.dir = dir;
    this.ledger = `sqlite:${path.join(dir, 'ledger', 'ledger.sqlite')}`;
    fs.mkdirSync(path.join(dir, 'ledger'));
    this.requestKey = path.join(dir, 'request_key.pem');
    this.signingKey = path.join(dir, 'signing_key.pem');
    fs.copyFileSync(paths.requestKey, this.requestKey);
    fs.copyFileSync(paths.signingKey, this.signingKey);
    fs.chmodSync(this.requestKey, 0o600);
    fs.chmodSync(this.signingKey, 0o600);
    this.server = null;
    this.ok(['init']);
  }

  run(args) {
    return run([paths.desk, '--ledger', this.ledger, '--operator', 'tester', ...args]);
  }

  // Runs a command that must succeed; its standard output.
  ok(args) {
    const result = this.run(args);
    assert.equal(result.status, 0, `activation-desk ${args.join(' ')}: ${result.err}`);
    return result.out;
  }

  json(args) {
    return this.ok(['--json', ...args]).split('\n').filter(Boolean).map((line) => JSON.parse(line));
  }

  addUser(name, role, password) {
    const file = path.join(this.dir, `${name}.password`);
    fs.writeFileSync(file, `${password}\n`, { mode: 0o600 });
    this.ok(['user', 'add', name, '--role', role, '--password-file', file]);
  }

  // Adds an entitlement through the command line; its code.
  addEntitlement(licensee, seats, extra = []) {
    const [added] = this.json(['entitlement', 'add', '--licensee', licensee, '--seats', String(seats), ...extra]);
    return added.code;
  }

  entitlements() {
    return this.json(['entitlement', 'list']);
  }

  // Every license the ledger holds, from its export (JSON Lines).
  licenses() {
    return this.ok(['export']).split('\n').filter(Boolean).map((line) => JSON.parse(line))
      .filter((record) => record.type === 'license');
  }

  // Starts `serve` on a free loopback port; resolves to its base URL once it listens.
  async serve(extra = []) {
    const argv = ['--ledger', this.ledger, 'serve', '--request-key', this.requestKey,
                  '--signing-key', this.signingKey, '--listen', '127.0.0.1:0', ...extra];
    const child = spawn(paths.desk, argv, { stdio: ['ignore', 'inherit', 'pipe'] });
    this.server = child;
    this.serverLog = '';
    process.on('exit', () => child.exitCode === null && child.kill('SIGKILL'));
    this.url = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`activation-desk serve said nothing for 15 s:\n${this.serverLog}`)), 15000);
      child.stderr.setEncoding('utf8');
      child.stderr.on('data', (text) => {
        this.serverLog += text;
        const serving = /^activation-desk: serving (http:\/\/127\.0\.0\.1:\d+)\/$/m.exec(this.serverLog);
        if (serving) {
          clearTimeout(timer);
          resolve(serving[1]);
        }
      });
      child.on('exit', (status, signal) => {
        clearTimeout(timer);
        reject(new Error(`activation-desk serve ended (${status ?? signal}) before serving:\n${this.serverLog}`));
      });
    });
    return this.url;
  }

  // Stops the server, if it started, and checks that it ended cleanly.
  async stopped() {
    if (!this.server) return;
    const status = await this.stop();
    assert.equal(status, 0, `activation-desk serve did not end cleanly (${status}):\n${this.serverLog}`);
  }

  // Stops the server with SIGTERM; its exit status (0 expected).
  async stop() {
    const child = this.server;
    if (!child || child.exitCode !== null) return child ? child.exitCode : null;
    const ended = new Promise((resolve) => child.on('exit', (status, signal) => resolve(status ?? signal)));
    child.kill('SIGTERM');
    return ended;
  }
}

const require = createRequire(path.join(paths.modules, 'package.json'));

// Debian's chromium, headless, in a fresh profile that Playwright makes and removes. It asks for
// nothing from outside, and no name but 127.0.0.1 resolves: the desk serves everything itself.
export async function launchChromium() {
  const { chromium } = require('playwright-core');
  return chromium.launch({
    executablePath: paths.chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
  });
}

// A page in a context of its own (its own cookies) that records every dialog a script opens,
// dismissing it.
export async function newPage(browser) {
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1100, height: 760 } });
  const page = await context.newPage();
  page.dialogs = [];
  page.on('dialog', (dialog) => {
    page.dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  return page;
}

// Clicks `button` and waits until the page it leads to has loaded; the response to the POST the
// click sent (a 303's, before the browser followed it).
export async function submit(page, button, action) {
  const [response] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === action),
    page.waitForNavigation({ waitUntil: 'load' }),
    page.locator(button).click(),
  ]);
  return response;
}

export async function signIn(page, base, name, password) {
  await page.goto(`${base}/sign-in`);
  await page.fill('input[name=name]', name);
  await page.fill('input[name=password]', password);
  return submit(page, 'button:has-text("Sign in"), input[type=submit][value="Sign in"]', '/sign-in');
}

// Saves the file the click on `link` downloads as `file`; the download.
export async function download(page, link, file) {
  const [started] = await Promise.all([page.waitForEvent('download'), page.locator(link).click()]);
  await started.saveAs(file);
  return started;
}

export async function screenshot(page, name) {
  fs.mkdirSync(paths.screenshots, { recursive: true });
  const file = path.join(paths.screenshots, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}
