'use strict';

// The accounts file: its servers must be usable by the client, and a broken file must be refused
// at start-up with a message that names the fault.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const { describe, test } = require('node:test');
const { FixtureError, buildState } = require('../src/fixture');
const { verifyPassword } = require('../src/passwords');
const { DEFAULT_FIXTURE, DEFAULT_LOCAL_VLESS_PORT } = require('../src/settings');
const { ACCOUNTS } = require('./support');

const fixture = () => JSON.parse(fs.readFileSync(DEFAULT_FIXTURE, 'utf8'));

describe('servers of the fixture', () => {
  const servers = buildState(fixture()).servers.map((server) => {
    const uri = new URL(server.uriTemplate.replace('{uuid}', crypto.randomUUID()));
    return { ...server, uri, params: uri.searchParams };
  });

  for (const { id, uri, params } of servers) {
    test(`${id}: a VLESS URI that the tunnel builder and sing-box accept`, () => {
      assert.equal(uri.protocol, 'vless:');
      assert.match(uri.username, /^[0-9a-f-]{36}$/);
      const security = params.get('security');
      if (security === 'none') {
        // Plain VLESS is for the local server only: nothing but loopback carries it.
        assert.equal(uri.hostname, '127.0.0.1');
        assert.equal(params.get('type'), 'tcp');
        return;
      }
      assert.ok(['tls', 'reality'].includes(security), `security=${security}`);
      assert.ok(params.get('sni'), 'sni');
      if (security === 'reality') {
        // sing-box: REALITY needs uTLS, a 32-byte unpadded base64url key and a short id of at
        // most 8 bytes in hex.
        assert.ok(params.get('fp'), 'fp');
        const pbk = params.get('pbk');
        assert.match(pbk, /^[A-Za-z0-9_-]{43}$/);
        assert.equal(Buffer.from(pbk, 'base64url').length, 32);
        assert.match(params.get('sid'), /^([0-9a-f]{2}){1,8}$/);
      }
      if (params.get('type') === 'ws') {
        assert.equal(security, 'tls');
        assert.ok(params.get('host'), 'host');
        assert.match(params.get('path'), /^\//);
      }
    });
  }

  test('include ws+tls by host name and by IPv4 address, and an inactive one', () => {
    const ws = servers.filter((s) => s.params.get('type') === 'ws');
    assert.ok(ws.some((s) => /^\d+\.\d+\.\d+\.\d+$/.test(s.uri.hostname)));
    assert.ok(ws.some((s) => /^[a-z][a-z0-9.-]*\.test$/.test(s.uri.hostname)));
    assert.ok(servers.some((s) => !s.isActive));
    assert.ok(servers[0].isActive);
  });

  // The page picks the first active server, so a plain "Подключить" goes to the one server that
  // carries traffic here.
  test('the local server comes first, on the port it is given', () => {
    const [first] = servers;
    assert.equal(first.id, 'local-1');
    assert.equal(first.countryCode, '');
    assert.equal(first.uri.host, `127.0.0.1:${DEFAULT_LOCAL_VLESS_PORT}`);
    const moved = buildState(fixture(), Date.now(), { localVlessPort: 20443 }).servers[0];
    assert.equal(new URL(moved.uriTemplate).host, '127.0.0.1:20443');
  });
});

test('the demo passwords match the stored hashes', async () => {
  const accounts = fixture().accounts;
  for (const { email, password } of Object.values(ACCOUNTS)) {
    const account = accounts.find((a) => a.email === email);
    assert.ok(account, email);
    assert.equal(await verifyPassword(password, account.password_hash), true, email);
    assert.equal(await verifyPassword(`${password}x`, account.password_hash), false, email);
  }
});

describe('a broken fixture is refused', () => {
  const account = (data, id) => data.accounts.find((a) => a.id === id);
  // [name, change to the file, expected message]
  const cases = [
    ['unknown plan', (d) => (account(d, 'acc-active').subscription.plan_id = 'gold'), /"gold"/],
    ['duplicate e-mail', (d) => (account(d, 'acc-owner').email = 'ACTIVE@karvessa.test'), /e-mail/],
    [
      'neither subscription nor owner',
      (d) => delete account(d, 'acc-active').subscription,
      /acc-active.*subscription/,
    ],
    [
      'member with its own subscription',
      (d) => (account(d, 'acc-member').subscription = null),
      /acc-member/,
    ],
    [
      'unknown member',
      (d) => account(d, 'acc-owner').shared_account.members.push('acc-ghost'),
      /acc-ghost/,
    ],
    [
      'plain-text password',
      (d) => (account(d, 'acc-full').password_hash = 'demo-full'),
      /password_hash/,
    ],
    ['more devices than allowed', (d) => (account(d, 'acc-full').device_limit = 1), /device_limit/],
    ['bad platform', (d) => (account(d, 'acc-full').devices[0].platform = 'Windows'), /platform/],
    [
      'URI without the user placeholder',
      (d) => (d.servers[0].connection_uri = 'vless://x@h:1'),
      /servers\[0\]/,
    ],
    ['duplicate server', (d) => (d.servers[1].id = d.servers[0].id), /duplicate server/],
    [
      'unknown placeholder in a URI',
      (d) => (d.servers[0].connection_uri = 'vless://{uuid}@127.0.0.1:{local_port}'),
      /servers\[0\].*\{local_port\}/,
    ],
    ['country code of three letters', (d) => (d.servers[1].countryCode = 'FIN'), /countryCode/],
    [
      'user id that is no UUID',
      (d) => (account(d, 'acc-full').vless_uuid = 'full-user'),
      /vless_uuid: expected a UUID/,
    ],
    [
      'user id of two accounts',
      (d) => (account(d, 'acc-full').vless_uuid = account(d, 'acc-active').vless_uuid.toUpperCase()),
      /accounts\[\d\]\.vless_uuid: duplicate/,
    ],
  ];
  for (const [name, breakIt, message] of cases) {
    test(name, () => {
      const data = fixture();
      breakIt(data);
      assert.throws(() => buildState(data), (error) => {
        assert.ok(error instanceof FixtureError, error.stack);
        assert.match(error.message, message);
        return true;
      });
    });
  }

  test('while the file as shipped loads', () => {
    const state = buildState(fixture());
    assert.equal(state.accounts.size, Object.keys(ACCOUNTS).length);
  });
});
