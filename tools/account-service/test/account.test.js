'use strict';

// The read-only account calls: subscription, shared account and referrals, for each kind of
// demo account.

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');
const { ACCOUNTS, call, signIn, startService } = require('./support');

const DAY_MS = 24 * 60 * 60 * 1000;

let service;
const tokens = {};
before(async () => {
  service = await startService();
  for (const [kind, account] of Object.entries(ACCOUNTS)) {
    tokens[kind] = (await signIn(service.base, account)).accessToken;
  }
});
after(() => service.close());

const get = async (kind, path) => {
  const reply = await call(service.base, 'GET', path, { token: tokens[kind] });
  assert.equal(reply.status, 200, JSON.stringify(reply.body));
  return reply.body;
};

describe('subscription', () => {
  const cases = [
    { kind: 'active', plan: 'Год', days: 200, isShared: false, sharedRole: null },
    { kind: 'owner', plan: 'Семейный · год', days: 320, isShared: true, sharedRole: 'owner' },
    // A member holds the owner's subscription.
    { kind: 'member', plan: 'Семейный · год', days: 320, isShared: true, sharedRole: 'member' },
    { kind: 'expired', plan: 'Месяц', days: -3, isShared: false, sharedRole: null },
  ];
  for (const { kind, plan, days, isShared, sharedRole } of cases) {
    test(kind, async () => {
      const { subscription } = await get(kind, '/subscriptions/current');
      assert.deepEqual(subscription, {
        plan: { name: plan },
        daysLeft: Math.max(0, days),
        endsAt: new Date(service.clock.now() + days * DAY_MS).toISOString(),
        isShared,
        sharedRole,
      });
    });
  }

  test('none', async () => {
    assert.deepEqual(await get('nosub', '/subscriptions/current'), { subscription: null });
  });

  test('daysLeft counts a started day as a whole one and reaches 0 at the end', async () => {
    const { clock } = service;
    const start = clock.ms;
    try {
      clock.advance(0.5 * 86400);
      assert.equal((await get('active', '/subscriptions/current')).subscription.daysLeft, 200);
      clock.ms = start + 199.9 * DAY_MS;
      assert.equal((await get('active', '/subscriptions/current')).subscription.daysLeft, 1);
      clock.ms = start + 200 * DAY_MS;
      assert.equal((await get('active', '/subscriptions/current')).subscription.daysLeft, 0);
    } finally {
      clock.ms = start;
    }
  });
});

describe('shared account', () => {
  const seats = { seats_used: 2, seats_capacity: 5, owner_email: 'owner@karvessa.test' };
  const cases = [
    { kind: 'owner', reply: { in_shared_account: true, role: 'owner', ...seats } },
    { kind: 'member', reply: { in_shared_account: true, role: 'member', ...seats } },
    {
      kind: 'active',
      reply: { in_shared_account: false, role: null, seats_used: 0, seats_capacity: 0 },
    },
  ];
  for (const { kind, reply } of cases) {
    test(kind, async () => {
      assert.deepEqual(await get(kind, '/shared-accounts/me'), reply);
    });
  }
});

test('referrals', async () => {
  assert.deepEqual(await get('active', '/referrals/me'), {
    referral_link: 'https://karvessa.test/r/ACTIVE7',
    referral_code: 'ACTIVE7',
    invited_count: 2,
    bonus_days_earned: 14,
    max_bonus_days: 90,
    bonus_days_per_referral: 7,
    bonus_by_plan: [
      { plan_id: 'month', plan_name: 'Месяц', bonus_days: 7 },
      { plan_id: 'quarter', plan_name: '3 месяца', bonus_days: 15 },
      { plan_id: 'year', plan_name: 'Год', bonus_days: 30 },
      { plan_id: 'family-year', plan_name: 'Семейный · год', bonus_days: 30 },
    ],
  });
  // An account without referral data of its own gets a code and zero counts.
  const nosub = await get('nosub', '/referrals/me');
  assert.equal(nosub.referral_code, 'ACC-NOSUB');
  assert.equal(nosub.referral_link, 'https://karvessa.test/r/ACC-NOSUB');
  assert.equal(nosub.invited_count, 0);
  assert.equal(nosub.bonus_days_earned, 0);
});
