// SPDX-License-Identifier: Apache-2.0
// The staff's forms in chromium, at a desktop's width and a phone's: a refused new entitlement or
// change of terms comes back with every value as typed and each problem beside its field, in the
// form's words; Release, Suspend, Disable, Replace and a token's Revoke lead to a page that says
// what will happen, whose Cancel changes nothing; on the users page a user is enabled and given
// another role (never the last admin's), and a token's secret is shown once. Screenshots of the
// refused forms, of the new token's page and of each page that asks are kept with the others in
// tests/web/screenshots/ of the build tree.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { skipUnlessReady } from './desk.mjs';

skipUnlessReady();
const { Desk, Machines, launchChromium, newPage, screenshot, signIn, submit, tempDir } = await import('./desk.mjs');

const dir = tempDir();
const machines = new Machines(dir);
const desk = new Desk(dir);
let base;
let browser;

before(async () => {
  desk.addUser('alice', 'admin', 'correct horse battery');
  base = await desk.serve();
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await desk.stopped();
});

const widths = [['desktop', 1100, ''], ['phone', 390, '-390']];

// A page at `width`, signed in as alice.
async function signedIn(width) {
  const page = await newPage(browser);
  await page.setViewportSize({ width, height: 844 });
  await signIn(page, base, 'alice', 'correct horse battery');
  return page;
}

// Nothing wider than the screen; a phone's page scrolls down, not across.
async function fits(page, width, name) {
  const wide = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(wide <= width, `${name} is ${wide} pixels wide`);
}

// Clicks a button that leads to a GET page; that page's response.
async function follow(page, button) {
  const [response] = await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.locator(button).click()]);
  return response;
}

async function values(page, form) {
  return page.locator(`${form} input:not([type=hidden]), ${form} textarea`).evaluateAll((inputs) =>
    Object.fromEntries(inputs.map((i) => [i.name, i.value])));
}

// The sentence shown beside each field the page marks as wrong, by the field's name; each marked
// field names its sentence as its description.
async function problems(page, form) {
  return page.locator(`${form} [aria-invalid=true]`).evaluateAll((inputs) =>
    Object.fromEntries(inputs.map((i) => [i.name, document.getElementById(i.getAttribute('aria-describedby')).innerText])));
}

for (const [name, width, suffix] of widths) {
  test(`a refused new entitlement keeps every value and marks each problem (${name})`, async () => {
    const page = await signedIn(width);
    await page.goto(`${base}/entitlements/new`);
    const typed = { licensee: `Forms ${name} GmbH`, seats: '4', features: 'pro, reports', bind: 'device,mac',
                    match: '1', ends: '2020-01-01', lease: '30', order: 'PO 7', contact: 'buyer at example.com',
                    notes: 'Paid by wire.\nRenew in March.' };
    for (const [field, value] of Object.entries(typed)) await page.fill(`#new-entitlement [name=${field}]`, value);
    const before = desk.entitlements().length;
    const refused = await submit(page, 'button:has-text("Add")', '/entitlements');
    assert.equal(refused.status(), 400);
    assert.deepEqual(await values(page, '#new-entitlement'), typed);
    const marked = await problems(page, '#new-entitlement');
    assert.deepEqual(Object.keys(marked).sort(), ['bind', 'contact', 'ends']);
    assert.match(marked.bind, /"mac" is not a component/);
    assert.match(marked.ends, /already past/);
    assert.match(marked.contact, /is not an e-mail address/);
    const text = await page.locator('main').innerText();
    assert.doesNotMatch(text, /--/);
    assert.match(text, /3 fields need a change/);
    await screenshot(page, `new-entitlement-refused${suffix}`);
    await fits(page, width, 'the refused form');
    assert.equal(desk.entitlements().length, before);

    // Only the fields named are changed: the rest is added as it was typed.
    await page.fill('input[name=bind]', 'device, first');
    await page.fill('input[name=ends]', '2099-12-31');
    await page.fill('input[name=contact]', 'buyer@example.com');
    const added = await submit(page, 'button:has-text("Add")', '/entitlements');
    assert.equal(added.status(), 303);
    const code = decodeURIComponent(new URL(page.url()).pathname.split('/')[2]);
    const [shown] = desk.json(['entitlement', 'show', code]);
    assert.equal(shown.licensee, typed.licensee);
    assert.equal(shown.seats, 4);
    assert.equal(shown.lease, '30d');
    assert.equal(shown.match, 1);
    assert.deepEqual(shown.bind, ['device', 'first']);
    assert.match(shown.ends, /^2099-12-31T23:59:59Z$/);
    assert.deepEqual([shown.order, shown.contact, shown.notes], ['PO 7', 'buyer@example.com', typed.notes]);
    assert.equal(await page.locator('dd.notes').innerText(), typed.notes);

    // A refused change of terms keeps every edit too.
    await page.fill('#change input[name=licensee]', 'Renamed Ltd');
    await page.fill('#change input[name=lease]', '7');
    await page.fill('#change input[name=ends]', 'tomorrow');
    const change = await submit(page, '#change button:has-text("Change")', `/entitlements/${code}/change`);
    assert.equal(change.status(), 400);
    const kept = await values(page, '#change');
    assert.equal(kept.licensee, 'Renamed Ltd');
    assert.equal(kept.lease, '7');
    assert.equal(kept.ends, 'tomorrow');
    assert.deepEqual(Object.keys(await problems(page, '#change')), ['ends']);
    assert.equal(desk.json(['entitlement', 'show', code])[0].licensee, typed.licensee);
    await page.context().close();
  });

  test(`Release, Suspend, Replace and Disable ask first, and Cancel changes nothing (${name})`, async () => {
    const code = desk.addEntitlement(`Asks ${name} Ltd`, 1, ['--bind', 'device', '--lease', '30d']);
    const machine = width === 1100 ? 21 : 31;
    desk.ok(['grant', '--entitlement', code, '--request-key', desk.requestKey, '--signing-key', desk.signingKey,
             machines.request(machine)]);
    const [seat] = desk.json(['seats', code]);
    const until = seat.licensedUntil.slice(0, 10);
    const user = `temp${name}`;
    desk.addUser(user, 'viewer', 'viewer password 1');
    const state = () => JSON.stringify([desk.entitlements(), desk.json(['seats', '--all', code]), desk.json(['user', 'list'])]);
    const page = await signedIn(width);

    // Each button, the page it leads to, what that page says, and the button that does it.
    const asks = [
      [`/entitlements/${code}`, `button[aria-label="Release seat ${seat.seat} of ${code}"]`,
       `/entitlements/${code}/seats/${seat.seat}/release`, new RegExp(`keeps its license until ${until}`),
       `Release seat ${seat.seat}`, 'confirm-release'],
      [`/entitlements/${code}`, 'button:has-text("Suspend")', `/entitlements/${code}/suspend`,
       /No license is granted under it[^]*stay valid until they expire/, `Suspend ${code}`, 'confirm-suspend'],
      ['/users', `button[aria-label="Disable ${user}"]`, `/users/${user}/disable`,
       new RegExp(`Disable user ${user}[^]*can no longer sign in`), `Disable ${user}`, 'confirm-disable'],
    ];
    // Every seat's Release button within the page's width, not off to the right of a table that scrolls.
    await page.goto(`${base}/entitlements/${code}`);
    const beyond = await page.locator('#seats button').evaluateAll(
      (buttons, w) => buttons.filter((b) => b.getBoundingClientRect().right > w).map((b) => b.getAttribute('aria-label')), width);
    assert.deepEqual(beyond, [], `seats' buttons beyond ${width} pixels`);
    for (const [from, button, path, says, confirm, shot] of asks) {
      await page.goto(`${base}${from}`);
      const before = state();
      const asked = await follow(page, button);
      assert.equal(asked.request().method(), 'GET', path);
      assert.equal(new URL(page.url()).pathname, path);
      assert.match(await page.locator('main').innerText(), says, path);
      assert.equal(await page.locator(`form[method=post][action="${path}"] input[name=csrf]`).count(), 1, path);
      await screenshot(page, `${shot}${suffix}`);
      await fits(page, width, shot);
      await follow(page, 'a:has-text("Cancel")');
      assert.equal(new URL(page.url()).pathname, from, path);
      assert.equal(state(), before, `${path}: Cancel changed something`);

      await page.goto(`${base}${from}`);
      await follow(page, button);
      const done = await submit(page, `button:has-text("${confirm}")`, path);
      assert.equal(done.status(), 303, path);
      assert.notEqual(state(), before, `${path}: nothing changed`);
    }
    assert.match(desk.json(['seats', '--all', code])[0].released ?? '', /\d/);
    assert.equal(desk.json(['entitlement', 'show', code])[0].status, 'suspended');

    // Replace: a full entitlement, another machine's report, the seat's button.
    const full = desk.addEntitlement(`Replaced ${name} Ltd`, 1, ['--bind', 'device']);
    desk.ok(['grant', '--entitlement', full, '--request-key', desk.requestKey, '--signing-key', desk.signingKey,
             machines.request(machine + 1)]);
    const [held] = desk.json(['seats', full]);
    await page.goto(`${base}/requests`);
    await page.setInputFiles('input[name=request]', machines.request(machine + 2));
    await page.fill('input[name=entitlement]', full);
    await submit(page, 'button:has-text("Open")', '/requests');
    const replace = `button[aria-label="Replace seat ${held.seat} of ${full} with this machine"]`;
    const before = JSON.stringify(desk.json(['seats', '--all', full]));
    const asked = await follow(page, replace);
    assert.equal(asked.status(), 200);
    assert.equal(new URL(page.url()).pathname, '/requests/replace');
    assert.match(await page.locator('main').innerText(),
                 new RegExp(`Seat ${held.seat} is released[^]*keeps its license for ever[^]*this is a move`));
    await screenshot(page, `confirm-replace${suffix}`);
    await fits(page, width, 'confirm-replace');
    await follow(page, 'a:has-text("Cancel")');
    assert.equal(JSON.stringify(desk.json(['seats', '--all', full])), before);
    await page.goBack();
    const granted = await submit(page, `button:has-text("Replace seat ${held.seat}")`, '/requests/grant');
    assert.equal(granted.status(), 200);
    assert.match(await page.locator('.granted').innerText(), new RegExp(`seat ${held.seat} released`));
    await page.context().close();
  });

  test(`Users: Enable, Change role (never the last admin's), a token made once and revoked (${name})`, async () => {
    const user = `roles${name}`;
    desk.addUser(user, 'viewer', 'viewer password 1');
    desk.ok(['user', 'disable', user]);
    const shown = () => desk.json(['user', 'list']).find((u) => u.name === user);
    const page = await signedIn(width);
    await page.goto(`${base}/users`);
    const enabled = await submit(page, `button[aria-label="Enable ${user}"]`, `/users/${user}/enable`);
    assert.equal(enabled.status(), 303);
    assert.equal(shown().disabled, false);

    await page.getByRole('combobox', { name: `Role of ${user}`, exact: true }).selectOption('staff');
    const changed = await submit(page, `button[aria-label="Change role of ${user}"]`, `/users/${user}/role`);
    assert.equal(changed.status(), 303);
    assert.equal(shown().role, 'staff');

    // alice is the only admin: her demotion is refused, said at the top of the page, and nothing changes.
    const before = JSON.stringify(desk.json(['user', 'list']));
    await page.getByRole('combobox', { name: 'Role of alice', exact: true }).selectOption('viewer');
    const refused = await submit(page, 'button[aria-label="Change role of alice"]', '/users/alice/role');
    assert.equal(refused.status(), 409);
    assert.match(await page.getByRole('alert').innerText(), /User alice is the last admin who can sign in; nothing is changed/);
    assert.equal(JSON.stringify(desk.json(['user', 'list'])), before);
    await screenshot(page, `users-refused-role${suffix}`);
    await fits(page, width, 'users-refused-role');
    // Every user's controls within the page's width, not off to the right of a table that scrolls.
    const beyond = await page.locator('#users button, #users select, #users input:not([type=hidden])').evaluateAll(
      (controls, w) => controls.filter((c) => c.getBoundingClientRect().right > w).map((c) => c.getAttribute('aria-label')), width);
    assert.deepEqual(beyond, [], `users' controls beyond ${width} pixels`);

    // A token: its secret on the answer, and on no page after it.
    await page.goto(`${base}/users`);
    await page.fill('#add-token input[name=name]', `bot-${name}`);
    await page.selectOption('#add-token select[name=role]', 'admin');
    const made = await submit(page, '#add-token button:has-text("Make token")', '/tokens');
    assert.equal(made.status(), 200);
    assert.equal(new URL(page.url()).pathname, '/tokens');
    const secret = (await page.locator('#token-secret').innerText()).trim();
    assert.match(secret, /^adt_[A-Za-z0-9_-]{43}$/);
    await screenshot(page, `token-made${suffix}`);
    await fits(page, width, 'token-made');
    const token = desk.json(['token', 'list']).find((t) => t.name === `bot-${name}`);
    assert.equal(token.role, 'admin');
    await follow(page, 'a:has-text("Back to users")');
    assert.ok(!(await page.content()).includes(secret), 'the users page shows the secret again');

    const path = `/tokens/${token.id}/revoke`;
    const asked = await follow(page, `button[aria-label="Revoke token ${token.id} (bot-${name})"]`);
    assert.equal(asked.request().method(), 'GET');
    assert.equal(new URL(page.url()).pathname, path);
    assert.match(await page.locator('main').innerText(), /The API refuses it from its next request on/);
    assert.ok(!(await page.content()).includes(secret));
    await screenshot(page, `confirm-revoke${suffix}`);
    await fits(page, width, 'confirm-revoke');
    const revoked = await submit(page, `button:has-text("Revoke token ${token.id}")`, path);
    assert.equal(revoked.status(), 303);
    assert.ok(desk.json(['token', 'list']).find((t) => t.id === token.id).revoked);
    assert.equal(await page.locator(`button[aria-label="Revoke token ${token.id} (bot-${name})"]`).count(), 0);
    await page.context().close();
  });
}
