'use strict';

// Salted scrypt password hashes in the text form "scrypt$N$r$p$<salt>$<hash>" (salt and hash in
// unpadded base64url).

const crypto = require('node:crypto');

const DEFAULTS = { N: 16384, r: 8, p: 1, saltBytes: 16, keyBytes: 32 };

function scrypt(password, salt, keyBytes, options) {
  return new Promise((resolve, reject) => {
    crypto.scrypt(password, salt, keyBytes, options, (error, key) =>
      error ? reject(error) : resolve(key),
    );
  });
}

function parseHash(text) {
  const parts = typeof text === 'string' ? text.split('$') : [];
  if (parts.length !== 6 || parts[0] !== 'scrypt') return null;
  const [N, r, p] = parts.slice(1, 4).map(Number);
  const salt = Buffer.from(parts[4], 'base64url');
  const hash = Buffer.from(parts[5], 'base64url');
  const valid =
    [N, r, p].every((n) => Number.isInteger(n) && n > 0) &&
    (N & (N - 1)) === 0 &&
    N <= 1 << 20 &&
    salt.length >= 8 &&
    hash.length >= 16;
  return valid ? { N, r, p, salt, hash } : null;
}

async function hashPassword(password, settings = DEFAULTS) {
  const { N, r, p, saltBytes, keyBytes } = { ...DEFAULTS, ...settings };
  const salt = crypto.randomBytes(saltBytes);
  const key = await scrypt(password, salt, keyBytes, { N, r, p });
  return ['scrypt', N, r, p, salt.toString('base64url'), key.toString('base64url')].join('$');
}

// True when the password matches the stored hash. A hash that cannot be parsed matches nothing.
async function verifyPassword(password, stored) {
  const parsed = parseHash(stored);
  if (!parsed) return false;
  const { N, r, p, salt, hash } = parsed;
  const key = await scrypt(password, salt, hash.length, { N, r, p, maxmem: 256 * N * r });
  return crypto.timingSafeEqual(key, hash);
}

module.exports = { hashPassword, parseHash, verifyPassword };
