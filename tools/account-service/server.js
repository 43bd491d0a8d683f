#!/usr/bin/env node
'use strict';

// Local stand-in for the provider's account service. Listens on 127.0.0.1 only; the first line on
// stdout is "account service listening on http://127.0.0.1:<port>/v1". Settings: README.md.

const { FixtureError, loadFixture } = require('./src/fixture');
const { createAccountService, listen } = require('./src/service');
const { SettingsError, readSettings } = require('./src/settings');

async function main() {
  let settings;
  let state;
  try {
    settings = readSettings(process.env);
    state = loadFixture(settings.fixturePath, Date.now(), {
      localVlessPort: settings.localVlessPort,
    });
  } catch (error) {
    if (error instanceof SettingsError || error instanceof FixtureError) {
      process.stderr.write(`account service: ${error.message}\n`);
      process.exit(2);
    }
    throw error;
  }
  const server = createAccountService({
    state,
    accessTtlS: settings.accessTtlS,
    refreshTtlS: settings.refreshTtlS,
    allowedOrigins: settings.allowedOrigins,
    log: (line) => process.stderr.write(`${line}\n`),
  });
  let url;
  try {
    url = await listen(server, settings.port);
  } catch (error) {
    const reason = `cannot listen on port ${settings.port}: ${error.message}`;
    process.stderr.write(`account service: ${reason}\n`);
    process.exit(1);
  }
  process.stdout.write(`account service listening on ${url}\n`);
  const stop = () => {
    server.close(() => process.exit(0));
    server.closeAllConnections();
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

main();
