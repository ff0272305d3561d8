// SPDX-License-Identifier: Apache-2.0
// What the web desk refuses in chromium: a viewer sees the pages but no form that changes
// anything, and a POST forged with the viewer's own session and token is 403; a form sent without
// its CSRF token is 403 and changes nothing; a licensee holding markup is shown as text and runs
// nothing.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { skipUnlessReady } from './desk.mjs';

skipUnlessReady();
const { Desk, Machines, launchChromium, newPage, signIn, submit, tempDir } = await import('./desk.mjs');

const dir = tempDir();
const machines = new Machines(dir);
const desk = new Desk(dir);
let base;
let browser;
let code;

before(async () => {
  desk.addUser('vera', 'viewer', 'only looking, thanks');
  desk.addUser('sam', 'staff', 'staff password 1');
  code = desk.addEntitlement('Seen Not Touched GmbH', 2, ['--bind', 'device']);
  desk.ok(['grant', '--entitlement', code, '--request-key', desk.requestKey, '--signing-key', desk.signingKey,
           machines.request(8)]);
  base = await desk.serve();
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await desk.stopped();
});

// The actions of the page's forms that POST (the sign-out form's included).
async function postForms(page) {
  return page.locator('form').evaluateAll((forms) =>
    forms.filter((f) => f.method.toLowerCase() === 'post').map((f) => new URL(f.action).pathname));
}

// The ledger as the command line sees it: entitlements, seats and licenses.
function ledgerState() {
  return JSON.stringify([desk.entitlements(), desk.json(['seats', '--all', code]), desk.licenses().length]);
}

test('a viewer sees every page but no form that changes anything, and a forged POST is 403', async () => {
  const page = await newPage(browser);
  const signedIn = await signIn(page, base, 'vera', 'only looking, thanks');
  assert.equal(signedIn.status(), 303);
  // Every form that POSTs is signing out, but for opening a request on /requests, which reports
  // and changes nothing.
  const pages = [['/entitlements', ['/sign-out']], [`/entitlements/${code}`, ['/sign-out']],
                 ['/requests', ['/sign-out', '/requests']], ['/log', ['/sign-out']]];
  for (const [where, forms] of pages) {
    const response = await page.goto(`${base}${where}`);
    assert.equal(response.status(), 200, where);
    assert.deepEqual(await postForms(page), forms, where);
  }
  await page.goto(`${base}/entitlements/${code}`);
  assert.match(await page.locator('#seats').innerText(), /\b1\b/);
  assert.equal(await page.locator('button:has-text("Release"), button:has-text("Suspend")').count(), 0);
  const users = await page.goto(`${base}/users`);
  assert.equal(users.status(), 403);

  // The viewer's own session and CSRF token (from the sign-out form) make no change allowed.
  await page.goto(`${base}/entitlements`);
  const csrf = await page.locator('form[action="/sign-out"] input[name=csrf]').inputValue();
  assert.ok(csrf.length >= 16, 'the sign-out form carries the session token');
  const state = ledgerState();
  const forged = [
    ['/entitlements', { csrf, licensee: 'Forged Ltd', seats: '9', features: '', bind: 'device', match: '', ends: '', lease: '' }],
    [`/entitlements/${code}/suspend`, { csrf }],
    [`/entitlements/${code}/change`, { csrf, licensee: 'Changed', seats: '9', features: '', bind: 'device', match: '', ends: '', lease: '' }],
    [`/entitlements/${code}/seats/1/release`, { csrf }],
  ];
  for (const [action, form] of forged) {
    const response = await page.request.post(`${base}${action}`, { form, maxRedirects: 0 });
    assert.equal(response.status(), 403, action);
    // Refused for the role, not for a missing session or token.
    assert.match(await response.text(), /role may not change/, action);
  }
  assert.equal(ledgerState(), state);
  await page.context().close();
});

test('a form sent without its CSRF token, or with another, is refused with 403 and changes nothing', async () => {
  const page = await newPage(browser);
  await signIn(page, base, 'sam', 'staff password 1');
  const state = ledgerState();

  // The new-entitlement form, filled in, its hidden token taken out before it is sent.
  await page.goto(`${base}/entitlements/new`);
  await page.fill('input[name=licensee]', 'No Token Ltd');
  await page.fill('input[name=seats]', '3');
  await page.locator('form[action="/entitlements"] input[name=csrf]').evaluate((input) => input.remove());
  const added = await submit(page, 'button:has-text("Add")', '/entitlements');
  assert.equal(added.status(), 403);
  assert.match(await page.locator('body').innerText(), /nothing was changed/i);

  // Suspending, with a token that is not this session's, on the page that asks first.
  await page.goto(`${base}/entitlements/${code}/suspend`);
  await page.locator(`form[action="/entitlements/${code}/suspend"] input[name=csrf]`)
    .evaluate((input) => { input.value = 'A'.repeat(input.value.length || 43); });
  const suspended = await submit(page, `button:has-text("Suspend ${code}")`, `/entitlements/${code}/suspend`);
  assert.equal(suspended.status(), 403);

  // Signing out without the token does not sign out either.
  const kept = await page.request.post(`${base}/sign-out`, { form: {}, maxRedirects: 0 });
  assert.equal(kept.status(), 403);
  assert.equal(new URL((await page.goto(`${base}/entitlements`)).url()).pathname, '/entitlements');

  assert.equal(ledgerState(), state);
  await page.context().close();
});

test('a licensee holding <script> is shown as text and runs nothing', async () => {
  const markup = '<script>alert(1)</script>';
  const page = await newPage(browser);
  await signIn(page, base, 'sam', 'staff password 1');
  await page.goto(`${base}/entitlements/new`);
  await page.fill('input[name=licensee]', markup);
  await page.fill('input[name=seats]', '1');
  await submit(page, 'button:has-text("Add")', '/entitlements');
  const added = decodeURIComponent(new URL(page.url()).pathname.split('/')[2]);
  assert.equal(desk.entitlements().find((e) => e.code === added)?.licensee, markup);

  const shown = [
    ['/entitlements', () => page.locator('#entitlements tr', { hasText: added }).locator('td').nth(1)],
    [`/entitlements/${added}`, () => page.getByText(markup, { exact: true }).first()],
    [`/entitlements?q=${encodeURIComponent(markup)}`, () => page.locator('input[name=q]')],
    [`/log?entitlement=${added}`, () => page.locator('#events')],
  ];
  for (const [where, locate] of shown) {
    await page.goto(`${base}${where}`);
    const element = locate();
    const text = where.includes('?q=') ? await element.inputValue() : await element.innerText();
    assert.ok(text.includes(markup), `${where}: ${text}`);
    assert.equal(await page.locator('script').count(), 0, where);
  }
  // The change form holds it as its value, not as markup.
  await page.goto(`${base}/entitlements/${added}`);
  assert.equal(await page.locator('form[action$="/change"] input[name=licensee]').inputValue(), markup);
  assert.deepEqual(page.dialogs, []);
  await page.context().close();
});
