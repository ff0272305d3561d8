// SPDX-License-Identifier: Apache-2.0
// Support staff at the web desk in chromium: signing in (and a wrong password), adding an
// entitlement, handling a machine's request, granting and downloading its license, which
// activation-check on that machine finds valid; an entitlement whose seats are all held refuses
// another machine and lists its seats, and "Replace seat N" moves a seat to it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { skipUnlessReady } from './desk.mjs';

skipUnlessReady();
const { Desk, Machines, download, launchChromium, newPage, signIn, submit, tempDir } = await import('./desk.mjs');

const dir = tempDir();
const machines = new Machines(dir);
const desk = new Desk(dir);
let base;
let browser;

before(async () => {
  desk.addUser('alice', 'staff', 'correct horse battery');
  base = await desk.serve();
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await desk.stopped();
});

function firstLine(text) {
  return text.split('\n')[0];
}

// Opens machine n's request on /requests against `code`; the report's page.
async function openRequest(page, n, code) {
  await page.goto(`${base}/requests`);
  await page.setInputFiles('input[name=request]', machines.request(n));
  await page.fill('input[name=entitlement]', code);
  const response = await submit(page, 'button:has-text("Open")', '/requests');
  assert.equal(response.status(), 200, await page.content());
  return response;
}

// Downloads the license the page links to and checks it on machine n; the check's output.
// Staff's downloads are named after the licensee (`named`, made safe) and the serial.
async function downloadAndCheck(page, n, name, named) {
  const file = path.join(dir, name);
  const started = await download(page, 'a:has-text("Download license")', file);
  assert.match(started.suggestedFilename(), new RegExp(`^${named}-[0-9a-f]{32}\\.lic$`));
  const checked = machines.check(n, file);
  assert.equal(checked.status, 0, checked.out + checked.err);
  assert.equal(firstLine(checked.out), 'valid');
  return { file, checked };
}

test('staff sign in, add an entitlement, grant a request and download a license that is valid', async () => {
  const page = await newPage(browser);
  const signedIn = await signIn(page, base, 'alice', 'correct horse battery');
  assert.equal(signedIn.status(), 303);
  assert.equal(new URL(page.url()).pathname, '/entitlements');
  assert.match(await page.locator('header').innerText(), /alice/);
  assert.equal(await page.locator('form[action="/sign-out"]').count(), 1);

  await page.click('a:has-text("New entitlement")');
  assert.equal(new URL(page.url()).pathname, '/entitlements/new');
  await page.fill('input[name=licensee]', 'Example GmbH');
  await page.fill('input[name=seats]', '2');
  await page.fill('input[name=features]', 'pro, reports');
  await page.fill('input[name=bind]', 'device');
  const added = await submit(page, 'button:has-text("Add")', '/entitlements');
  assert.equal(added.status(), 303);
  const code = decodeURIComponent(new URL(page.url()).pathname.split('/')[2]);
  const [listed] = desk.entitlements().filter((e) => e.code === code);
  assert.ok(listed, `${code} is not in the ledger: ${JSON.stringify(desk.entitlements())}`);
  assert.equal(listed.licensee, 'Example GmbH');

  await openRequest(page, 1, code);
  assert.match(await page.locator('.verified').innerText(), /Verified/);
  assert.equal(await page.locator('#resemblance').count(), 1);
  const granted = await submit(page, 'button:has-text("Grant")', '/requests/grant');
  assert.equal(granted.status(), 200);
  const notice = await page.locator('.granted').innerText();
  assert.match(notice, /Granted/);
  const serial = (await page.locator('code').filter({ hasText: /^[0-9a-f]{32}$/ }).first().innerText()).trim();
  assert.match(serial, /^[0-9a-f]{32}$/);
  assert.equal(await page.locator('a:has-text("Download license")').getAttribute('href'), `/licenses/${serial}`);

  const { file, checked } = await downloadAndCheck(page, 1, 'staff.lic', 'Example_GmbH');
  assert.match(checked.out, /\n {2}device +matches\n/);
  // The same file is no license for another machine.
  const elsewhere = machines.check(2, file);
  assert.equal(elsewhere.status, 1, elsewhere.out);
  assert.match(firstLine(elsewhere.out), /^other-machine/);

  // The entitlement's page shows the seat and the license.
  await page.goto(`${base}/entitlements/${code}`);
  assert.equal(await page.locator('#seats tbody tr').count(), 1);
  assert.match(await page.locator('#licenses').innerText(), new RegExp(serial));
  await page.goto(`${base}/entitlements`);
  assert.match(await page.locator('#entitlements tr', { hasText: code }).innerText(), /1 of 2/);

  // Signing out ends the session: the staff's pages send this browser to sign in again.
  await submit(page, 'button:has-text("Sign out")', '/sign-out');
  await page.goto(`${base}/entitlements`);
  assert.equal(new URL(page.url()).pathname, '/sign-in');
  await page.context().close();
});

test('a wrong password is refused with 401 and says so', async () => {
  const page = await newPage(browser);
  const refused = await signIn(page, base, 'alice', 'not her password');
  assert.equal(refused.status(), 401);
  assert.match(await page.locator('body').innerText(), /Wrong name or password\./);
  const stranger = await signIn(page, base, 'mallory', 'correct horse battery');
  assert.equal(stranger.status(), 401);
  assert.match(await page.locator('body').innerText(), /Wrong name or password\./);
  // Still signed out: the staff's pages send this browser to sign in.
  await page.goto(`${base}/entitlements`);
  assert.equal(new URL(page.url()).pathname, '/sign-in');
  await page.context().close();
});

test('a full entitlement refuses another machine, listing its seats, and a seat is replaced', async () => {
  const code = desk.addEntitlement('Full House Ltd', 1, ['--bind', 'device']);
  const page = await newPage(browser);
  await signIn(page, base, 'alice', 'correct horse battery');

  await openRequest(page, 3, code);
  await submit(page, 'button:has-text("Grant")', '/requests/grant');
  await downloadAndCheck(page, 3, 'seated.lic', 'Full_House_Ltd');

  const [seat] = desk.json(['seats', code]);
  const replaceButton = `button:has-text("Replace seat ${seat.seat}")`;

  // Machine 4: the report shows the seat machine 3 holds, with a button to replace it.
  await openRequest(page, 4, code);
  assert.match(await page.locator('body').innerText(), /1 of 1 seats held/);
  assert.equal(await page.locator('#resemblance tbody tr').count(), 1);
  assert.equal(await page.locator(replaceButton).count(), 1);

  // Granting it a seat anyway is refused, and the seat is listed with the refusal.
  const refused = await submit(page, 'button:has-text("Grant")', '/requests/grant');
  assert.equal(refused.status(), 409);
  assert.match(await page.locator('.refused').innerText(), /Not granted/);
  const listed = page.locator('#resemblance tbody tr');
  assert.equal(await listed.count(), 1);
  assert.equal((await listed.locator('td').first().innerText()).trim(), String(seat.seat));
  assert.equal(await page.locator(replaceButton).count(), 1);
  assert.deepEqual(desk.json(['seats', code]), [seat]);

  // Replacing the seat from the refusal asks first, then moves it to machine 4, whose license is
  // valid there.
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.locator(replaceButton).click()]);
  assert.equal(new URL(page.url()).pathname, '/requests/replace');
  assert.deepEqual(desk.json(['seats', code]), [seat]);
  const replaced = await submit(page, replaceButton, '/requests/grant');
  assert.equal(replaced.status(), 200);
  assert.match(await page.locator('.granted').innerText(), new RegExp(`seat ${seat.seat} released`));
  // The old machine keeps its license, which never expires here: the page says so.
  assert.match(await page.locator('body').innerText(), /Moved: the machine of seat \d+ keeps its license for ever/);
  await downloadAndCheck(page, 4, 'replaced.lic', 'Full_House_Ltd');
  const seatsAfter = desk.json(['seats', '--all', code]);
  const live = seatsAfter.filter((s) => s.released === null);
  assert.equal(live.length, 1, JSON.stringify(seatsAfter));
  assert.notDeepEqual(live[0].components, seat.components);
  assert.notEqual(seatsAfter.find((s) => s.seat === seat.seat).released, null);
  await page.context().close();
});

test('a release on the entitlement page says until when the machine keeps its license', async () => {
  const code = desk.addEntitlement('Leased Ltd', 1, ['--bind', 'device', '--lease', '30d']);
  desk.ok(['grant', '--entitlement', code, '--request-key', desk.requestKey, '--signing-key', desk.signingKey,
           machines.request(5)]);
  const [seat] = desk.json(['seats', code]);
  const until = seat.licensedUntil.slice(0, 10);
  const page = await newPage(browser);
  await signIn(page, base, 'alice', 'correct horse battery');
  await page.goto(`${base}/entitlements/${code}`);
  const row = page.locator('#seats tbody tr').first();
  assert.match(await row.innerText(), new RegExp(`Its machine keeps its license until ${until}`));
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.locator('#seats button:has-text("Release")').click()]);
  assert.match(await page.locator('main').innerText(), new RegExp(`Its machine keeps its license until ${until}`));
  const released = await submit(page, `button:has-text("Release seat ${seat.seat}")`,
                                `/entitlements/${code}/seats/${seat.seat}/release`);
  assert.ok(released.status() < 400, String(released.status()));
  await page.goto(`${base}/entitlements/${code}`);
  assert.match(await page.locator('#seats tbody tr').first().innerText(), new RegExp(`releasing until ${until}`));
  // The seat counts until then: another machine is refused.
  const refused = desk.run(['grant', '--entitlement', code, '--request-key', desk.requestKey, '--signing-key',
                            desk.signingKey, machines.request(6)]);
  assert.equal(refused.status, 1);
  assert.match(refused.err, /released seats whose licenses still run/);
  await page.context().close();
});
