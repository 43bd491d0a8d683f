'use strict';

// The accounts file: plans, the referral programme, servers and accounts. Read once at start-up
// and turned into the service's in-memory state; dates given relative to "now" (ends_in_days,
// created_days_ago, last_seen_days_ago) are fixed at that moment. README.md describes the format.

const fs = require('node:fs');
const { parseHash } = require('./passwords');
const { DEFAULT_LOCAL_VLESS_PORT } = require('./settings');

const DAY_MS = 24 * 60 * 60 * 1000;
const PLATFORMS = ['windows', 'macos', 'android', 'ios', 'linux', 'web'];
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

class FixtureError extends Error {}

function fail(where, what) {
  throw new FixtureError(`${where}: ${what}`);
}

function text(value, where) {
  if (typeof value !== 'string' || value === '') fail(where, 'expected a non-empty string');
  return value;
}

function count(value, where) {
  if (!Number.isInteger(value) || value < 0) fail(where, 'expected a whole number >= 0');
  return value;
}

function days(value, where) {
  if (typeof value !== 'number' || !Number.isFinite(value)) fail(where, 'expected a number');
  return value;
}

// An absolute "ends_at" (ISO 8601) or a relative "ends_in_days" (negative: already ended).
function endTime(sub, where, now) {
  if (sub.ends_at !== undefined) {
    const ms = Date.parse(text(sub.ends_at, `${where}.ends_at`));
    if (Number.isNaN(ms)) fail(`${where}.ends_at`, 'not a date-time');
    return ms;
  }
  return now + days(sub.ends_in_days, `${where}.ends_in_days`) * DAY_MS;
}

// {local_vless_port} is filled in here; {uuid} per account when the URI is handed out.
function loadServer(server, where, ids, localVlessPort) {
  const id = text(server.id, `${where}.id`);
  if (ids.has(id)) fail(`${where}.id`, `duplicate server id "${id}"`);
  ids.add(id);
  // "" for a server in no country (this computer): the page shows a globe instead of a flag.
  const countryCode = server.countryCode;
  if (typeof countryCode !== 'string' || !/^([A-Z]{2})?$/.test(countryCode)) {
    fail(`${where}.countryCode`, 'expected two capital letters, or "" for no country');
  }
  if (typeof server.isActive !== 'boolean') fail(`${where}.isActive`, 'expected true or false');
  const uri = text(server.connection_uri, `${where}.connection_uri`).replaceAll(
    '{local_vless_port}',
    String(localVlessPort),
  );
  if (!uri.startsWith('vless://{uuid}@')) {
    fail(`${where}.connection_uri`, 'expected "vless://{uuid}@host..."');
  }
  const unknown = uri.slice('vless://{uuid}@'.length).match(/\{[^}]*\}/);
  if (unknown) fail(`${where}.connection_uri`, `unknown placeholder ${unknown[0]}`);
  const name = text(server.name, `${where}.name`);
  return { id, name, countryCode, isActive: server.isActive, uriTemplate: uri };
}

function loadDevice(device, where, now) {
  const platform = text(device.platform, `${where}.platform`);
  if (!PLATFORMS.includes(platform)) fail(`${where}.platform`, `unknown platform "${platform}"`);
  const createdAt = now - days(device.created_days_ago, `${where}.created_days_ago`) * DAY_MS;
  const lastSeen =
    device.last_seen_days_ago === undefined
      ? null
      : now - days(device.last_seen_days_ago, `${where}.last_seen_days_ago`) * DAY_MS;
  const id = text(device.id, `${where}.id`);
  return { id, key: text(device.device_key, `${where}.device_key`), platform, createdAt, lastSeen };
}

function loadAccount(account, where, plans, now) {
  const id = text(account.id, `${where}.id`);
  const passwordHash = text(account.password_hash, `${where}.password_hash`);
  if (!parseHash(passwordHash)) fail(`${where}.password_hash`, 'not a scrypt hash');
  let subscription = null;
  if (account.subscription === undefined) {
    subscription = undefined; // a shared member: the owner's subscription, settled below
  } else if (account.subscription !== null) {
    const sub = account.subscription;
    const planId = text(sub.plan_id, `${where}.subscription.plan_id`);
    if (!plans.has(planId)) fail(`${where}.subscription.plan_id`, `unknown plan "${planId}"`);
    const endsAt = endTime(sub, `${where}.subscription`, now);
    subscription = { planName: plans.get(planId).name, endsAt };
  }
  // A user of the VPN servers, the local VLESS server's among them: sing-box takes UUIDs only.
  const vlessUuid = text(account.vless_uuid, `${where}.vless_uuid`);
  if (!UUID.test(vlessUuid)) fail(`${where}.vless_uuid`, 'expected a UUID');
  const deviceLimit = count(account.device_limit, `${where}.device_limit`);
  const devices = (account.devices ?? []).map((device, i) =>
    loadDevice(device, `${where}.devices[${i}]`, now),
  );
  if (devices.length > deviceLimit) fail(`${where}.devices`, 'more devices than device_limit');
  const referral = account.referral ?? {};
  let shared = null;
  if (account.shared_account !== undefined) {
    const s = account.shared_account;
    shared = {
      seatsCapacity: count(s.seats_capacity, `${where}.shared_account.seats_capacity`),
      memberIds: (s.members ?? []).map((m, i) => text(m, `${where}.shared_account.members[${i}]`)),
    };
  }
  return {
    id,
    email: text(account.email, `${where}.email`),
    passwordHash,
    vlessUuid,
    subscription,
    deviceLimit,
    devices,
    referral: {
      code: text(referral.code ?? id.toUpperCase(), `${where}.referral.code`),
      invitedCount: count(referral.invited_count ?? 0, `${where}.referral.invited_count`),
      bonusDaysEarned: count(
        referral.bonus_days_earned ?? 0,
        `${where}.referral.bonus_days_earned`,
      ),
    },
    shared,
    ownerId: null, // set for a shared member
  };
}

// Builds the service state from the parsed file. Throws FixtureError naming the faulty member.
function buildState(data, now = Date.now(), { localVlessPort = DEFAULT_LOCAL_VLESS_PORT } = {}) {
  if (data === null || typeof data !== 'object') fail('fixture', 'expected a JSON object');
  const plans = new Map();
  (data.plans ?? []).forEach((plan, i) => {
    plans.set(text(plan.id, `plans[${i}].id`), {
      id: plan.id,
      name: text(plan.name, `plans[${i}].name`),
      referralBonusDays: count(plan.referral_bonus_days ?? 0, `plans[${i}].referral_bonus_days`),
    });
  });
  const program = data.referral_program ?? {};
  const referralProgram = {
    linkBase: text(program.link_base, 'referral_program.link_base'),
    bonusDaysPerReferral: program.bonus_days_per_referral,
    maxBonusDays: program.max_bonus_days,
  };
  const serverIds = new Set();
  const servers = (data.servers ?? []).map((s, i) =>
    loadServer(s, `servers[${i}]`, serverIds, localVlessPort),
  );
  if (!Array.isArray(data.accounts)) fail('accounts', 'expected a list');
  const accounts = data.accounts.map((a, i) => loadAccount(a, `accounts[${i}]`, plans, now));

  const byId = new Map();
  const byEmail = new Map();
  const deviceIds = new Set();
  const vlessUuids = new Set();
  accounts.forEach((account, i) => {
    if (byId.has(account.id)) fail(`accounts[${i}].id`, `duplicate id "${account.id}"`);
    const email = account.email.toLowerCase();
    if (byEmail.has(email)) fail(`accounts[${i}].email`, `duplicate e-mail "${account.email}"`);
    const uuid = account.vlessUuid.toLowerCase();
    if (vlessUuids.has(uuid)) fail(`accounts[${i}].vless_uuid`, `duplicate "${uuid}"`);
    vlessUuids.add(uuid);
    byId.set(account.id, account);
    byEmail.set(email, account);
    for (const device of account.devices) {
      if (deviceIds.has(device.id)) fail(`accounts[${i}].devices`, `duplicate id "${device.id}"`);
      deviceIds.add(device.id);
    }
  });
  for (const owner of accounts.filter((a) => a.shared)) {
    if (!owner.subscription) fail(`account ${owner.id}`, 'a shared account needs a subscription');
    if (owner.shared.memberIds.length + 1 > owner.shared.seatsCapacity) {
      fail(`account ${owner.id}`, 'more members than seats');
    }
    for (const memberId of owner.shared.memberIds) {
      const member = byId.get(memberId);
      if (!member) fail(`account ${owner.id}`, `unknown member "${memberId}"`);
      if (member.subscription !== undefined || member.ownerId || member.shared) {
        fail(`account ${memberId}`, 'a shared member has no subscription of its own and one owner');
      }
      member.ownerId = owner.id;
    }
  }
  for (const account of accounts) {
    if (account.subscription === undefined && !account.ownerId) {
      fail(`account ${account.id}`, 'no "subscription" (use null for none) and no shared owner');
    }
  }
  return { plans: [...plans.values()], referralProgram, servers, accounts: byId, byEmail };
}

function loadFixture(path, now = Date.now(), options = {}) {
  let data;
  try {
    data = JSON.parse(fs.readFileSync(path, 'utf8'));
  } catch (error) {
    throw new FixtureError(`cannot read ${path}: ${error.message}`);
  }
  return buildState(data, now, options);
}

module.exports = { DAY_MS, FixtureError, PLATFORMS, buildState, loadFixture };
