'use strict';

// server.js as scripts and end-to-end tests run it: a child process configured by environment.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { once } = require('node:events');
const { test } = require('node:test');
const { ACCOUNTS, call, device } = require('./support');

const SERVER = path.join(__dirname, '..', 'server.js');

// Starts server.js and waits for its first line. Gives { child, base, firstLine }.
async function startChild(env) {
  const child = spawn(process.execPath, [SERVER], {
    env: { ...process.env, KV_ACCOUNT_PORT: '0', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stderr.resume();
  const firstLine = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('\n')) resolve(out.split('\n')[0]);
    });
    child.on('exit', (code) => reject(new Error(`server.js exited with ${code}`)));
  });
  const match = /^account service listening on (http:\/\/127\.0\.0\.1:(\d+)\/v1)$/.exec(firstLine);
  assert.ok(match, `first line: ${JSON.stringify(firstLine)}`);
  assert.notEqual(match[2], '0');
  return { child, base: match[1], firstLine };
}

async function stopChild(child) {
  if (child.exitCode !== null) return child.exitCode;
  child.kill('SIGTERM');
  const [code] = await once(child, 'exit');
  return code;
}

test('runs on a free port with a short access token lifetime from the environment', async () => {
  const { child, base } = await startChild({ KV_ACCOUNT_ACCESS_TTL_S: '1' });
  try {
    const loginStarted = Date.now();
    const pair = (await call(base, 'POST', '/auth/login', { body: ACCOUNTS.active })).body;
    const current = () => call(base, 'GET', '/subscriptions/current', { token: pair.accessToken });
    const first = await current();
    // Only a call that surely came within the second can be held to an answer.
    if (Date.now() - loginStarted < 900) assert.equal(first.status, 200);
    // The default lifetime is far longer than this wait, which only guards against a hang.
    const guard = Date.now() + 60000;
    let reply = first;
    while (reply.status === 200 && Date.now() < guard) {
      await new Promise((resolve) => setTimeout(resolve, 50));
      reply = await current();
    }
    assert.equal(reply.body.error.code, 'TOKEN_EXPIRED');

    const renewed = await call(base, 'POST', '/auth/refresh', {
      body: { refreshToken: pair.refreshToken },
    });
    assert.equal(renewed.status, 200);
    const again = await call(base, 'GET', '/subscriptions/current', {
      token: renewed.body.accessToken,
    });
    assert.equal(again.status, 200);
  } finally {
    assert.equal(await stopChild(child), 0);
  }
});

test('a fixture given by KV_ACCOUNT_FIXTURE is used', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-account-'));
  const file = path.join(dir, 'accounts.json');
  const data = JSON.parse(fs.readFileSync(path.join(__dirname, '..', 'fixtures', 'accounts.json')));
  const kept = [ACCOUNTS.owner.email, ACCOUNTS.member.email];
  data.accounts = data.accounts.filter((account) => kept.includes(account.email));
  fs.writeFileSync(file, JSON.stringify(data));
  const { child, base } = await startChild({ KV_ACCOUNT_FIXTURE: file });
  try {
    assert.equal((await call(base, 'POST', '/auth/login', { body: ACCOUNTS.owner })).status, 200);
    assert.equal((await call(base, 'POST', '/auth/login', { body: ACCOUNTS.active })).status, 401);
  } finally {
    await stopChild(child);
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the local server in the URIs is on the port of KV_LOCAL_VLESS_PORT', async () => {
  const { child, base } = await startChild({ KV_LOCAL_VLESS_PORT: '20443' });
  try {
    const { accessToken: token } = (
      await call(base, 'POST', '/auth/login', { body: ACCOUNTS.owner })
    ).body;
    const headers = device();
    const reply = await call(base, 'GET', '/vpn/config?server_id=local-1', { token, headers });
    assert.equal(reply.status, 200);
    assert.equal(new URL(reply.body.connection_uri).host, '127.0.0.1:20443');
  } finally {
    await stopChild(child);
  }
});

test('bad settings and a missing fixture stop it at start with a message', async () => {
  const cases = [
    [{ KV_ACCOUNT_FIXTURE: '/nonexistent/accounts.json' }, /cannot read \/nonexistent/],
    [{ KV_ACCOUNT_PORT: 'eighty' }, /KV_ACCOUNT_PORT/],
    [{ KV_LOCAL_VLESS_PORT: '0' }, /KV_LOCAL_VLESS_PORT/],
    [{ KV_LOCAL_VLESS_PORT: '65536' }, /KV_LOCAL_VLESS_PORT/],
  ];
  for (const [env, message] of cases) {
    const child = spawn(process.execPath, [SERVER], {
      env: { ...process.env, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stderr = '';
    child.stderr.on('data', (chunk) => (stderr += chunk));
    child.stdout.resume();
    const [code] = await once(child, 'exit');
    assert.equal(code, 2);
    assert.match(stderr, message);
  }
});
