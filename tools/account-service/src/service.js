'use strict';

// The account API under "/v1": sign-in with rotating refresh tokens, the subscription, servers and
// connection URIs with device binding, referrals, the shared account and the device list.

const crypto = require('node:crypto');
const http = require('node:http');
const { DAY_MS, PLATFORMS } = require('./fixture');
const { ApiError, readJsonBody, sendEmpty, sendError, sendJson } = require('./http');
const { verifyPassword } = require('./passwords');
const { TokenStore } = require('./tokens');

const API_PREFIX = '/v1';
const ALLOWED_METHODS = 'GET, POST, DELETE';
const ALLOWED_HEADERS = 'Authorization, Content-Type, X-Device-Id, X-Platform';
const DEVICE_KEY = /^[A-Za-z0-9._:-]{1,128}$/;

// Checked against when the e-mail is unknown, so that a wrong e-mail takes as long as a wrong
// password. No password is known to match it.
const UNKNOWN_ACCOUNT_HASH =
  'scrypt$16384$8$1$9Wm0XMWZ5jD5b8m0o0l8ZQ$3q5v8F0kq0qk8m8lQz3Yt5m6S2t1F5v6x9Wc8pQ4m2E';

const authFailures = {
  missing: ['UNAUTHORIZED', 'Требуется вход в аккаунт.'],
  unknown: ['TOKEN_INVALID', 'Сессия недействительна. Войдите снова.'],
  expired: ['TOKEN_EXPIRED', 'Сессия истекла. Войдите снова.'],
  revoked: ['TOKEN_REVOKED', 'Сессия завершена. Войдите снова.'],
};

const refreshFailures = {
  unknown: ['REFRESH_TOKEN_INVALID', 'Сессия недействительна. Войдите снова.'],
  expired: ['REFRESH_TOKEN_EXPIRED', 'Сессия истекла. Войдите снова.'],
  revoked: ['REFRESH_TOKEN_REVOKED', 'Сессия завершена. Войдите снова.'],
  reused: ['REFRESH_TOKEN_REUSED', 'Сессия завершена из соображений безопасности. Войдите снова.'],
};

const iso = (ms) => new Date(ms).toISOString();

function requireText(body, name, message) {
  const value = body[name];
  if (typeof value !== 'string' || value === '') {
    throw new ApiError(400, 'VALIDATION_ERROR', message);
  }
  return value;
}

// options:
//   state           the state from loadFixture/buildState (it is changed as devices come and go)
//   accessTtlS      access token lifetime in seconds
//   refreshTtlS     refresh token lifetime in seconds
//   allowedOrigins  origins allowed to call the API from a browser page
//   now             clock in milliseconds since the epoch (tests pass their own)
//   log             called with one line per request
function createAccountService(options) {
  const { state, allowedOrigins, now = Date.now, log = () => {} } = options;
  const origins = new Set(allowedOrigins);
  const tokens = new TokenStore({
    accessTtlMs: options.accessTtlS * 1000,
    refreshTtlMs: options.refreshTtlS * 1000,
    now,
  });

  // The account's subscription as the API shows it: its own, or the owner's for a shared member.
  function subscriptionOf(account) {
    if (account.ownerId) {
      const owner = state.accounts.get(account.ownerId);
      return { ...owner.subscription, isShared: true, sharedRole: 'member' };
    }
    if (!account.subscription) return null;
    return account.shared
      ? { ...account.subscription, isShared: true, sharedRole: 'owner' }
      : { ...account.subscription, isShared: false, sharedRole: null };
  }

  function authenticate(req) {
    const header = req.headers.authorization ?? '';
    const match = /^Bearer +(\S+) *$/i.exec(header);
    const result = tokens.checkAccess(match ? match[1] : null);
    if (result.error) {
      const [code, message] = authFailures[result.error];
      throw new ApiError(401, code, message, {
        'WWW-Authenticate': result.error === 'missing' ? 'Bearer' : 'Bearer error="invalid_token"',
      });
    }
    return state.accounts.get(result.accountId);
  }

  // The "/vpn/" calls: an active subscription, then the caller's device bound to the account
  // (binding it when there is room).
  function admitDevice(req, account) {
    const subscription = subscriptionOf(account);
    if (!subscription || now() >= subscription.endsAt) {
      const message = subscription
        ? 'Срок подписки истёк. Продлите тариф на сайте.'
        : 'Нет активной подписки. Оформите тариф на сайте.';
      throw new ApiError(403, 'SUBSCRIPTION_EXPIRED', message);
    }
    const key = (req.headers['x-device-id'] ?? '').trim();
    if (!DEVICE_KEY.test(key)) {
      throw new ApiError(400, 'DEVICE_ID_REQUIRED', 'Не передан идентификатор устройства.');
    }
    const bound = account.devices.find((device) => device.key === key);
    if (bound) {
      bound.lastSeen = now();
      return;
    }
    const platform = (req.headers['x-platform'] ?? '').trim().toLowerCase();
    if (!PLATFORMS.includes(platform)) {
      const message = 'Не указана или неизвестна платформа устройства.';
      throw new ApiError(400, 'INVALID_PLATFORM', message);
    }
    if (account.devices.length >= account.deviceLimit) {
      throw new ApiError(
        403,
        'DEVICE_LIMIT_EXCEEDED',
        `Достигнут лимит устройств (${account.deviceLimit}). Отвяжите одно из устройств.`,
      );
    }
    const at = now();
    account.devices.push({
      id: `dev_${crypto.randomBytes(8).toString('hex')}`,
      key,
      platform,
      createdAt: at,
      lastSeen: at,
    });
  }

  async function login(req) {
    const body = await readJsonBody(req);
    const message = 'Укажите e-mail и пароль.';
    const email = requireText(body, 'email', message).trim().toLowerCase();
    const password = requireText(body, 'password', message);
    const account = state.byEmail.get(email);
    const matches = await verifyPassword(password, account?.passwordHash ?? UNKNOWN_ACCOUNT_HASH);
    if (!account || !matches) {
      throw new ApiError(401, 'INVALID_CREDENTIALS', 'Неверный e-mail или пароль.');
    }
    return [200, tokens.signIn(account.id)];
  }

  async function refresh(req) {
    const body = await readJsonBody(req);
    const token = requireText(body, 'refreshToken', 'Не передан refreshToken.');
    const result = tokens.rotate(token);
    if (result.error) {
      const [code, message] = refreshFailures[result.error];
      throw new ApiError(401, code, message);
    }
    return [200, result.pair];
  }

  // Needs no valid access token: signing out works with an expired one too.
  async function logout(req) {
    const body = await readJsonBody(req);
    const refreshToken = requireText(body, 'refreshToken', 'Не передан refreshToken.');
    const match = /^Bearer +(\S+) *$/i.exec(req.headers.authorization ?? '');
    tokens.signOut({ refreshToken, accessToken: match?.[1] });
    return [204];
  }

  function currentSubscription(req, account) {
    const sub = subscriptionOf(account);
    if (!sub) return [200, { subscription: null }];
    return [
      200,
      {
        subscription: {
          plan: { name: sub.planName },
          daysLeft: Math.max(0, Math.ceil((sub.endsAt - now()) / DAY_MS)),
          endsAt: iso(sub.endsAt),
          isShared: sub.isShared,
          sharedRole: sub.sharedRole,
        },
      },
    ];
  }

  function servers(req, account) {
    admitDevice(req, account);
    const list = state.servers.map(({ id, name, countryCode, isActive }) => ({
      id,
      name,
      countryCode,
      isActive,
    }));
    return [200, list];
  }

  function connection(req, account, url) {
    admitDevice(req, account);
    const serverId = url.searchParams.get('server_id');
    if (!serverId) throw new ApiError(400, 'VALIDATION_ERROR', 'Не указан сервер.');
    const server = state.servers.find((s) => s.id === serverId);
    if (!server) throw new ApiError(404, 'SERVER_NOT_FOUND', 'Сервер не найден.');
    if (!server.isActive) {
      throw new ApiError(409, 'SERVER_UNAVAILABLE', 'Сервер временно недоступен. Выберите другой.');
    }
    return [
      200,
      {
        connection_uri: server.uriTemplate.replace('{uuid}', account.vlessUuid),
        server: { name: server.name },
      },
    ];
  }

  function referrals(req, account) {
    const program = state.referralProgram;
    const reply = {
      referral_link: program.linkBase + encodeURIComponent(account.referral.code),
      referral_code: account.referral.code,
      invited_count: account.referral.invitedCount,
      bonus_days_earned: account.referral.bonusDaysEarned,
    };
    if (program.maxBonusDays !== undefined) reply.max_bonus_days = program.maxBonusDays;
    if (program.bonusDaysPerReferral !== undefined) {
      reply.bonus_days_per_referral = program.bonusDaysPerReferral;
    }
    const byPlan = state.plans.filter((plan) => plan.referralBonusDays > 0);
    if (byPlan.length > 0) {
      reply.bonus_by_plan = byPlan.map((plan) => ({
        plan_id: plan.id,
        plan_name: plan.name,
        bonus_days: plan.referralBonusDays,
      }));
    }
    return [200, reply];
  }

  function sharedAccount(req, account) {
    const owner = account.shared ? account : state.accounts.get(account.ownerId);
    if (!owner) {
      return [200, { in_shared_account: false, role: null, seats_used: 0, seats_capacity: 0 }];
    }
    return [
      200,
      {
        in_shared_account: true,
        role: owner === account ? 'owner' : 'member',
        seats_used: owner.shared.memberIds.length + 1,
        seats_capacity: owner.shared.seatsCapacity,
        owner_email: owner.email,
      },
    ];
  }

  function devices(req, account) {
    const caller = (req.headers['x-device-id'] ?? '').trim();
    const list = [...account.devices]
      .sort((a, b) => a.createdAt - b.createdAt)
      .map((device) => {
        const entry = { id: device.id, platform: device.platform };
        entry.is_current = device.key === caller;
        if (device.lastSeen !== null) entry.last_seen = iso(device.lastSeen);
        entry.created_at = iso(device.createdAt);
        return entry;
      });
    return [200, { devices: list, used: account.devices.length, max: account.deviceLimit }];
  }

  function unbind(req, account, url, id) {
    const index = account.devices.findIndex((device) => device.id === id);
    if (index < 0) throw new ApiError(404, 'DEVICE_NOT_FOUND', 'Устройство не найдено.');
    account.devices.splice(index, 1);
    return [204];
  }

  const signedIn =
    (handler) =>
    (req, ...rest) =>
      handler(req, authenticate(req), ...rest);

  const routes = [
    ['POST', '/auth/login', login],
    ['POST', '/auth/refresh', refresh],
    ['POST', '/auth/logout', logout],
    ['GET', '/subscriptions/current', signedIn(currentSubscription)],
    ['GET', '/vpn/servers', signedIn(servers)],
    ['GET', '/vpn/config', signedIn(connection)],
    ['GET', '/referrals/me', signedIn(referrals)],
    ['GET', '/shared-accounts/me', signedIn(sharedAccount)],
    ['GET', '/devices', signedIn(devices)],
    ['DELETE', /^\/devices\/([^/]+)$/, signedIn(unbind)],
  ];

  // Gives [handler, path parameter] for the request, or throws 404/405.
  function route(method, path) {
    const allowed = [];
    for (const [routeMethod, pattern, handler] of routes) {
      let param;
      if (typeof pattern === 'string') {
        if (pattern !== path) continue;
      } else {
        const match = pattern.exec(path);
        if (!match) continue;
        try {
          param = decodeURIComponent(match[1]);
        } catch {
          continue;
        }
      }
      if (routeMethod === method) return [handler, param];
      allowed.push(routeMethod);
    }
    if (allowed.length > 0) {
      throw new ApiError(405, 'METHOD_NOT_ALLOWED', 'Метод не поддерживается.', {
        Allow: allowed.join(', '),
      });
    }
    throw new ApiError(404, 'NOT_FOUND', 'Адрес не найден.');
  }

  // CORS: requests from a page must come from an allowed origin; they get that origin back (never
  // "*"). Requests without Origin (tools, tests) pass.
  function corsHeaders(req) {
    const origin = req.headers.origin;
    if (origin === undefined) return { Vary: 'Origin' };
    if (!origins.has(origin)) {
      throw new ApiError(403, 'ORIGIN_NOT_ALLOWED', 'Запросы с этого источника не разрешены.', {
        Vary: 'Origin',
      });
    }
    return { 'Access-Control-Allow-Origin': origin, Vary: 'Origin' };
  }

  async function handle(req, res) {
    let cors = { Vary: 'Origin' };
    try {
      cors = corsHeaders(req);
      if (req.method === 'OPTIONS') {
        sendEmpty(res, 204, {
          ...cors,
          'Access-Control-Allow-Methods': ALLOWED_METHODS,
          'Access-Control-Allow-Headers': ALLOWED_HEADERS,
          'Access-Control-Max-Age': '600',
        });
        return;
      }
      const url = new URL(req.url, 'http://127.0.0.1');
      const path = url.pathname;
      if (path !== API_PREFIX && !path.startsWith(`${API_PREFIX}/`)) {
        throw new ApiError(404, 'NOT_FOUND', 'Адрес не найден.');
      }
      const [handler, param] = route(req.method, path.slice(API_PREFIX.length));
      const [status, body] = await handler(req, url, param);
      if (body === undefined) sendEmpty(res, status, cors);
      else sendJson(res, status, body, cors);
    } catch (error) {
      if (error instanceof ApiError) {
        sendError(res, error, cors);
      } else {
        log(`internal error: ${error?.stack ?? error}`);
        sendError(res, new ApiError(500, 'INTERNAL', 'Внутренняя ошибка сервиса.'), cors);
      }
    }
  }

  const server = http.createServer((req, res) => {
    const started = now();
    res.on('finish', () => {
      const path = (req.url ?? '').split('?')[0];
      log(`${req.method} ${path} ${res.statusCode} ${now() - started}ms`);
    });
    handle(req, res).catch((error) => {
      log(`failed to answer: ${error?.stack ?? error}`);
      res.destroy();
    });
  });
  server.on('clientError', (error, socket) => {
    if (socket.writable) socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n');
    else socket.destroy();
  });
  server.requestTimeout = 30_000;
  return server;
}

// Listens on the loopback address; port 0 picks a free port. Gives the API base URL.
function listen(server, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => {
      server.off('error', reject);
      resolve(`http://127.0.0.1:${server.address().port}${API_PREFIX}`);
    });
  });
}

module.exports = { ALLOWED_HEADERS, ALLOWED_METHODS, createAccountService, listen };
