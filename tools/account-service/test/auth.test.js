'use strict';

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');
const { ACCOUNTS, call, signIn, startService } = require('./support');

const ACCESS_TTL_S = 60;
const REFRESH_TTL_S = 3600;

let service;
before(async () => {
  service = await startService({ accessTtlS: ACCESS_TTL_S, refreshTtlS: REFRESH_TTL_S });
});
after(() => service.close());

const subscription = (token) => call(service.base, 'GET', '/subscriptions/current', { token });
const refresh = (refreshToken) =>
  call(service.base, 'POST', '/auth/refresh', { body: { refreshToken } });

function assertError(reply, status, code) {
  assert.equal(reply.status, status);
  assert.equal(reply.body.error.code, code);
  assert.equal(typeof reply.body.error.message, 'string');
  assert.notEqual(reply.body.error.message, '');
}

describe('sign-in', () => {
  const { email, password } = ACCOUNTS.active;
  const bad = 'INVALID_CREDENTIALS';
  const invalid = 'VALIDATION_ERROR';
  // [name, body, status, error code]
  const cases = [
    ['right e-mail and password', { email, password }, 200],
    ['e-mail in other letter case', { email: 'Active@Karvessa.TEST', password }, 200],
    ['wrong password', { email, password: 'demo-owner' }, 401, bad],
    ['password of another account', { email: ACCOUNTS.owner.email, password }, 401, bad],
    ['unknown e-mail', { email: 'nobody@karvessa.test', password }, 401, bad],
    ['no password', { email }, 400, invalid],
    ['password not a string', { email, password: 12345 }, 400, invalid],
  ];
  for (const [name, body, status, code] of cases) {
    test(name, async () => {
      const reply = await call(service.base, 'POST', '/auth/login', { body });
      if (code) {
        assertError(reply, status, code);
        return;
      }
      assert.equal(reply.status, 200);
      assert.deepEqual(Object.keys(reply.body).sort(), ['accessToken', 'refreshToken']);
      assert.match(reply.body.accessToken, /^[\w-]{40,}$/);
      assert.notEqual(reply.body.accessToken, reply.body.refreshToken);
    });
  }

  test('each sign-in gets its own tokens', async () => {
    const first = await signIn(service.base, ACCOUNTS.active);
    const second = await signIn(service.base, ACCOUNTS.active);
    assert.notEqual(first.accessToken, second.accessToken);
    assert.notEqual(first.refreshToken, second.refreshToken);
  });
});

describe('access token', () => {
  test('is required, and a valid one opens the call', async () => {
    const missing = await subscription(undefined);
    assertError(missing, 401, 'UNAUTHORIZED');
    assert.equal(missing.headers['www-authenticate'], 'Bearer');
    assertError(await subscription('not-a-token'), 401, 'TOKEN_INVALID');
    const malformed = await call(service.base, 'GET', '/devices', {
      headers: { Authorization: 'Basic dXNlcjpwYXNz' },
    });
    assertError(malformed, 401, 'UNAUTHORIZED');

    const { accessToken } = await signIn(service.base, ACCOUNTS.active);
    assert.equal((await subscription(accessToken)).status, 200);
  });

  test('expires; the refresh gives a new pair and spends the old refresh token', async () => {
    const first = await signIn(service.base, ACCOUNTS.active);
    service.clock.advance(ACCESS_TTL_S - 1);
    assert.equal((await subscription(first.accessToken)).status, 200);
    service.clock.advance(1);
    const expired = await subscription(first.accessToken);
    assertError(expired, 401, 'TOKEN_EXPIRED');
    assert.equal(expired.headers['www-authenticate'], 'Bearer error="invalid_token"');

    const second = await refresh(first.refreshToken);
    assert.equal(second.status, 200);
    assert.deepEqual(Object.keys(second.body).sort(), ['accessToken', 'refreshToken']);
    assert.notEqual(second.body.refreshToken, first.refreshToken);
    assert.equal((await subscription(second.body.accessToken)).status, 200);

    // The new refresh token rotates in its turn.
    const third = await refresh(second.body.refreshToken);
    assert.equal(third.status, 200);
    assert.equal((await subscription(third.body.accessToken)).status, 200);
  });

  test('reusing a spent refresh token revokes the whole family', async () => {
    const first = await signIn(service.base, ACCOUNTS.active);
    const other = await signIn(service.base, ACCOUNTS.active);
    const second = (await refresh(first.refreshToken)).body;

    assertError(await refresh(first.refreshToken), 401, 'REFRESH_TOKEN_REUSED');
    assertError(await subscription(second.accessToken), 401, 'TOKEN_REVOKED');
    assertError(await refresh(second.refreshToken), 401, 'REFRESH_TOKEN_REVOKED');
    // Another sign-in of the same account is a family of its own.
    assert.equal((await subscription(other.accessToken)).status, 200);
    assert.equal((await refresh(other.refreshToken)).status, 200);
  });

  test('refresh rejects unknown, missing and expired refresh tokens', async () => {
    assertError(await refresh('made-up'), 401, 'REFRESH_TOKEN_INVALID');
    const empty = await call(service.base, 'POST', '/auth/refresh', { body: {} });
    assertError(empty, 400, 'VALIDATION_ERROR');
    // An access token is not a refresh token.
    const pair = await signIn(service.base, ACCOUNTS.active);
    assertError(await refresh(pair.accessToken), 401, 'REFRESH_TOKEN_INVALID');

    service.clock.advance(REFRESH_TTL_S);
    assertError(await refresh(pair.refreshToken), 401, 'REFRESH_TOKEN_EXPIRED');
  });
});

describe('sign-out', () => {
  const logout = (refreshToken, token) =>
    call(service.base, 'POST', '/auth/logout', { body: { refreshToken }, token });

  test('revokes the refresh token and the access tokens of its sign-in only', async () => {
    const pair = await signIn(service.base, ACCOUNTS.member);
    const other = await signIn(service.base, ACCOUNTS.member);
    const reply = await logout(pair.refreshToken, pair.accessToken);
    assert.equal(reply.status, 204);
    assert.equal(reply.body, '');

    assertError(await subscription(pair.accessToken), 401, 'TOKEN_REVOKED');
    assertError(await refresh(pair.refreshToken), 401, 'REFRESH_TOKEN_REVOKED');
    assert.equal((await subscription(other.accessToken)).status, 200);
  });

  test('works with an expired access token, and a second time', async () => {
    const pair = await signIn(service.base, ACCOUNTS.member);
    service.clock.advance(ACCESS_TTL_S + 1);
    assert.equal((await logout(pair.refreshToken, pair.accessToken)).status, 204);
    assert.equal((await logout(pair.refreshToken)).status, 204);
    assertError(await refresh(pair.refreshToken), 401, 'REFRESH_TOKEN_REVOKED');
  });
});

describe('bad request bodies', () => {
  // [name, body, status, error code]
  const bodies = [
    ['invalid JSON', '{"email": "active@karvessa.test",', 400, 'INVALID_JSON'],
    ['empty body', '', 400, 'INVALID_JSON'],
    ['a JSON array', '["active@karvessa.test"]', 400, 'INVALID_JSON'],
    ['JSON null', 'null', 400, 'INVALID_JSON'],
    ['over 64 KiB', `{"email":"${'a'.repeat(64 * 1024)}"}`, 413, 'PAYLOAD_TOO_LARGE'],
  ];
  for (const path of ['/auth/login', '/auth/refresh', '/auth/logout']) {
    for (const [name, raw, status, code] of bodies) {
      test(`${path}: ${name}`, async () => {
        assertError(await call(service.base, 'POST', path, { raw }), status, code);
      });
    }
  }

  test('over 64 KiB without a declared length', async () => {
    const raw = `{"email":"${'a'.repeat(200 * 1024)}"}`;
    const reply = await call(service.base, 'POST', '/auth/login', { raw, chunked: true });
    assertError(reply, 413, 'PAYLOAD_TOO_LARGE');
    const atCapBody = `{"email":"${'a'.repeat(64 * 1024 - 12)}"}`;
    assert.equal(Buffer.byteLength(atCapBody), 64 * 1024);
    const atCap = await call(service.base, 'POST', '/auth/login', {
      raw: atCapBody,
      chunked: true,
    });
    assertError(atCap, 400, 'VALIDATION_ERROR'); // read and parsed: the password is missing
  });

  test('leave the service answering', async () => {
    await call(service.base, 'POST', '/auth/login', { raw: '\u0000\uffff{{{' });
    const login = await call(service.base, 'POST', '/auth/login', { body: ACCOUNTS.active });
    assert.equal(login.status, 200);
  });
});

test('unknown paths and methods get the error body', async () => {
  assertError(await call(service.base, 'GET', '/nothing-here'), 404, 'NOT_FOUND');
  assertError(await call(service.base, 'GET', '/auth/login'), 405, 'METHOD_NOT_ALLOWED');
  const wrongMethod = await call(service.base, 'DELETE', '/devices');
  assertError(wrongMethod, 405, 'METHOD_NOT_ALLOWED');
  assert.equal(wrongMethod.headers.allow, 'GET');
  // The prefix is a path segment of its own.
  assertError(await call(service.base.replace('/v1', '/v1x'), 'GET', '/devices'), 404, 'NOT_FOUND');
});
