// SPDX-License-Identifier: Apache-2.0
// Screenshots of the web desk's main pages, as chromium shows them, kept in the build tree's
// tests/web/screenshots/ for people to look at: signing in, the entitlements, one entitlement with
// its seats, a request's report, the log and the customers' page, at a desktop's width and a phone's;
// and the lists a page at a time, sorted, and the log's filters. Each page is also checked for
// what makes it usable: its heading, its own stylesheet, no script and no asset from elsewhere.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';

import { skipUnlessReady } from './desk.mjs';

skipUnlessReady();
const { Desk, Machines, launchChromium, newPage, screenshot, signIn, submit, tempDir } = await import('./desk.mjs');

const dir = tempDir();
const machines = new Machines(dir);
const desk = new Desk(dir);
let base;
let browser;
let code;
const longName = 'margarethe.vandenberghe_oostrum@examplevendor.com';

before(async () => {
  desk.addUser('alice', 'admin', 'correct horse battery');
  desk.addUser(longName, 'admin', 'correct horse battery');
  code = desk.addEntitlement('Example GmbH', 3, ['--bind', 'device,first', '--match', '1', '--feature', 'pro',
                                                 '--feature', 'reports', '--ends', '2030-12-31']);
  desk.addEntitlement('Nordwind Logistik AG', 10, ['--feature', 'pro', '--lease', '90d']);
  for (let i = 1; i <= 9; i += 1) {
    desk.addEntitlement(`Customer ${i} Pty`, 1, i % 2 ? ['--ends', `2027-0${i}-15`] : []);
  }
  const paused = desk.addEntitlement('Blue Harbour Ltd', 2);
  desk.ok(['entitlement', 'suspend', paused]);
  const grant = (n) => desk.ok(['grant', '--entitlement', code, '--request-key', desk.requestKey,
                                 '--signing-key', desk.signingKey, machines.request(n)]);
  grant(11);
  grant(12);
  // New terms renew machine 11's license: its first is superseded.
  desk.ok(['entitlement', 'change', code, '--ends', '2030-12-30']);
  grant(11);
  base = await desk.serve();
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await desk.stopped();
});

// Checks what every page needs and saves its screenshot; the file.
async function shoot(page, name, heading) {
  assert.match(await page.locator('h1').first().innerText(), heading, name);
  const sheets = await page.evaluate(() => [...document.styleSheets].map((s) => new URL(s.href).pathname));
  assert.deepEqual(sheets, ['/static/desk.css'], name);
  assert.equal(await page.locator('script').count(), 0, name);
  const file = await screenshot(page, name);
  assert.ok(fs.statSync(file).size > 5000, `${file} is nearly empty`);
  return file;
}

// The entitlement's seats show each machine's addresses and disk before its fingerprints, and its
// licenses their state, features and binding.
async function checkEntitlement(page) {
  const seats = await page.locator('#seats').innerText();
  for (const mac of ['02-00-00-00-0B-01', '02-00-00-00-0C-01']) assert.match(seats, new RegExp(`address\\s+${mac}`));
  assert.equal(await page.locator('#seats tbody tr td .machine + .fingerprints').count(), 2);
  assert.equal(await page.locator('#licenses .license-live').count(), 2);
  assert.equal(await page.locator('#licenses .license-superseded').count(), 1);
  assert.match(await page.locator('#licenses tbody tr').first().innerText(), /pro, reports[\s\S]*device, first \(1 of 2\)/);
  const wide = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(wide <= page.viewportSize().width, `the entitlement's page is ${wide} pixels wide`);
}

// The log says what each event did in words, its JSON behind a disclosure; on a phone each event
// is a card of its own, no taller than its words need.
async function checkLog(page) {
  const events = await page.locator('#events').innerText();
  assert.match(events, /Renewed: license [0-9a-f]{12}… on seat \d+; expires 2030-12-30\./);
  assert.match(events, /Granted license [0-9a-f]{12}… to seat \d+, a new seat, for machine 02-00-00-00-0C-01/);
  assert.match(events, /Changed the terms: licensee Example GmbH; 3 seats; features pro, reports;/);
  assert.doesNotMatch(events, /"licensee":/, 'the JSON is closed by default');
  const raw = page.locator('#events details.raw').first();
  await raw.locator('summary').click();
  assert.match(await raw.innerText(), /^JSON\s*\{"/);
  const width = page.viewportSize().width;
  const wide = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(wide <= width, `the log is ${wide} pixels wide`);
  if (width <= 390) {
    assert.equal(await page.locator('#events td').first().evaluate((td) => getComputedStyle(td).display), 'block');
    const heights = await page.locator('#events tbody tr').evaluateAll((rows) => rows.map((r) => r.offsetHeight));
    assert.ok(Math.max(...heights) < 420, `a row of the log is ${Math.max(...heights)} pixels tall`);
  }
}

test('screenshots of the main pages', async () => {
  const page = await newPage(browser);
  const foreign = [];
  page.on('request', (request) => {
    if (!request.url().startsWith(base)) foreign.push(request.url());
  });

  await page.goto(`${base}/sign-in`);
  await shoot(page, 'sign-in', /Sign in/);
  await signIn(page, base, 'alice', 'correct horse battery');
  await shoot(page, 'entitlements', /Entitlements/);
  await page.click(`a:has-text("${code}")`);
  assert.equal(await page.locator('#seats tbody tr').count(), 2);
  await checkEntitlement(page);
  await shoot(page, 'entitlement', /Entitlement/);

  await page.goto(`${base}/requests`);
  await page.setInputFiles('input[name=request]', machines.request(11));
  await page.fill('input[name=entitlement]', code);
  await submit(page, 'button:has-text("Open")', '/requests');
  assert.equal(await page.locator('#resemblance tbody tr').count(), 2);
  await shoot(page, 'request-report', /Request/);

  await page.goto(`${base}/log`);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('a:has-text("Verify the whole chain")')]);
  assert.match(await page.locator('body').innerText(), /verified up to event \d+/);
  await checkLog(page);
  await shoot(page, 'log', /Log/);

  const customer = await newPage(browser);
  await customer.goto(`${base}/activate`);
  await shoot(customer, 'activate', /Activate/);

  assert.deepEqual(foreign, []);
  await customer.context().close();
  await page.context().close();
});

// The same pages on a phone, 390 pixels wide, as `NAME-390.png`: nothing may be wider than the
// screen but the tables, which scroll in their own box.
test('screenshots at a phone\'s width', async () => {
  const page = await newPage(browser);
  await page.setViewportSize({ width: 390, height: 844 });
  const fits = async (name) => {
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(wide <= 390, `${name} is ${wide} pixels wide`);
  };
  await page.goto(`${base}/sign-in`);
  await shoot(page, 'sign-in-390', /Sign in/);
  await fits('sign-in');
  await signIn(page, base, 'alice', 'correct horse battery');
  await shoot(page, 'entitlements-390', /Entitlements/);
  await fits('entitlements');
  await page.click(`a:has-text("${code}")`);
  await checkEntitlement(page);
  await shoot(page, 'entitlement-390', /Entitlement/);
  await fits('entitlement');
  await page.goto(`${base}/log`);
  await checkLog(page);
  await shoot(page, 'log-390', /Log/);
  await fits('log');
  // No card shows a label with nothing beside it (the log's users' events are about no entitlement).
  const bare = await page.locator('table.cards td[data-label]').evaluateAll((cells) => cells
    .filter((cell) => cell.offsetHeight > 0 && cell.innerText.trim() === '').map((cell) => cell.dataset.label));
  assert.deepEqual(bare, []);
  await page.goto(`${base}/activate`);
  await shoot(page, 'activate-390', /Activate/);
  await fits('activate');
  await page.context().close();
});

// What a phone's screen reader and eyes need: a long user name keeps the header's Sign out inside
// the dark bar; each search or filter field has a label shown beside it; each field's border
// stands out from what is around it (3:1 at least); repeated buttons are named for their row.
test('the header, labels, borders and buttons at a phone\'s width', async () => {
  const page = await newPage(browser);
  await page.setViewportSize({ width: 390, height: 844 });
  await signIn(page, base, longName, 'correct horse battery');
  for (const where of ['/entitlements', `/entitlements/${code}`, '/log', '/users']) {
    await page.goto(`${base}${where}`);
    const header = await page.locator('header').boundingBox();
    const button = await page.locator('header button:has-text("Sign out")').boundingBox();
    assert.ok(button.x >= header.x && button.x + button.width <= header.x + header.width &&
              button.y >= header.y && button.y + button.height <= header.y + header.height,
              `${where}: Sign out at ${JSON.stringify(button)}, outside the header at ${JSON.stringify(header)}`);
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(wide <= 390, `${where} is ${wide} pixels wide`);

    // Every field shown: a visible label, and a border of 3:1 or more against the background behind it.
    const fields = await page.locator('main input:not([type=hidden]):not([type=file]):not([type=checkbox])')
      .evaluateAll((inputs) => inputs.map((input) => {
        const rgb = (text) => text.match(/\d+(\.\d+)?/g).slice(0, 4).map(Number);
        const luminance = ([r, g, b]) => [r, g, b].map((v) => v / 255)
          .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
          .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
        let behind = input.parentElement;
        while (behind && getComputedStyle(behind).backgroundColor.match(/rgba\(.*, 0\)$/)) behind = behind.parentElement;
        const [a, b] = [luminance(rgb(getComputedStyle(input).borderTopColor)),
                        luminance(rgb(getComputedStyle(behind ?? document.body).backgroundColor))];
        const label = input.labels?.[0];
        return { name: input.name, contrast: (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05),
                 label: label && label.offsetHeight > 0 ? label.innerText.trim() : '' };
      }));
    for (const field of fields) {
      assert.ok(field.contrast >= 3, `${where} ${field.name}: border contrast ${field.contrast.toFixed(2)}`);
      assert.notEqual(field.label, '', `${where} ${field.name}: no visible label`);
    }
  }
  await page.goto(`${base}/entitlements`);
  await shoot(page, 'entitlements-long-name-390', /Entitlements/);

  // The seats' Release buttons, and the users' Set password and Disable, each named for its row.
  await page.goto(`${base}/entitlements/${code}`);
  for (const seat of desk.json(['seats', code])) {
    assert.equal(await page.getByRole('button', { name: `Release seat ${seat.seat} of ${code}`, exact: true }).count(), 1);
  }
  await page.goto(`${base}/users`);
  for (const name of ['Set password for alice', 'Disable alice', `Set password for ${longName}`]) {
    assert.equal(await page.getByRole('button', { name, exact: true }).count(), 1, name);
  }
  await page.context().close();
});

// A list five rows a page: Next and Previous move through it, a heading sorts it keeping the rest,
// and the log is filtered by a kind chosen from its list and by days; at both widths.
test('paged lists and the log\'s filters', async () => {
  for (const width of [1100, 390]) {
    const suffix = width === 1100 ? '' : '-390';
    const page = await newPage(browser);
    await page.setViewportSize({ width, height: 900 });
    await signIn(page, base, 'alice', 'correct horse battery');
    await page.goto(`${base}/entitlements?per=5`);
    const codes = async () => page.locator('#entitlements a.code').allInnerTexts();
    const follow = (link) => Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(link)]);
    const first = await codes();
    assert.equal(first.length, 5);
    await follow('nav.pages a[rel=next] >> nth=0');
    const second = await codes();
    assert.equal(second.length, 5);
    assert.deepEqual(second.filter((c) => first.includes(c)), []);
    await shoot(page, `entitlements-paged${suffix}`, /Entitlements/);
    await follow('nav.pages a[rel=prev] >> nth=0');
    assert.deepEqual(await codes(), first);
    await follow('#entitlements th a:has-text("Licensee")');
    assert.match(page.url(), /per=5.*sort=licensee/);
    const names = await page.locator('#entitlements tbody tr td:nth-child(2)').allInnerTexts();
    assert.deepEqual(names, [...names].sort());
    await follow('a:has-text("Expiring within 30 days")');
    assert.match(await page.locator("main").innerText(), /Ending within 30 days, soonest first/);
    await page.goto(`${base}/log?per=5`);
    await page.selectOption('select[name=kind]', 'entitlement-added');
    await page.fill('input[name=from]', '2000-01-01');
    await follow('button:has-text("Filter")');
    const kinds = await page.locator('#events tbody tr td:nth-child(3)').allInnerTexts();
    assert.equal(kinds.length, 5);
    assert.deepEqual([...new Set(kinds)], ['entitlement-added']);
    assert.equal(await page.locator('select[name=kind]').inputValue(), 'entitlement-added');
    await shoot(page, `log-filters${suffix}`, /Log/);
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(wide <= width, `the log is ${wide} pixels wide`);
    await page.context().close();
  }
});
