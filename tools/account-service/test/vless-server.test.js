'use strict';

// The local VLESS server's sing-box document: it must serve the local server that the service
// hands out, for every account, and be written for the owner's eyes only.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { once } = require('node:events');
const { describe, test } = require('node:test');
const { loadFixture } = require('../src/fixture');
const { DEFAULT_FIXTURE } = require('../src/settings');
const { vlessServerDocument } = require('../src/vless-server');

const MAKER = path.join(__dirname, '..', 'vless-server-config.js');

describe('the document', () => {
  const port = 20443;
  const state = loadFixture(DEFAULT_FIXTURE, Date.now(), { localVlessPort: port });
  const document = vlessServerDocument(state, port);

  test("listens where the local server's URI points, with every account as a user", () => {
    const uri = new URL(state.servers.find((s) => s.id === 'local-1').uriTemplate);
    const [inbound] = document.inbounds;
    assert.equal(document.inbounds.length, 1);
    assert.equal(inbound.type, 'vless');
    assert.equal(`${inbound.listen}:${inbound.listen_port}`, uri.host);
    // security=none in the URI: the inbound speaks plain VLESS, no TLS and no transport.
    assert.equal(uri.searchParams.get('security'), 'none');
    assert.equal(inbound.tls, undefined);
    assert.equal(inbound.transport, undefined);
    const expected = [...state.accounts.values()].map((a) => [a.email, a.vlessUuid]);
    assert.deepEqual(inbound.users.map((u) => [u.name, u.uuid]), expected);
  });

  test('goes out direct, past the tunnel of the client on the same computer', () => {
    assert.deepEqual(document.outbounds, [{ type: 'direct', tag: 'direct' }]);
    assert.equal(document.route.final, 'direct');
    assert.equal(document.route.auto_detect_interface, true);
  });
});

// Runs vless-server-config.js; gives { code, stdout, stderr }.
async function make(output, env = {}) {
  const child = spawn(process.execPath, [MAKER, output], {
    env: { ...process.env, KV_LOCAL_VLESS_PORT: '', KV_ACCOUNT_FIXTURE: '', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => (stdout += chunk));
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const [code] = await once(child, 'exit');
  return { code, stdout, stderr };
}

test('vless-server-config.js writes the document 0600, also over a looser file', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-vless-'));
  try {
    const output = path.join(dir, 'local-vless-server.json');
    fs.writeFileSync(output, 'old', { mode: 0o644 });
    const made = await make(output, { KV_LOCAL_VLESS_PORT: '20443' });
    assert.equal(made.code, 0, made.stderr);
    assert.equal(made.stdout, '127.0.0.1:20443\n');
    assert.equal(fs.statSync(output).mode & 0o777, 0o600);
    const written = JSON.parse(fs.readFileSync(output, 'utf8'));
    assert.equal(written.inbounds[0].listen_port, 20443);
    assert.equal(written.inbounds[0].users.length, loadFixture(DEFAULT_FIXTURE).accounts.size);
    assert.deepEqual(fs.readdirSync(dir), ['local-vless-server.json']);

    // A bad setting leaves the file as it was.
    const refused = await make(output, { KV_LOCAL_VLESS_PORT: 'http' });
    assert.equal(refused.code, 2);
    assert.match(refused.stderr, /KV_LOCAL_VLESS_PORT/);
    assert.deepEqual(JSON.parse(fs.readFileSync(output, 'utf8')), written);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
