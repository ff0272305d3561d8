// SPDX-License-Identifier: Apache-2.0
// The desk's JSON API as an order system drives it, every request and every answer checked against
// the OpenAPI document the desk serves: the document itself by an OpenAPI 3.1 validator, each
// request body and answer by Ajv in JSON Schema 2020-12 mode against the operation's schema.
// Entitlements made (once for an idempotency key), listed a page at a time, read, changed,
// suspended and resumed; users and tokens managed with an admin's token; refusals with their
// stable codes; and every operation of the document driven at least once.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { Desk, SKIP_STATUS, paths, tempDir } from './desk.mjs';

const require = createRequire(path.join(paths.modules, 'package.json'));
const wanted = ['ajv', 'ajv-formats', '@seriousme/openapi-schema-validator'];
const missing = wanted.filter((name) => !fs.existsSync(path.join(paths.modules, 'node_modules', name)));
if (missing.length) {
  console.log(`SKIPPED: ${missing.join(', ')} not installed in ${paths.modules} (the browser_modules test installs them with npm)`);
  process.exit(SKIP_STATUS);
}
const Ajv2020 = require('ajv/dist/2020').default;
const addFormats = require('ajv-formats').default;
const { Validator } = require('@seriousme/openapi-schema-validator');

const inTree = fileURLToPath(new URL('../../../web/openapi.json', import.meta.url));
const dir = tempDir('desk-api-');
const desk = new Desk(dir);
let base;
let doc;
let ajv;
let staff;
let viewer;
let admin;
const driven = new Set();  // "METHOD /path/template" of each operation called

function tokenOf(name, role) {
  const printed = desk.ok(['token', 'add', name, '--role', role]);
  const secret = /adt_[A-Za-z0-9_-]{43}/.exec(printed);
  assert.ok(secret, `token add printed no secret: ${printed}`);
  return secret[0];
}

// The document's path template that `pathname` fits, and its parameters.
function operationOf(method, pathname) {
  for (const [template, item] of Object.entries(doc.paths)) {
    const pattern = new RegExp(`^${template.replace(/\{[^}]+\}/g, '[^/]+').replace(/\./g, '\\.')}$`);
    if (pattern.test(pathname) && item[method.toLowerCase()]) return { template, operation: item[method.toLowerCase()] };
  }
  return null;
}

function validate(schema, value, what) {
  const check = ajv.compile({ $ref: `openapi.json${schema.$ref ?? ''}`, ...(schema.$ref ? {} : schema) });
  assert.ok(check(value), `${what} does not fit the document: ${ajv.errorsText(check.errors)}\n${JSON.stringify(value)}`);
}

function resolved(object) {
  if (!object?.$ref) return object;
  return object.$ref.slice(2).split('/').reduce((at, key) => at[key], doc);
}

// Sends a request, checks its body and the answer against the document; the answer's status,
// headers and parsed body.
async function call(method, pathname, { token, body, raw, type = 'application/json', headers = {} } = {}) {
  const url = new URL(pathname, base);
  const found = operationOf(method, url.pathname);
  const send = { ...headers };
  if (token) send.Authorization = `Bearer ${token}`;
  let payload;
  if (body !== undefined || raw !== undefined) {
    payload = raw ?? JSON.stringify(body);
    send['Content-Type'] = type;
  }
  if (found && body !== undefined && found.operation.requestBody) {
    const media = found.operation.requestBody.content[type];
    if (media) validate(media.schema, body, `the body of ${method} ${url.pathname}`);
  }
  const response = await fetch(url, { method, headers: send, body: payload });
  const text = await response.text();
  assert.match(response.headers.get('content-type') ?? '', /^application\/json/, `${method} ${pathname}: ${text}`);
  const answer = JSON.parse(text);
  if (found) {
    driven.add(`${method} ${found.template}`);
    const responses = found.operation.responses;
    const described = resolved(responses[String(response.status)]);
    assert.ok(described, `${method} ${found.template} answered ${response.status}, which the document does not describe`);
    validate(described.content['application/json'].schema, answer, `${method} ${url.pathname} ${response.status}`);
  }
  if (response.status >= 400) validate({ $ref: '#/components/schemas/Error' }, answer, `${method} ${url.pathname} error`);
  return { status: response.status, headers: response.headers, body: answer };
}

before(async () => {
  staff = tokenOf('orders', 'staff');
  viewer = tokenOf('reports', 'viewer');
  admin = tokenOf('keeper', 'admin');
  base = await desk.serve();
  doc = JSON.parse(await (await fetch(new URL('/api/v1/openapi.json', base))).text());
  ajv = new Ajv2020({ strict: false, allErrors: true });
  addFormats(ajv);
  ajv.addSchema(doc, 'openapi.json');
});

after(async () => {
  await desk.stopped();
});

test('the served document is the one in the tree, and a valid OpenAPI 3.1 document', async () => {
  assert.deepEqual(doc, JSON.parse(fs.readFileSync(inTree, 'utf8')));
  assert.equal(doc.openapi, '3.1.0');
  const result = await new Validator().validate(doc);
  assert.ok(result.valid, JSON.stringify(result.errors, null, 1));
  await call('GET', '/api/v1/openapi.json');
  assert.equal((await call('GET', '/api/v1/health')).body.status, 'ok');
});

test('an order system retrying with one idempotency key makes one entitlement', async () => {
  const order = { licensee: 'Retry Holdings', seats: 3, features: ['pro'], lease: '30d' };
  const key = { 'Idempotency-Key': 'order-1001' };
  const first = await call('POST', '/api/v1/entitlements', { token: staff, body: order, headers: key });
  assert.equal(first.status, 201);
  const made = first.body.entitlement;
  assert.deepEqual([made.licensee, made.seats, made.features, made.lease], ['Retry Holdings', 3, ['pro'], '30d']);
  assert.deepEqual(desk.json(['entitlement', 'show', made.code]), [made]);

  const again = await call('POST', '/api/v1/entitlements', { token: staff, body: order, headers: key });
  assert.equal(again.status, 201);
  assert.equal(again.headers.get('idempotent-replayed'), 'true');
  assert.equal(again.body.entitlement.code, made.code);

  const other = await call('POST', '/api/v1/entitlements', { token: staff, body: { ...order, seats: 4 }, headers: key });
  assert.equal(other.status, 422);
  assert.equal(other.body.error, 'idempotency-key-reused');
  // Another token's key of the same name is its own.
  const second = tokenOf('orders-two', 'staff');
  const theirs = await call('POST', '/api/v1/entitlements', { token: second, body: order, headers: key });
  assert.equal(theirs.status, 201);
  assert.notEqual(theirs.body.entitlement.code, made.code);
  assert.equal(desk.entitlements().filter((e) => e.licensee === 'Retry Holdings').length, 2);
});

test('entitlements listed a page at a time, by licensee text and by status', async () => {
  const codes = [];
  for (const licensee of ['Paged One AG', 'Paged Two AG', 'paged three ag', 'Elsewhere Ltd']) {
    codes.push((await call('POST', '/api/v1/entitlements', { token: staff, body: { licensee } })).body.entitlement.code);
  }
  const seen = [];
  let cursor = '';
  for (let pages = 0; pages < 10; ++pages) {
    const page = await call('GET', `/api/v1/entitlements?search=PAGED&limit=2${cursor ? `&after=${cursor}` : ''}`,
                            { token: viewer });
    assert.equal(page.status, 200);
    assert.ok(page.body.entitlements.length <= 2);
    seen.push(...page.body.entitlements.map((e) => e.code));
    if (page.body.next === null) break;
    cursor = page.body.next;
  }
  assert.deepEqual(seen, codes.slice(0, 3).sort());
  await call('POST', `/api/v1/entitlements/${codes[3]}/suspend`, { token: staff });
  const suspended = await call('GET', '/api/v1/entitlements?status=suspended', { token: viewer });
  assert.deepEqual(suspended.body.entitlements.map((e) => e.code), [codes[3]]);
  const active = await call('GET', '/api/v1/entitlements?status=active&search=elsewhere', { token: viewer });
  assert.deepEqual(active.body.entitlements, []);
  for (const query of ['limit=0', 'limit=201', 'status=gone', 'after=nonsense', 'colour=red']) {
    const refused = await call('GET', `/api/v1/entitlements?${query}`, { token: viewer });
    assert.equal(refused.status, 400, query);
    assert.equal(refused.body.error, 'bad-input', query);
  }
});

test('terms changed, suspended and resumed through the desk, each recorded in the ledger', async () => {
  const made = await call('POST', '/api/v1/entitlements', { token: staff, body: { licensee: 'Changing Co', seats: 2 } });
  const { code } = made.body.entitlement;
  const changed = await call('PATCH', `/api/v1/entitlements/${code}`,
                             { token: staff, body: { seats: 5, ends: '2031-01-31', lease: null, features: ['b', 'a'] } });
  assert.equal(changed.status, 200);
  const e = changed.body.entitlement;
  assert.deepEqual([e.licensee, e.seats, e.ends, e.lease, e.features, e.termsVersion],
                   ['Changing Co', 5, '2031-01-31T23:59:59Z', null, ['a', 'b'], 2]);
  // The order, contact and notes change no terms; null clears one.
  const noted = await call('PATCH', `/api/v1/entitlements/${code}`,
                           { token: staff, body: { order: 'PO-7', contact: 'buyer@example.com', notes: 'Paid.\nBy wire.' } });
  assert.equal(noted.status, 200);
  const n = noted.body.entitlement;
  assert.deepEqual([n.order, n.contact, n.notes, n.termsVersion], ['PO-7', 'buyer@example.com', 'Paid.\nBy wire.', 2]);
  const cleared = await call('PATCH', `/api/v1/entitlements/${code}`, { token: staff, body: { contact: null } });
  assert.deepEqual([cleared.body.entitlement.contact, cleared.body.entitlement.order], ['', 'PO-7']);
  assert.equal((await call('POST', `/api/v1/entitlements/${code}/suspend`, { token: staff, body: {} })).body.entitlement.status,
               'suspended');
  const twice = await call('POST', `/api/v1/entitlements/${code}/suspend`, { token: staff });
  assert.deepEqual([twice.status, twice.body.error], [409, 'refused']);
  assert.equal((await call('POST', `/api/v1/entitlements/${code}/resume`, { token: staff })).body.entitlement.status, 'active');
  const unheld = await call('POST', `/api/v1/entitlements/${code}/seats/7/release`, { token: staff });
  assert.deepEqual([unheld.status, unheld.body.error], [409, 'refused']);
  assert.deepEqual((await call('GET', `/api/v1/entitlements/${code}`, { token: viewer })).body,
                   { entitlement: desk.json(['entitlement', 'show', code])[0], seats: [] });
  const kinds = desk.json(['log']).filter((event) => event.entitlement === code).map((event) => event.kind);
  assert.deepEqual(kinds, ['entitlement-added', 'entitlement-changed', 'entitlement-noted', 'entitlement-noted',
                           'entitlement-suspended', 'entitlement-resumed']);
  assert.equal(desk.run(['log', '--verify']).status, 0);
});

test('refusals carry their stable code and name the member at fault', async () => {
  const { code } = (await call('POST', '/api/v1/entitlements', { token: staff, body: { licensee: 'Refusing Inc' } })).body.entitlement;
  const cases = [
    ['no token', 'POST', '/api/v1/entitlements', { body: { licensee: 'x' } }, 401, 'bad-token'],
    ['unknown token', 'GET', '/api/v1/entitlements', { token: 'adt_nothing' }, 401, 'bad-token'],
    ['viewer adds', 'POST', '/api/v1/entitlements', { token: viewer, body: { licensee: 'x' } }, 403, 'not-allowed'],
    ['viewer changes', 'PATCH', `/api/v1/entitlements/${code}`, { token: viewer, body: { seats: 2 } }, 403, 'not-allowed'],
    ['viewer suspends', 'POST', `/api/v1/entitlements/${code}/suspend`, { token: viewer }, 403, 'not-allowed'],
    ['licensee missing', 'POST', '/api/v1/entitlements', { token: staff, raw: '{"seats":2}' }, 400, 'bad-input', 'licensee'],
    ['seats a string', 'POST', '/api/v1/entitlements', { token: staff, raw: '{"licensee":"x","seats":"2"}' }, 400, 'bad-input', 'seats'],
    ['seats a fraction', 'PATCH', `/api/v1/entitlements/${code}`, { token: staff, raw: '{"seats":1.5}' }, 400, 'bad-input', 'seats'],
    ['too many seats', 'PATCH', `/api/v1/entitlements/${code}`, { token: staff, raw: '{"seats":1000001}' }, 400, 'bad-input', 'seats'],
    ['features not strings', 'POST', '/api/v1/entitlements', { token: staff, raw: '{"licensee":"x","features":[1]}' }, 400, 'bad-input', 'features'],
    ['bad contact', 'PATCH', `/api/v1/entitlements/${code}`, { token: staff, body: { contact: 'nobody' } }, 400, 'bad-input', 'contact'],
    ['bad lease', 'PATCH', `/api/v1/entitlements/${code}`, { token: staff, raw: '{"lease":"soon"}' }, 400, 'bad-input', 'lease'],
    ['ended already', 'PATCH', `/api/v1/entitlements/${code}`, { token: staff, raw: '{"ends":"2001-01-01"}' }, 400, 'bad-input', 'ends'],
    ['unknown member', 'PATCH', `/api/v1/entitlements/${code}`, { token: staff, raw: '{"code":"x"}' }, 400, 'bad-input', 'code'],
    ['body on suspend', 'POST', `/api/v1/entitlements/${code}/suspend`, { token: staff, raw: '{"now":true}' }, 400, 'bad-input', 'now'],
    ['not JSON', 'POST', '/api/v1/entitlements', { token: staff, raw: '{"licensee":' }, 400, 'bad-input'],
    ['two objects', 'POST', '/api/v1/entitlements', { token: staff, raw: '{"licensee":"x"}{}' }, 400, 'bad-input'],
    ['not JSON at all', 'POST', '/api/v1/entitlements', { token: staff, raw: 'licensee=x', type: 'text/plain' }, 415, 'bad-input'],
    ['too large', 'POST', '/api/v1/entitlements', { token: staff, raw: `{"licensee":"${'x'.repeat(20000)}"}` }, 413, 'too-large'],
    ['key too long', 'POST', '/api/v1/entitlements',
     { token: staff, body: { licensee: 'x' }, headers: { 'Idempotency-Key': 'k'.repeat(129) } }, 400, 'bad-input', 'idempotency'],
    ['unknown code', 'GET', '/api/v1/entitlements/00000-00000-00000-00000-00000', { token: viewer }, 404, 'unknown-code'],
    ['unknown change', 'PATCH', '/api/v1/entitlements/00000-00000-00000-00000-00000', { token: staff, body: { seats: 2 } }, 404, 'unknown-code'],
    ['unknown serial', 'GET', `/api/v1/licenses/${'0'.repeat(32)}`, { token: viewer }, 404, 'unknown-serial'],
    ['not a request', 'POST', '/api/v1/activations', { body: { code, request: 'bm90IGEgcmVxdWVzdA==' } }, 400, 'not-a-request'],
    ['DELETE', 'DELETE', `/api/v1/entitlements/${code}`, { token: staff }, 405, 'bad-method'],
    ['no such API', 'GET', '/api/v1/orders', { token: staff }, 404, 'not-found'],
  ];
  for (const [name, method, where, options, status, error, member] of cases) {
    const answer = await call(method, where, options);
    assert.equal(answer.status, status, `${name}: ${JSON.stringify(answer.body)}`);
    assert.equal(answer.body.error, error, name);
    if (member) assert.match(answer.body.message, new RegExp(`\\b${member}\\b`), name);
  }
  assert.equal(desk.entitlements().filter((e) => e.licensee === 'x').length, 0);
});

test('users and tokens managed with an admin token, as the command line then lists them', async () => {
  const added = await call('POST', '/api/v1/users',
                           { token: admin, body: { name: 'ada@example.com', role: 'staff', password: 'a long passphrase' } });
  assert.equal(added.status, 201);
  assert.equal(added.headers.get('location'), '/api/v1/users/ada%40example.com');
  await call('POST', '/api/v1/users', { token: admin, body: { name: 'root', role: 'admin', password: 'another passphrase' } });
  const changed = await call('PATCH', '/api/v1/users/ada@example.com', { token: admin, body: { role: 'viewer', disabled: true } });
  assert.equal(changed.status, 200);
  assert.deepEqual([changed.body.user.role, changed.body.user.disabled], ['viewer', true]);
  assert.deepEqual((await call('GET', '/api/v1/users/ada@example.com', { token: admin })).body, changed.body);
  assert.deepEqual((await call('GET', '/api/v1/users', { token: admin })).body.users, desk.json(['user', 'list']));
  const last = await call('PATCH', '/api/v1/users/root', { token: admin, body: { role: 'staff' } });
  assert.deepEqual([last.status, last.body.error], [409, 'refused']);

  const made = await call('POST', '/api/v1/tokens', { token: admin, body: { name: 'billing', role: 'staff' } });
  assert.equal(made.status, 201);
  assert.match(made.body.secret, /^adt_[A-Za-z0-9_-]{43}$/);
  const { id } = made.body.token;
  assert.equal(made.headers.get('location'), `/api/v1/tokens/${id}`);
  assert.equal((await call('GET', '/api/v1/entitlements', { token: made.body.secret })).status, 200);
  const listed = await call('GET', '/api/v1/tokens', { token: admin });
  assert.deepEqual(listed.body.tokens, desk.json(['token', 'list']));
  assert.ok(!JSON.stringify(listed.body).includes(made.body.secret.slice(4)));
  const revoked = await call('POST', `/api/v1/tokens/${id}/revoke`, { token: admin });
  assert.equal(revoked.status, 200);
  assert.deepEqual((await call('GET', `/api/v1/tokens/${id}`, { token: admin })).body, revoked.body);
  assert.equal((await call('GET', '/api/v1/entitlements', { token: made.body.secret })).status, 401);

  const cases = [
    ['staff lists users', 'GET', '/api/v1/users', { token: staff }, 403, 'not-allowed'],
    ['viewer makes a token', 'POST', '/api/v1/tokens', { token: viewer, body: { name: 'x', role: 'admin' } }, 403, 'not-allowed'],
    ['staff revokes', 'POST', `/api/v1/tokens/${id}/revoke`, { token: staff }, 403, 'not-allowed'],
    ['viewer reads a user', 'GET', '/api/v1/users/root', { token: viewer }, 403, 'not-allowed'],
    ['staff disables', 'PATCH', '/api/v1/users/root', { token: staff, body: { disabled: true } }, 403, 'not-allowed'],
    ['staff reads a token', 'GET', `/api/v1/tokens/${id}`, { token: staff }, 403, 'not-allowed'],
    ['no password', 'POST', '/api/v1/users', { token: admin, raw: '{"name":"bo","role":"staff"}' }, 400, 'bad-input', 'password'],
    ['bad role', 'POST', '/api/v1/tokens', { token: admin, raw: '{"name":"bo","role":"root"}' }, 400, 'bad-input', 'role'],
    ['bad name', 'POST', '/api/v1/users', { token: admin, raw: '{"name":"Bo Bo","role":"staff","password":"long enough"}' },
     400, 'bad-input', 'name'],
    ['disabled a word', 'PATCH', '/api/v1/users/root', { token: admin, raw: '{"disabled":"no"}' }, 400, 'bad-input', 'disabled'],
    ['a form', 'POST', '/api/v1/tokens', { token: admin, raw: 'name=x&role=staff', type: 'application/x-www-form-urlencoded' },
     415, 'bad-input'],
    ['name taken', 'POST', '/api/v1/users', { token: admin, body: { name: 'root', role: 'staff', password: 'long enough' } },
     409, 'refused'],
    ['revoked twice', 'POST', `/api/v1/tokens/${id}/revoke`, { token: admin, body: {} }, 409, 'refused'],
    ['unknown user', 'GET', '/api/v1/users/nobody', { token: admin }, 404, 'unknown-user'],
    ['unknown token', 'GET', '/api/v1/tokens/999', { token: admin }, 404, 'unknown-token'],
  ];
  const before = [desk.json(['user', 'list']), desk.json(['token', 'list'])];
  for (const [name, method, where, options, status, error, member] of cases) {
    const answer = await call(method, where, options);
    assert.equal(answer.status, status, `${name}: ${JSON.stringify(answer.body)}`);
    assert.equal(answer.body.error, error, name);
    if (member) assert.match(answer.body.message, new RegExp(`\\b${member}\\b`), name);
  }
  assert.deepEqual([desk.json(['user', 'list']), desk.json(['token', 'list'])], before);
  assert.equal(desk.run(['log', '--verify']).status, 0);
});

test('every operation the document describes was driven', () => {
  const described = [];
  for (const [template, item] of Object.entries(doc.paths)) {
    for (const method of ['get', 'post', 'patch']) if (item[method]) described.push(`${method.toUpperCase()} ${template}`);
  }
  assert.deepEqual([...driven].filter((op) => described.includes(op)).sort(), described.sort());
});
