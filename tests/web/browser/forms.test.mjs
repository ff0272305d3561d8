// SPDX-License-Identifier: Apache-2.0
// The staff's forms in chromium, at a desktop's width and a phone's: a refused new entitlement or
// change of terms comes back with every value as typed and each problem beside its field, in the
// form's words. Screenshots of the refused form are kept with the others in tests/web/screenshots/
// of the build tree.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { skipUnlessReady } from './desk.mjs';

skipUnlessReady();
const { Desk, launchChromium, newPage, screenshot, signIn, submit, tempDir } = await import('./desk.mjs');

const dir = tempDir();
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
  return page.locator(`${form} input:not([type=hidden])`).evaluateAll((inputs) =>
    Object.fromEntries(inputs.map((i) => [i.name, i.value])));
}

// The sentence shown beside each field the page marks as wrong, by the field's name; each marked
// field names its sentence as its description.
async function problems(page, form) {
  return page.locator(`${form} input[aria-invalid=true]`).evaluateAll((inputs) =>
    Object.fromEntries(inputs.map((i) => [i.name, document.getElementById(i.getAttribute('aria-describedby')).innerText])));
}

for (const [name, width, suffix] of widths) {
  test(`a refused new entitlement keeps every value and marks each problem (${name})`, async () => {
    const page = await signedIn(width);
    await page.goto(`${base}/entitlements/new`);
    const typed = { licensee: `Forms ${name} GmbH`, seats: '4', features: 'pro, reports', bind: 'device,mac',
                    match: '1', ends: '2020-01-01', lease: '30' };
    for (const [field, value] of Object.entries(typed)) await page.fill(`input[name=${field}]`, value);
    const before = desk.entitlements().length;
    const refused = await submit(page, 'button:has-text("Add")', '/entitlements');
    assert.equal(refused.status(), 400);
    assert.deepEqual(await values(page, '#new-entitlement'), typed);
    const marked = await problems(page, '#new-entitlement');
    assert.deepEqual(Object.keys(marked).sort(), ['bind', 'ends']);
    assert.match(marked.bind, /"mac" is not a component/);
    assert.match(marked.ends, /already past/);
    const text = await page.locator('main').innerText();
    assert.doesNotMatch(text, /--/);
    assert.match(text, /2 fields need a change/);
    await screenshot(page, `new-entitlement-refused${suffix}`);
    await fits(page, width, 'the refused form');
    assert.equal(desk.entitlements().length, before);

    // Only the two fields named are changed: the rest is added as it was typed.
    await page.fill('input[name=bind]', 'device, first');
    await page.fill('input[name=ends]', '2099-12-31');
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

}
