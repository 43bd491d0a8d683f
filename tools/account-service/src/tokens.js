'use strict';

// Opaque bearer tokens kept in memory.
//
// A sign-in starts a token family. Each refresh spends the refresh token it is given and hands out
// a new pair of the same family; a spent refresh token presented again means that the token has
// leaked (or the client lost a reply), so the whole family is revoked, access tokens included.
// Signing out revokes the family as well.

const crypto = require('node:crypto');

const newToken = () => crypto.randomBytes(32).toString('base64url');

class TokenStore {
  // accessTtlMs / refreshTtlMs: lifetimes; now: the clock, milliseconds since the epoch.
  constructor({ accessTtlMs, refreshTtlMs, now = Date.now }) {
    this.accessTtlMs = accessTtlMs;
    this.refreshTtlMs = refreshTtlMs;
    this.now = now;
    this.families = new Map(); // id -> { accountId, revoked, expiresAt }
    this.access = new Map(); // token -> { familyId, expiresAt }
    this.refresh = new Map(); // token -> { familyId, expiresAt, spent }
  }

  // Starts a new family for the account and gives its first pair.
  signIn(accountId) {
    this.sweep();
    const familyId = newToken();
    this.families.set(familyId, { accountId, revoked: false, expiresAt: 0 });
    return this.issue(familyId);
  }

  // Gives { accountId } for a valid access token, else { error } with one of
  // "missing", "expired", "revoked", "unknown".
  checkAccess(token) {
    if (!token) return { error: 'missing' };
    const record = this.access.get(token);
    if (!record) return { error: 'unknown' };
    const family = this.families.get(record.familyId);
    if (!family || family.revoked) return { error: 'revoked' };
    if (this.now() >= record.expiresAt) return { error: 'expired' };
    return { accountId: family.accountId };
  }

  // Spends a refresh token. Gives { pair, accountId } or { error } with one of "unknown",
  // "expired", "revoked", "reused" (the family has just been revoked because of it).
  rotate(token) {
    const record = typeof token === 'string' ? this.refresh.get(token) : undefined;
    if (!record) return { error: 'unknown' };
    const family = this.families.get(record.familyId);
    if (!family || family.revoked) return { error: 'revoked' };
    if (record.spent) {
      this.revokeFamily(record.familyId);
      return { error: 'reused' };
    }
    if (this.now() >= record.expiresAt) return { error: 'expired' };
    record.spent = true;
    return { pair: this.issue(record.familyId), accountId: family.accountId };
  }

  // Revokes the family of a refresh token (spent or not) and/or of an access token. Unknown
  // tokens are ignored.
  signOut({ refreshToken, accessToken }) {
    const records = [this.refresh.get(refreshToken), this.access.get(accessToken)];
    for (const record of records) {
      if (record) this.revokeFamily(record.familyId);
    }
  }

  revokeFamily(familyId) {
    const family = this.families.get(familyId);
    if (family) family.revoked = true;
  }

  issue(familyId) {
    const now = this.now();
    const accessToken = newToken();
    const refreshToken = newToken();
    this.access.set(accessToken, { familyId, expiresAt: now + this.accessTtlMs });
    this.refresh.set(refreshToken, { familyId, expiresAt: now + this.refreshTtlMs, spent: false });
    const family = this.families.get(familyId);
    family.expiresAt = Math.max(family.expiresAt, now + this.refreshTtlMs);
    return { accessToken, refreshToken };
  }

  // Forgets what can no longer be used. Spent and revoked tokens are kept until they expire so
  // that a late reuse is still recognised.
  sweep() {
    const now = this.now();
    for (const [token, record] of this.access) {
      if (now >= record.expiresAt) this.access.delete(token);
    }
    for (const [token, record] of this.refresh) {
      if (now >= record.expiresAt) this.refresh.delete(token);
    }
    for (const [id, family] of this.families) {
      if (now >= family.expiresAt) this.families.delete(id);
    }
  }
}

module.exports = { TokenStore };
