'use strict';

// Shared by the tests: a service on a free port with its own clock, and a small HTTP client.

const crypto = require('node:crypto');
const http = require('node:http');
const { loadFixture } = require('../src/fixture');
const { createAccountService, listen } = require('../src/service');
const { DEFAULT_FIXTURE, DEFAULT_ORIGINS } = require('../src/settings');

// The demo accounts of fixtures/accounts.json.
const ACCOUNTS = {
  active: { email: 'active@karvessa.test', password: 'demo-active' },
  owner: { email: 'owner@karvessa.test', password: 'demo-owner' },
  member: { email: 'member@karvessa.test', password: 'demo-member' },
  nosub: { email: 'nosub@karvessa.test', password: 'demo-nosub' },
  expired: { email: 'expired@karvessa.test', password: 'demo-expired' },
  full: { email: 'full@karvessa.test', password: 'demo-full' },
};

class Clock {
  constructor() {
    this.ms = Date.UTC(2030, 0, 15, 12, 0, 0);
    this.now = () => this.ms;
  }

  advance(seconds) {
    this.ms += seconds * 1000;
  }
}

async function startService(options = {}) {
  const clock = options.clock ?? new Clock();
  const state = loadFixture(DEFAULT_FIXTURE, clock.now());
  const server = createAccountService({
    state,
    // Long enough by default for tests that move the clock by days.
    accessTtlS: options.accessTtlS ?? 400 * 86400,
    refreshTtlS: options.refreshTtlS ?? 800 * 86400,
    allowedOrigins: options.allowedOrigins ?? DEFAULT_ORIGINS,
    now: clock.now,
  });
  const base = await listen(server, 0);
  const close = () =>
    new Promise((resolve) => {
      server.close(resolve);
      server.closeAllConnections();
    });
  return { base, clock, state, close };
}

// One request. body: an object sent as JSON; raw: a string or Buffer sent as it is; chunked: send
// it without Content-Length. Gives { status, headers, body } with body parsed when the reply is
// JSON.
function call(base, method, path, { token, headers = {}, body, raw, chunked = false } = {}) {
  const url = new URL(base + path);
  const payload = raw ?? (body === undefined ? undefined : JSON.stringify(body));
  const allHeaders = { ...headers };
  if (token) allHeaders.Authorization = `Bearer ${token}`;
  if (payload !== undefined) {
    allHeaders['Content-Type'] ??= 'application/json';
    if (!chunked) allHeaders['Content-Length'] = Buffer.byteLength(payload);
  }
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers: allHeaders }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        const json = (res.headers['content-type'] ?? '').startsWith('application/json');
        const parsed = json ? JSON.parse(text) : text;
        resolve({ status: res.statusCode, headers: res.headers, body: parsed });
      });
    });
    req.on('error', reject);
    req.end(payload);
  });
}

async function signIn(base, account) {
  const reply = await call(base, 'POST', '/auth/login', { body: account });
  if (reply.status !== 200) throw new Error(`sign-in of ${account.email}: ${reply.status}`);
  return reply.body;
}

// Headers of the "/vpn/" calls for a device (a new one when no id is given).
const device = (id = crypto.randomUUID()) => ({ 'X-Device-Id': id, 'X-Platform': 'windows' });

module.exports = { ACCOUNTS, Clock, call, device, signIn, startService };
