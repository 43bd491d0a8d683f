import axios, { AxiosError } from 'axios';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useAuthStore } from '../store/auth';
import { apiError, deferred, installBridge, type FakeBridge, installServer, removeBridge, removeServer } from '../test/fakes';
import { getConnection, getDevices, getServers } from './account';
import { api, describeApiError, getCurrentSubscription, getDeviceId, login, logout } from './client';

const OLD = { accessToken: 'old-access', refreshToken: 'old-refresh' };
const NEW = { accessToken: 'new-access', refreshToken: 'new-refresh' };

beforeEach(() => {
  localStorage.clear();
  useAuthStore.setState({ ...OLD, isHydrated: true });
});

afterEach(() => {
  removeServer();
  removeBridge();
});

/** The program commands the page called, without the sign-in record's writes. */
const vpnCommands = (bridge: FakeBridge) => bridge.commands().filter((cmd) => cmd.startsWith('vpn_'));

/** A route that answers 401 to the old token and 200 to any other. */
const guarded =
  (body: unknown) =>
  (req: { headers: Record<string, string> }) =>
    req.headers.Authorization === `Bearer ${OLD.accessToken}` ? { status: 401, body: apiError('UNAUTHORIZED', 'expired') } : { status: 200, body };

describe('token refresh', () => {
  it('answers three parallel 401s with one refresh and three repeats carrying the new token', async () => {
    const refresh = deferred<{ status: number; body: unknown }>();
    const server = installServer({
      'GET /devices': guarded({ devices: [], used: 0, max: 3 }),
      'GET /vpn/servers': guarded([{ id: 's1', name: 'Frankfurt', countryCode: 'DE', isActive: true }]),
      'GET /subscriptions/current': guarded({ subscription: null }),
      'POST /auth/refresh': () => refresh.promise,
    });

    const calls = Promise.all([getDevices(), getServers(), getCurrentSubscription()]);
    await new Promise((r) => setTimeout(r, 0));
    refresh.resolve({ status: 200, body: NEW });
    const [devices, servers, subscription] = await calls;

    expect(devices.max).toBe(3);
    expect(servers[0].name).toBe('Frankfurt');
    expect(subscription).toBeNull();

    const refreshes = server.to('POST', '/auth/refresh');
    expect(refreshes).toHaveLength(1);
    expect(refreshes[0].body).toEqual({ refreshToken: OLD.refreshToken });
    expect(refreshes[0].headers.Authorization).toBeUndefined();
    expect(refreshes[0].headers['X-Device-Id']).toBeUndefined();

    for (const [method, path] of [
      ['GET', '/devices'],
      ['GET', '/vpn/servers'],
      ['GET', '/subscriptions/current'],
    ]) {
      const seen = server.to(method, path).map((r) => r.headers.Authorization);
      expect(seen, path).toEqual([`Bearer ${OLD.accessToken}`, `Bearer ${NEW.accessToken}`]);
    }
    expect(useAuthStore.getState()).toMatchObject(NEW);
  });

  it('passes a second 401 on the repeated request to the caller without a second refresh or sign-out', async () => {
    const server = installServer({
      'GET /devices': { status: 401, body: apiError('REVOKED', 'Сессия отозвана') },
      'POST /auth/refresh': { status: 200, body: NEW },
    });

    const failure = await getDevices().catch((e: unknown) => e);

    expect(axios.isAxiosError(failure) && failure.response?.status).toBe(401);
    expect(server.to('GET', '/devices')).toHaveLength(2);
    expect(server.to('POST', '/auth/refresh')).toHaveLength(1);
    expect(useAuthStore.getState().accessToken).toBe(NEW.accessToken);
  });

  it.each([
    ['the refresh is refused', OLD.refreshToken, { status: 401, body: apiError('INVALID_REFRESH', 'no') }, 1],
    ['the refresh gets no reply', OLD.refreshToken, { network: true as const }, 1],
    ['no refresh token is held', null, { status: 200, body: NEW }, 0],
  ])('signs out and fails with the first 401 when %s', async (_case, refreshToken, refreshReply, refreshCalls) => {
    useAuthStore.setState({ refreshToken });
    const server = installServer({
      'GET /devices': { status: 401, body: apiError('EXPIRED', 'first') },
      'POST /auth/refresh': refreshReply,
    });

    const failure = await getDevices().catch((e: unknown) => e);

    expect(describeApiError(failure)).toBe('first');
    expect(server.to('GET', '/devices')).toHaveLength(1);
    expect(server.to('POST', '/auth/refresh')).toHaveLength(refreshCalls);
    expect(useAuthStore.getState()).toMatchObject({ accessToken: null, refreshToken: null });
  });

  it('stops the tunnel before a failed refresh signs out, once for requests that fail together', async () => {
    const disconnect = deferred<null>();
    const bridge = installBridge({ vpn_disconnect: () => disconnect.promise });
    const server = installServer({
      'GET /devices': { status: 401, body: apiError('EXPIRED', 'first') },
      'POST /auth/refresh': { status: 401, body: apiError('INVALID_REFRESH', 'no') },
    });

    const failures = Promise.all([getDevices(), getDevices()].map((p) => p.catch((e: unknown) => e)));
    await vi.waitFor(() => expect(vpnCommands(bridge)).toEqual(['vpn_disconnect']));
    // Still signed in while the tunnel is being stopped: the sign-in screen never shows over it.
    expect(useAuthStore.getState().accessToken).toBe(OLD.accessToken);

    disconnect.resolve(null);
    const [first, second] = await failures;
    expect([describeApiError(first), describeApiError(second)]).toEqual(['first', 'first']);
    expect(vpnCommands(bridge)).toEqual(['vpn_disconnect']);
    expect(server.to('POST', '/auth/refresh')).toHaveLength(1);
    expect(useAuthStore.getState()).toMatchObject({ accessToken: null, refreshToken: null });
  });

  it('signs out after a failed refresh even when the disconnect fails', async () => {
    const bridge = installBridge({
      vpn_disconnect: () => {
        throw 'Не удалось остановить sing-box';
      },
    });
    installServer({ 'GET /devices': { status: 401, body: apiError('EXPIRED', 'first') } });
    useAuthStore.setState({ refreshToken: null });

    await getDevices().catch(() => {});

    expect(vpnCommands(bridge)).toEqual(['vpn_disconnect']);
    expect(useAuthStore.getState()).toMatchObject({ accessToken: null, refreshToken: null });
  });

  it('never refreshes a 401 of the sign-in itself', async () => {
    const server = installServer({ 'POST /auth/login': { status: 401, body: apiError('BAD_CREDENTIALS', 'Неверные данные') } });

    const failure = await login('a@b.c', 'password1').catch((e: unknown) => e);

    expect(describeApiError(failure, 'fallback')).toBe('Неверные данные');
    expect(server.to('POST', '/auth/refresh')).toHaveLength(0);
    expect(useAuthStore.getState().accessToken).toBe(OLD.accessToken);
  });

  it('starts a new refresh for a 401 that arrives after the previous one ended', async () => {
    let issued = 0;
    const server = installServer({
      'GET /devices': (req) =>
        req.headers.Authorization === `Bearer fresh-${issued}` ? { status: 200, body: { devices: [], used: 0, max: 0 } } : { status: 401 },
      'POST /auth/refresh': () => {
        issued += 1;
        return { status: 200, body: { accessToken: `fresh-${issued}`, refreshToken: `r-${issued}` } };
      },
    });

    await getDevices();
    useAuthStore.setState({ accessToken: 'expired-again' });
    await getDevices();

    expect(server.to('POST', '/auth/refresh').map((r) => r.body)).toEqual([
      { refreshToken: OLD.refreshToken },
      { refreshToken: 'r-1' },
    ]);
  });
});

describe('request headers', () => {
  it.each([
    ['/vpn/servers', () => getServers(), true],
    ['/vpn/config', () => getConnection('s1'), true],
    ['/devices', () => getDevices(), false],
    ['/subscriptions/current', () => getCurrentSubscription(), false],
    ['/auth/login', () => login('a@b.c', 'password1'), false],
    ['/auth/logout', () => logout('old-refresh'), false],
  ])('%s: bearer token, device headers only on /vpn/ paths', async (path, call, deviceHeaders) => {
    const server = installServer();
    server.route(`GET ${path}`, { status: 200, body: {} });
    server.route(`POST ${path}`, { status: 200, body: {} });

    await call();

    const [req] = server.requests;
    expect(req.path).toBe(path);
    expect(req.headers.Authorization).toBe(`Bearer ${OLD.accessToken}`);
    if (req.method === 'POST') expect(req.headers['Content-Type']).toBe('application/json');
    if (deviceHeaders) {
      expect(req.headers['X-Device-Id']).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      expect(req.headers['X-Device-Id']).toBe(localStorage.getItem('krvpn-device-id'));
      expect(req.headers['X-Platform']).toBe('windows');
    } else {
      expect(req.headers['X-Device-Id']).toBeUndefined();
      expect(req.headers['X-Platform']).toBeUndefined();
    }
  });

  it.each([
    ['linux', 'linux'],
    ['windows', 'windows'],
  ])('names the system the native side answers (%s) as X-Platform, asking it once', async (answer, header) => {
    const bridge = installBridge({ app_platform: () => answer });
    const server = installServer({ 'GET /vpn/servers': { status: 200, body: [] } });

    await Promise.all([getServers(), getServers()]);
    await getServers();

    expect(server.requests.map((r) => r.headers['X-Platform'])).toEqual([header, header, header]);
    expect(bridge.commands().filter((cmd) => cmd === 'app_platform')).toHaveLength(1);
  });

  it('sends no Authorization header while signed out', async () => {
    useAuthStore.setState({ accessToken: null, refreshToken: null });
    const server = installServer({ 'POST /auth/login': { status: 200, body: NEW } });

    await login('a@b.c', 'password1');

    expect(server.requests[0].headers.Authorization).toBeUndefined();
  });

  it('passes the chosen server as server_id', async () => {
    const server = installServer({ 'GET /vpn/config': { status: 200, body: { connection_uri: 'vless://x', server: { name: 'A' } } } });
    await getConnection('srv-42');
    expect(server.requests[0].params).toEqual({ server_id: 'srv-42' });
  });
});

describe('getDeviceId', () => {
  it('creates the id once and keeps it through a sign-out', () => {
    const first = getDeviceId();
    useAuthStore.getState().clearAuth();
    expect(getDeviceId()).toBe(first);
    expect(localStorage.getItem('krvpn-device-id')).toBe(first);
  });

  it('replaces an empty stored id', () => {
    localStorage.setItem('krvpn-device-id', '');
    expect(getDeviceId()).toHaveLength(36);
  });
});

describe('getCurrentSubscription', () => {
  it.each([
    [{ subscription: { plan: { name: 'Pro' } } }, { plan: { name: 'Pro' } }],
    [{ subscription: null }, null],
    [{}, null],
  ])('reply %j gives %j', async (body, expected) => {
    installServer({ 'GET /subscriptions/current': { status: 200, body } });
    expect(await getCurrentSubscription()).toEqual(expected);
  });
});

describe('describeApiError', () => {
  const replyError = (status: number, data: unknown) =>
    new AxiosError('Request failed', 'ERR_BAD_REQUEST', undefined, {}, {
      status,
      statusText: '',
      headers: {},
      config: { headers: new axios.AxiosHeaders() },
      data,
    });

  it.each([
    ['SUBSCRIPTION_EXPIRED wins over the message', replyError(403, apiError('SUBSCRIPTION_EXPIRED', 'msg')), 'Подписка не активна. Оформите тариф на сайте.'],
    ['DEVICE_LIMIT_EXCEEDED wins over the message', replyError(403, apiError('DEVICE_LIMIT_EXCEEDED', 'msg')), 'Достигнут лимит устройств. Отключите другое устройство в личном кабинете.'],
    ['codes compare with letter case', replyError(403, apiError('device_limit_exceeded', 'из тела')), 'из тела'],
    ['the body message', replyError(400, apiError('OTHER', 'Текст сервиса')), 'Текст сервиса'],
    ['an empty body message', replyError(400, apiError('OTHER', '')), ''],
    ['a 500 without error member', replyError(500, { detail: 'x' }), 'fallback'],
    ['a body that is not JSON', replyError(502, '<html>bad gateway</html>'), 'fallback'],
    ['no reply', new AxiosError('Network Error', 'ERR_NETWORK'), 'fallback'],
    ['another error object', new Error('boom'), 'boom'],
    ['a plain text rejection', 'native text', 'fallback'],
    ['nothing at all', undefined, 'fallback'],
  ])('%s', (_case, error, expected) => {
    expect(describeApiError(error, 'fallback')).toBe(expected);
  });

  it('defaults the fallback to "Произошла ошибка"', () => {
    expect(describeApiError(null)).toBe('Произошла ошибка');
  });
});

describe('ApiClient', () => {
  it('keeps a reply body that is not JSON as text', async () => {
    installServer({ 'GET /referrals/me': { status: 200, body: 'plain text' } });
    expect((await api.get('/referrals/me')).data).toBe('plain text');
  });
});
