'use strict';

// Settings from the environment. Every variable is optional; a value that cannot be used is an
// error rather than a silent default.

const path = require('node:path');

const DEFAULT_ORIGINS = ['karvessa://localhost', 'http://localhost:1420'];
const DEFAULT_FIXTURE = path.join(__dirname, '..', 'fixtures', 'accounts.json');
// The port of the local VLESS server that scripts/run starts on 127.0.0.1: the service puts it
// into the servers' {local_vless_port}, and vless-server-config.js writes the server's document.
const DEFAULT_LOCAL_VLESS_PORT = 8790;

class SettingsError extends Error {}

function wholeNumber(env, name, fallback, min, max) {
  const raw = (env[name] ?? '').trim();
  if (raw === '') return fallback;
  const value = Number(raw);
  if (!/^\d+$/.test(raw) || value < min || value > max) {
    throw new SettingsError(`${name} must be a whole number from ${min} to ${max}, got "${raw}"`);
  }
  return value;
}

function origins(env) {
  const raw = env.KV_ACCOUNT_ALLOWED_ORIGINS;
  if (raw === undefined || raw.trim() === '') return DEFAULT_ORIGINS;
  const list = raw
    .split(',')
    .map((origin) => origin.trim().replace(/\/+$/, ''))
    .filter((origin) => origin !== '');
  for (const origin of list) {
    if (origin === '*' || origin.includes('*')) {
      const message = 'KV_ACCOUNT_ALLOWED_ORIGINS lists origins one by one; "*" is refused';
      throw new SettingsError(message);
    }
  }
  return list;
}

function readSettings(env = process.env) {
  return {
    port: wholeNumber(env, 'KV_ACCOUNT_PORT', 8787, 0, 65535),
    accessTtlS: wholeNumber(env, 'KV_ACCOUNT_ACCESS_TTL_S', 900, 1, 365 * 86400),
    refreshTtlS: wholeNumber(env, 'KV_ACCOUNT_REFRESH_TTL_S', 30 * 86400, 1, 3650 * 86400),
    allowedOrigins: origins(env),
    fixturePath: (env.KV_ACCOUNT_FIXTURE ?? '').trim() || DEFAULT_FIXTURE,
    localVlessPort: wholeNumber(env, 'KV_LOCAL_VLESS_PORT', DEFAULT_LOCAL_VLESS_PORT, 1, 65535),
  };
}

module.exports = {
  DEFAULT_FIXTURE,
  DEFAULT_LOCAL_VLESS_PORT,
  DEFAULT_ORIGINS,
  SettingsError,
  readSettings,
};
