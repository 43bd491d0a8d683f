#!/usr/bin/env node
'use strict';

// Writes the sing-box document of the local VLESS server (src/vless-server.js) for the accounts of
// the fixture, readable by the owner only (it holds every account's user id):
//   node vless-server-config.js OUTPUT
// KV_ACCOUNT_FIXTURE and KV_LOCAL_VLESS_PORT as for server.js. The line on stdout is the address
// the server will listen on, "127.0.0.1:<port>".

const fs = require('node:fs');
const path = require('node:path');
const { FixtureError, loadFixture } = require('./src/fixture');
const { SettingsError, readSettings } = require('./src/settings');
const { LISTEN, vlessServerDocument } = require('./src/vless-server');

function main() {
  if (process.argv.length !== 3) {
    process.stderr.write('usage: node vless-server-config.js OUTPUT\n');
    process.exit(2);
  }
  const output = path.resolve(process.argv[2]);
  let settings;
  let state;
  try {
    settings = readSettings(process.env);
    state = loadFixture(settings.fixturePath);
  } catch (error) {
    if (error instanceof SettingsError || error instanceof FixtureError) {
      process.stderr.write(`local VLESS server: ${error.message}\n`);
      process.exit(2);
    }
    throw error;
  }
  const text = `${JSON.stringify(vlessServerDocument(state, settings.localVlessPort), null, 2)}\n`;
  // A new file, made 0600, then renamed over the old one: an older file's looser mode goes with it.
  const temporary = `${output}.${process.pid}.tmp`;
  try {
    fs.writeFileSync(temporary, text, { mode: 0o600, flag: 'wx' });
    fs.renameSync(temporary, output);
  } catch (error) {
    fs.rmSync(temporary, { force: true });
    process.stderr.write(`local VLESS server: cannot write ${output}: ${error.message}\n`);
    process.exit(1);
  }
  process.stdout.write(`${LISTEN}:${settings.localVlessPort}\n`);
}

main();
