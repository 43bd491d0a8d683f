'use strict';

// Cross-origin calls from the page, and the settings that choose the allowed origins.

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');
const { readSettings } = require('../src/settings');
const { ACCOUNTS, call, startService } = require('./support');

const preflight = (base, origin, method = 'GET', path = '/devices') =>
  call(base, 'OPTIONS', path, {
    headers: {
      Origin: origin,
      'Access-Control-Request-Method': method,
      'Access-Control-Request-Headers': 'authorization,content-type,x-device-id,x-platform',
    },
  });

describe('with the default origins', () => {
  let service;
  before(async () => {
    service = await startService();
  });
  after(() => service.close());

  for (const origin of ['karvessa://localhost', 'http://localhost:1420']) {
    test(`preflight from ${origin} is allowed`, async () => {
      const reply = await preflight(service.base, origin, 'DELETE', '/devices/dev_1');
      assert.equal(reply.status, 204);
      assert.equal(reply.headers['access-control-allow-origin'], origin);
      assert.equal(reply.headers['access-control-allow-methods'], 'GET, POST, DELETE');
      assert.equal(
        reply.headers['access-control-allow-headers'],
        'Authorization, Content-Type, X-Device-Id, X-Platform',
      );
      assert.match(reply.headers.vary, /Origin/);
      assert.equal(reply.headers['access-control-allow-credentials'], undefined);
    });
  }

  const denied = [
    'https://evil.example',
    'null',
    'karvessa://localhost.evil',
    'http://localhost:1421',
  ];
  for (const origin of denied) {
    test(`preflight from ${origin} is denied`, async () => {
      const reply = await preflight(service.base, origin);
      assert.equal(reply.status, 403);
      assert.equal(reply.body.error.code, 'ORIGIN_NOT_ALLOWED');
      assert.equal(reply.headers['access-control-allow-origin'], undefined);
    });
  }

  test('an allowed origin is named on every reply, a 401 and a 400 included', async () => {
    const origin = 'karvessa://localhost';
    const login = await call(service.base, 'POST', '/auth/login', {
      body: ACCOUNTS.active,
      headers: { Origin: origin },
    });
    assert.equal(login.status, 200);
    assert.equal(login.headers['access-control-allow-origin'], origin);
    const headers = { Origin: origin };
    const unauthorized = await call(service.base, 'GET', '/devices', { headers });
    assert.equal(unauthorized.status, 401);
    assert.equal(unauthorized.headers['access-control-allow-origin'], origin);
    const bad = await call(service.base, 'POST', '/auth/refresh', { raw: '{', headers });
    assert.equal(bad.status, 400);
    assert.equal(bad.headers['access-control-allow-origin'], origin);
  });

  test('a call from a denied origin is refused before it does anything', async () => {
    const reply = await call(service.base, 'POST', '/auth/login', {
      body: ACCOUNTS.active,
      headers: { Origin: 'https://evil.example' },
    });
    assert.equal(reply.status, 403);
    assert.equal(reply.body.error.code, 'ORIGIN_NOT_ALLOWED');
    assert.equal(reply.headers['access-control-allow-origin'], undefined);
  });

  test('calls without Origin (scripts, tests) pass without CORS headers', async () => {
    const reply = await call(service.base, 'POST', '/auth/login', { body: ACCOUNTS.active });
    assert.equal(reply.status, 200);
    assert.equal(reply.headers['access-control-allow-origin'], undefined);
  });
});

test('a configured list replaces the defaults', async () => {
  const { allowedOrigins } = readSettings({
    KV_ACCOUNT_ALLOWED_ORIGINS: ' https://app.karvessa.test/ , ,http://127.0.0.1:5173',
  });
  assert.deepEqual(allowedOrigins, ['https://app.karvessa.test', 'http://127.0.0.1:5173']);
  const service = await startService({ allowedOrigins });
  try {
    assert.equal((await preflight(service.base, 'https://app.karvessa.test')).status, 204);
    assert.equal((await preflight(service.base, 'karvessa://localhost')).status, 403);
  } finally {
    await service.close();
  }
});

describe('settings', () => {
  test('defaults', () => {
    const settings = readSettings({});
    assert.equal(settings.port, 8787);
    assert.equal(settings.accessTtlS, 900);
    assert.deepEqual(settings.allowedOrigins, ['karvessa://localhost', 'http://localhost:1420']);
    assert.match(settings.fixturePath, /fixtures[/\\]accounts\.json$/);
  });

  test('read from the environment', () => {
    const settings = readSettings({
      KV_ACCOUNT_PORT: '0',
      KV_ACCOUNT_ACCESS_TTL_S: '2',
      KV_ACCOUNT_FIXTURE: '/tmp/other.json',
    });
    assert.deepEqual(
      [settings.port, settings.accessTtlS, settings.fixturePath],
      [0, 2, '/tmp/other.json'],
    );
  });

  const refused = [
    { KV_ACCOUNT_ALLOWED_ORIGINS: '*' },
    { KV_ACCOUNT_ALLOWED_ORIGINS: 'karvessa://localhost,https://*.example' },
    { KV_ACCOUNT_PORT: '65536' },
    { KV_ACCOUNT_PORT: '80a' },
    { KV_ACCOUNT_ACCESS_TTL_S: '0' },
    { KV_ACCOUNT_ACCESS_TTL_S: '1.5' },
  ];
  for (const env of refused) {
    test(`refuses ${JSON.stringify(env)}`, () => {
      assert.throws(() => readSettings(env), { name: 'Error', message: /KV_ACCOUNT_/ });
    });
  }
});
