// SPDX-License-Identifier: Apache-2.0
// A customer on the self-service page in chromium, signed in nowhere: the entitlement code and
// the activation.dat file give a license to download, valid on that machine and downloadable only
// in the browser that activated, with the signed token its link carries; what is refused is said
// in plain words.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { skipUnlessReady } from './desk.mjs';

skipUnlessReady();
const { Desk, Machines, download, launchChromium, newPage, screenshot, submit, tempDir } = await import('./desk.mjs');

const dir = tempDir();
const machines = new Machines(dir);
const desk = new Desk(dir);
let base;
let browser;

before(async () => {
  base = await desk.serve();
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await desk.stopped();
});

// Fills in /activate with `code` and the file `request`; the POST's response.
async function activate(page, code, request) {
  await page.goto(`${base}/activate`);
  await page.fill('input[name=code]', code);
  await page.setInputFiles('input[name=request]', request);
  return submit(page, 'button:has-text("Activate")', '/activate');
}

test('a customer activates with the code and the file, and the license is valid there', async () => {
  const code = desk.addEntitlement('Customer AG', 1, ['--bind', 'device', '--feature', 'pro']);
  const page = await newPage(browser);
  const response = await activate(page, code.toLowerCase(), machines.request(5));
  assert.equal(response.status(), 200, await page.content());
  assert.match(await page.locator('.granted').innerText(), /Activated/);
  const link = page.locator('a:has-text("Download license")');
  const href = await link.getAttribute('href');
  assert.match(href, /^\/activate\/license\/[0-9a-f]{32}\?token=[0-9]+\.[0-9a-f]{64}$/);

  const file = path.join(dir, 'customer.lic');
  const started = await download(page, 'a:has-text("Download license")', file);
  assert.equal(started.suggestedFilename(), 'license.lic');
  const checked = machines.check(5, file);
  assert.equal(checked.status, 0, checked.out + checked.err);
  assert.equal(checked.out.split('\n')[0], 'valid');

  // The very license the ledger recorded for the seat.
  const serial = new URL(href, base).pathname.split('/').pop();
  const recorded = desk.json(['license', serial])[0];
  assert.equal(fs.readFileSync(file, 'utf8'), recorded.license);

  // Another browser, which did not activate, cannot fetch it, link and token and all.
  const stranger = await newPage(browser);
  const elsewhere = await stranger.goto(`${base}${href}`);
  assert.equal(elsewhere.status(), 404);
  await stranger.context().close();

  // The same file again gives the same license, with a link of its own: a retry is harmless.
  const again = await activate(page, code, machines.request(5));
  assert.equal(again.status(), 200);
  const second = await page.locator('a:has-text("Download license")').getAttribute('href');
  assert.equal(new URL(second, base).pathname, `/activate/license/${serial}`);
  const file2 = path.join(dir, 'customer-again.lic');
  await download(page, 'a:has-text("Download license")', file2);
  assert.equal(fs.readFileSync(file2, 'utf8'), recorded.license);
  await page.context().close();
});

test('what the self-service page refuses, it says in plain words and grants nothing', async () => {
  const full = desk.addEntitlement('Taken KG', 1, ['--bind', 'device']);
  desk.ok(['grant', '--entitlement', full, '--request-key', desk.requestKey, '--signing-key', desk.signingKey,
           machines.request(6)]);
  const suspended = desk.addEntitlement('Paused SA', 1, ['--bind', 'device']);
  desk.ok(['entitlement', 'suspend', suspended]);
  const garbage = path.join(dir, 'not-a-request.dat');
  fs.writeFileSync(garbage, 'This is a shopping list, not an activation request.\n');
  // A well-formed code of another ledger's entitlement, which this desk does not know.
  fs.mkdirSync(path.join(dir, 'other'));
  const unknown = new Desk(path.join(dir, 'other')).addEntitlement('Elsewhere Inc', 1);

  const cases = [
    { name: 'all seats taken', code: full, request: () => machines.request(7), status: 409, words: /seats.*taken.*contact the vendor/is },
    { name: 'suspended', code: suspended, request: () => machines.request(7), status: 409, words: /suspended.*contact the vendor/is },
    { name: 'unknown code', code: unknown, request: () => machines.request(7), status: 404, words: /not known.*contact the vendor/is },
    { name: 'not a code', code: '12345', request: () => machines.request(7), status: 404, words: /not known/i },
    { name: 'not a request', code: full, request: () => garbage, status: 422, words: /not an activation request/i },
  ];
  const before = desk.licenses().length;
  const page = await newPage(browser);
  for (const c of cases) {
    const response = await activate(page, c.code, c.request());
    assert.equal(response.status(), c.status, c.name);
    const refusal = await page.locator('.refused').innerText();
    assert.match(refusal, c.words, c.name);
    assert.equal(await page.locator('a:has-text("Download license")').count(), 0, c.name);
  }
  assert.equal(desk.licenses().length, before);
  await page.context().close();
});

test('a customer moves the license to a new machine, and is told what becomes of the old one', async () => {
  const code = desk.addEntitlement('Moving GmbH', 1, ['--bind', 'device', '--lease', '30d', '--moves', '1/365d']);
  const page = await newPage(browser);
  assert.equal((await activate(page, code, machines.request(8))).status(), 200);
  const [old] = desk.json(['seats', code]);

  // Machine 9 finds every seat taken, and is offered to move seat 1's license here, with the
  // old machine's license date.
  const refused = await activate(page, code, machines.request(9));
  assert.equal(refused.status(), 409);
  const move = `button:has-text("Move my license from seat ${old.seat} to this machine")`;
  assert.equal(await page.locator(move).count(), 1);
  assert.match(await page.locator('.moves').innerText(), new RegExp(`license runs until ${old.licensedUntil.slice(0, 10)}`));
  await screenshot(page, 'customer-move');
  const moved = await submit(page, move, '/activate');
  assert.equal(moved.status(), 200, await page.content());
  assert.match(await page.locator('body').innerText(), /The machine it left keeps its license until .*, then stops/);
  const file = path.join(dir, 'moved.lic');
  await download(page, 'a:has-text("Download license")', file);
  const checked = machines.check(9, file);
  assert.equal(checked.status, 0, checked.out + checked.err);
  assert.equal(desk.json(['seats', '--all', code]).find((s) => s.seat === old.seat).ended, 'moved');

  // The allowance of one move is spent: a second move is refused in plain words.
  await activate(page, code, machines.request(10));
  const [now] = desk.json(['seats', code]);
  const again = await submit(page, `button:has-text("Move my license from seat ${now.seat} to this machine")`, '/activate');
  assert.equal(again.status(), 409);
  assert.match(await page.locator('.refused').innerText(), /moves its allowance gives.*contact the vendor/is);
  await page.context().close();
});

// A vendor's desk, given its name, logo, support address and steps: the page in Chinese as the
// browser asks, in English by the switch, at a desktop's width and a phone's, before and after
// activating.
test('a vendor\'s page in Chinese and English, chosen by the browser and by the switch', async () => {
  const vendorDir = path.join(dir, 'vendor');
  fs.mkdirSync(vendorDir);
  const vendor = new Desk(vendorDir);
  fs.writeFileSync(path.join(vendorDir, 'logo.svg'),
    '<svg xmlns="http://www.w3.org/2000/svg" width="96" height="64" viewBox="0 0 96 64">' +
    '<rect width="96" height="64" rx="10" fill="#1f5fbf"/><path d="M14 48 L34 16 L50 40 L62 26 L82 48 Z" fill="#fff"/>' +
    '<script>document.title = "ran"</script></svg>');
  const settings = path.join(vendorDir, 'customer-page.conf');
  fs.writeFileSync(settings, [
    'vendor = Nordlicht Software GmbH',
    'vendor.zh = 北极光软件',
    'logo = logo.svg',
    'support = support@nordlicht.example',
    'request-steps = On the machine to activate, as root:',
    '    activation-request activation.dat',
    ' .',
    ' It prints 激活信息文件生成成功！ when the file is written.',
    'request-steps.zh = 请在需要激活的机器上以 root 身份运行：',
    '    activation-request activation.dat',
    ' .',
    ' 屏幕显示“激活信息文件生成成功！”即表示文件已生成。',
    'install-steps = Install the license where Nordlicht Studio reads it:',
    '    install -D -m 644 license.lic /etc/nordlicht/license.lic',
    'install-steps.zh = 将许可证安装到 Nordlicht Studio 读取的位置：',
    '    install -D -m 644 license.lic /etc/nordlicht/license.lic',
    'check-steps = activation-check says "valid":',
    '    activation-check /etc/nordlicht/license.lic',
    'check-steps.zh = activation-check 显示 valid 即为成功：',
    '    activation-check /etc/nordlicht/license.lic',
    '',
  ].join('\n'));
  const vendorBase = await vendor.serve(['--customer-page', settings]);
  const code = vendor.addEntitlement('Customer AG', 2, ['--bind', 'device']);
  try {
    for (const width of [1100, 390]) {
      const context = await browser.newContext({ locale: 'zh-CN', viewport: { width, height: 800 } });
      const page = await context.newPage();
      // The browser asks for Chinese.
      await page.goto(`${vendorBase}/activate`);
      assert.equal(await page.locator('html').getAttribute('lang'), 'zh-Hans');
      assert.equal(await page.locator('h1').innerText(), '激活您的产品');
      assert.match(await page.locator('header .brand').innerText(), /北极光软件/);
      // The logo is drawn, its script never run.
      assert.ok(await page.locator('header img').evaluate((img) => img.complete && img.naturalWidth > 0));
      assert.equal(await page.title(), '激活您的产品 · 北极光软件');
      await screenshot(page, `customer-vendor-zh-${width}`);

      // A refusal names the vendor and its address.
      await page.fill('input[name=code]', code.replace(/^./, (c) => (c === 'A' ? 'B' : 'A')));
      await page.setInputFiles('input[name=request]', machines.request(20));
      const refused = await submit(page, 'button:has-text("激活")', '/activate');
      assert.equal(refused.status(), 404);
      assert.match(await page.locator('.refused').innerText(), /联系北极光软件（support@nordlicht\.example）/);
      await screenshot(page, `customer-vendor-refused-zh-${width}`);

      // Activated, in Chinese: the steps to install and check.
      await page.fill('input[name=code]', code);
      await page.setInputFiles('input[name=request]', machines.request(20 + width % 7));
      assert.equal((await submit(page, 'button:has-text("激活")', '/activate')).status(), 200);
      assert.equal(await page.locator('h1').innerText(), '激活成功');
      assert.match(await page.locator('main').innerText(), /安装许可证[\s\S]*检查许可证/);
      await screenshot(page, `customer-vendor-activated-zh-${width}`);

      // The switch: English from then on, whatever the browser asks for.
      await page.locator('nav.languages a[lang=en]').click();
      await page.waitForLoadState('load');
      assert.equal(await page.locator('html').getAttribute('lang'), 'en');
      await page.goto(`${vendorBase}/activate`);
      assert.equal(await page.locator('h1').innerText(), 'Activate your product');
      assert.match(await page.locator('footer').innerText(), /Contact Nordlicht Software GmbH: support@nordlicht\.example/);
      await screenshot(page, `customer-vendor-en-${width}`);
      assert.notEqual(await page.title(), 'ran');
      await context.close();
    }
  } finally {
    await vendor.stopped();
  }
});
