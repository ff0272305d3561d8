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
