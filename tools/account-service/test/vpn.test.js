'use strict';

// Servers, connection URIs and the devices bound by the "/vpn/" calls.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { afterEach, beforeEach, describe, test } = require('node:test');
const { ACCOUNTS, call, device, signIn, startService } = require('./support');

// Each test gets a fresh service: devices bound by one test must not change the next.
let service;
beforeEach(async () => {
  service = await startService();
});
afterEach(() => service.close());

async function tokenOf(kind) {
  return (await signIn(service.base, ACCOUNTS[kind])).accessToken;
}
const servers = (token, headers) => call(service.base, 'GET', '/vpn/servers', { token, headers });
const config = (token, headers, serverId) =>
  call(service.base, 'GET', `/vpn/config?server_id=${encodeURIComponent(serverId)}`, {
    token,
    headers,
  });
const devices = (token, headers = {}) => call(service.base, 'GET', '/devices', { token, headers });
const unbind = (token, id) =>
  call(service.base, 'DELETE', `/devices/${encodeURIComponent(id)}`, { token });

function assertError(reply, status, code) {
  assert.equal(reply.status, status, JSON.stringify(reply.body));
  assert.equal(reply.body.error.code, code);
  assert.ok(reply.body.error.message.length > 0);
}

describe('servers and connection', () => {
  test('the list holds id, name, countryCode and isActive only; one is inactive', async () => {
    const reply = await servers(await tokenOf('active'), device());
    assert.equal(reply.status, 200);
    assert.ok(Array.isArray(reply.body) && reply.body.length >= 3);
    for (const server of reply.body) {
      assert.deepEqual(Object.keys(server), ['id', 'name', 'countryCode', 'isActive']);
      assert.match(server.countryCode, /^([A-Z]{2})?$/);
    }
    assert.deepEqual(reply.body[0], {
      id: 'local-1',
      name: 'Этот компьютер · локальный сервер',
      countryCode: '',
      isActive: true,
    });
    assert.deepEqual(
      reply.body.filter((s) => !s.isActive).map((s) => s.id),
      ['us-nyc-1'],
    );
  });

  test("the connection URI carries the account's own user id", async () => {
    const headers = device();
    const active = await config(await tokenOf('active'), headers, 'nl-ams-1');
    assert.equal(active.status, 200);
    assert.deepEqual(Object.keys(active.body), ['connection_uri', 'server']);
    assert.deepEqual(active.body.server, { name: 'Нидерланды · Амстердам' });
    const uri = new URL(active.body.connection_uri);
    assert.equal(uri.protocol, 'vless:');
    assert.equal(uri.host, 'vpn-nl.karvessa.test:443');
    const userId = service.state.byEmail.get(ACCOUNTS.active.email).vlessUuid;
    assert.equal(uri.username, userId);

    const owner = await config(await tokenOf('owner'), headers, 'nl-ams-1');
    assert.notEqual(new URL(owner.body.connection_uri).username, userId);
  });

  test('the local server is plain VLESS to this computer', async () => {
    const reply = await config(await tokenOf('member'), device(), 'local-1');
    assert.equal(reply.status, 200);
    const userId = service.state.byEmail.get(ACCOUNTS.member.email).vlessUuid;
    assert.equal(
      reply.body.connection_uri,
      `vless://${userId}@127.0.0.1:8790?encryption=none&security=none&type=tcp#LOCAL`,
    );
    assert.deepEqual(reply.body.server, { name: 'Этот компьютер · локальный сервер' });
  });

  test('config needs a known, active server', async () => {
    const token = await tokenOf('active');
    const headers = device();
    assertError(await config(token, headers, ''), 400, 'VALIDATION_ERROR');
    assertError(await config(token, headers, 'xx-nowhere-1'), 404, 'SERVER_NOT_FOUND');
    assertError(await config(token, headers, 'us-nyc-1'), 409, 'SERVER_UNAVAILABLE');
  });

  test('an ended subscription, or none, gives SUBSCRIPTION_EXPIRED and binds nothing', async () => {
    for (const kind of ['expired', 'nosub']) {
      const token = await tokenOf(kind);
      assertError(await servers(token, device()), 403, 'SUBSCRIPTION_EXPIRED');
      assertError(await config(token, device(), 'fi-hel-1'), 403, 'SUBSCRIPTION_EXPIRED');
      assert.equal((await devices(token)).body.used, 0);
    }
  });

  test('a subscription ends while the service runs', async () => {
    const token = await tokenOf('full');
    const headers = device(service.state.byEmail.get(ACCOUNTS.full.email).devices[0].key);
    assert.equal((await servers(token, headers)).status, 200);
    service.clock.advance(45 * 86400);
    assertError(await servers(token, headers), 403, 'SUBSCRIPTION_EXPIRED');
  });

  test('the device headers are required', async () => {
    const token = await tokenOf('active');
    assertError(await servers(token, {}), 400, 'DEVICE_ID_REQUIRED');
    assertError(await servers(token, { 'X-Device-Id': 'a b' }), 400, 'DEVICE_ID_REQUIRED');
    const noPlatform = { 'X-Device-Id': crypto.randomUUID() };
    assertError(await servers(token, noPlatform), 400, 'INVALID_PLATFORM');
    const badPlatform = { ...noPlatform, 'X-Platform': 'amiga' };
    assertError(await servers(token, badPlatform), 400, 'INVALID_PLATFORM');
    assert.equal((await devices(token)).body.used, 1); // the fixture's own device only
  });
});

describe('devices', () => {
  test('the first /vpn/ call binds the device; later calls update last_seen only', async () => {
    const token = await tokenOf('owner');
    const headers = device();
    assert.deepEqual((await devices(token)).body, { devices: [], used: 0, max: 5 });

    const boundAt = service.clock.now();
    assert.equal((await servers(token, headers)).status, 200);
    service.clock.advance(90);
    assert.equal((await config(token, headers, 'de-fra-1')).status, 200);

    const list = (await devices(token, headers)).body;
    assert.equal(list.used, 1);
    assert.equal(list.max, 5);
    assert.equal(list.devices.length, 1);
    const [bound] = list.devices;
    const members = ['id', 'platform', 'is_current', 'last_seen', 'created_at'];
    assert.deepEqual(Object.keys(bound), members);
    assert.equal(bound.platform, 'windows');
    assert.equal(bound.is_current, true);
    assert.equal(bound.created_at, new Date(boundAt).toISOString());
    assert.equal(bound.last_seen, new Date(boundAt + 90_000).toISOString());
    // The id is the service's own, not the X-Device-Id that the client sent.
    assert.notEqual(bound.id, headers['X-Device-Id']);
  });

  test('a Linux computer is bound with its own platform word', async () => {
    const token = await tokenOf('owner');
    const headers = { ...device(), 'X-Platform': 'linux' };
    assert.equal((await servers(token, headers)).status, 200);
    const list = (await devices(token, headers)).body;
    assert.deepEqual(
      list.devices.map((d) => [d.platform, d.is_current]),
      [['linux', true]],
    );
  });

  test('is_current follows the X-Device-Id of the /devices call', async () => {
    const token = await tokenOf('active');
    const fixtureDevice = service.state.byEmail.get(ACCOUNTS.active.email).devices[0];
    const mine = device();
    await servers(token, mine);
    const current = async (headers) =>
      (await devices(token, headers)).body.devices.map((d) => [d.platform, d.is_current]);

    assert.deepEqual(await current(mine), [['macos', false], ['windows', true]]);
    const other = device(fixtureDevice.key);
    assert.deepEqual(await current(other), [['macos', true], ['windows', false]]);
    assert.deepEqual(await current({}), [['macos', false], ['windows', false]]);
  });

  test('a device that was never active has no last_seen', async () => {
    const list = (await devices(await tokenOf('full'))).body;
    assert.deepEqual(
      list.devices.map((d) => [d.platform, 'last_seen' in d]),
      [['android', true], ['ios', false]],
    );
  });

  test('at the limit a new device gets DEVICE_LIMIT_EXCEEDED; bound ones still work', async () => {
    const token = await tokenOf('full');
    const [oldKey, youngKey] = service.state.byEmail
      .get(ACCOUNTS.full.email)
      .devices.map((d) => d.key);
    const newcomer = device();
    assertError(await servers(token, newcomer), 403, 'DEVICE_LIMIT_EXCEEDED');
    assertError(await config(token, newcomer, 'fi-hel-1'), 403, 'DEVICE_LIMIT_EXCEEDED');
    assert.equal((await config(token, device(youngKey), 'fi-hel-1')).status, 200);
    const full = (await devices(token)).body;
    assert.deepEqual([full.used, full.max], [2, 2]);

    // Unbinding one makes room for the newcomer, which is then current.
    const [oldest] = full.devices;
    const removed = await unbind(token, oldest.id);
    assert.equal(removed.status, 204);
    assert.equal((await servers(token, newcomer)).status, 200);
    const after = (await devices(token, newcomer)).body;
    assert.equal(after.used, 2);
    assert.equal(after.devices.some((d) => d.id === oldest.id), false);
    assert.equal(after.devices.filter((d) => d.is_current).length, 1);

    // The unbound device is a new one now, and the account is full again.
    assertError(await servers(token, device(oldKey)), 403, 'DEVICE_LIMIT_EXCEEDED');
  });

  test('the limit counts the devices of each account separately', async () => {
    const headers = device();
    assertError(await servers(await tokenOf('full'), headers), 403, 'DEVICE_LIMIT_EXCEEDED');
    assert.equal((await servers(await tokenOf('member'), headers)).status, 200);
  });

  test('unbinding an unknown device, or one of another account, gives 404', async () => {
    const token = await tokenOf('active');
    const othersDevice = service.state.byEmail.get(ACCOUNTS.full.email).devices[0];
    assertError(await unbind(token, 'dev_0000000000000000'), 404, 'DEVICE_NOT_FOUND');
    assertError(await unbind(token, othersDevice.id), 404, 'DEVICE_NOT_FOUND');
    const malformed = await call(service.base, 'DELETE', '/devices/%E0%A4%A', { token });
    assertError(malformed, 404, 'NOT_FOUND');
    assert.equal((await devices(await tokenOf('full'))).body.used, 2);

    const [own] = (await devices(token)).body.devices;
    assert.equal((await unbind(token, own.id)).status, 204);
    assertError(await unbind(token, own.id), 404, 'DEVICE_NOT_FOUND');
  });

  test('the device calls need a valid access token', async () => {
    assert.equal((await servers(undefined, device())).status, 401);
    assert.equal((await devices('nope')).status, 401);
    const fixtureDevice = service.state.byEmail.get(ACCOUNTS.full.email).devices[0];
    assert.equal((await unbind(undefined, fixtureDevice.id)).status, 401);
    assert.equal((await devices(await tokenOf('full'))).body.used, 2);
  });
});
