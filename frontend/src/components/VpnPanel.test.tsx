import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Subscription } from '../api/client';
import { useAuthStore } from '../store/auth';
import { apiError, deferred, installBridge, installServer, removeBridge, removeServer, type FakeBridge, type Reply } from '../test/fakes';
import { DevicePanel } from './DevicePanel';
import { VpnPanel } from './VpnPanel';

const SUBSCRIPTION: Subscription = { plan: { name: 'Pro' }, daysLeft: 12, endsAt: '2026-03-05T12:00:00Z', isShared: false };
const SERVERS = [
  { id: 'de1', name: 'Frankfurt', countryCode: 'DE', isActive: false },
  { id: 'nl1', name: 'Amsterdam', countryCode: 'nl', isActive: true },
  { id: 'fi1', name: 'Helsinki', countryCode: 'FI', isActive: true },
];
const CONFIG = { connection_uri: 'vless://uuid@nl1.example:443?security=reality', server: { name: 'Amsterdam' } };

let bridge: FakeBridge;

beforeEach(() => {
  useAuthStore.setState({ accessToken: 'a1', refreshToken: 'r1', isHydrated: true });
  bridge = installBridge({
    vpn_is_connected: () => false,
    vpn_is_kill_switch_active: () => false,
    vpn_connect: () => null,
    vpn_disconnect: () => null,
  });
});

afterEach(() => {
  removeServer();
  removeBridge();
});

async function renderPanel(servers: unknown = SERVERS, subscription: Subscription = SUBSCRIPTION) {
  const server = installServer({
    'GET /vpn/servers': { status: 200, body: servers },
    'GET /vpn/config': { status: 200, body: CONFIG },
  });
  const view = render(<VpnPanel subscription={subscription} />);
  await waitFor(() => expect(screen.queryByText('Загрузка серверов…')).toBeNull());
  // The four listeners are registered once the panel is shown.
  await waitFor(() => expect(bridge.listenerCount('tray-error')).toBe(1));
  return { server, ...view };
}

const heading = () => screen.getByRole('heading', { level: 2 }).textContent;
const orb = (container: HTMLElement) => container.querySelector('.vpn-orb')!.className;
const select = () => screen.getByRole('combobox') as HTMLSelectElement;
const emit = (event: string, payload: unknown) => act(() => bridge.emit(event, payload));

describe('status', () => {
  it.each<[string, Subscription, string]>([
    ['a personal subscription', SUBSCRIPTION, 'Pro · 12 дн. · до 5 марта 2026 г.'],
    ['a shared one held by a member', { ...SUBSCRIPTION, isShared: true, sharedRole: 'member' }, 'Pro · 12 дн. · до 5 марта 2026 г. · совместный'],
    ['a shared one held by the owner', { ...SUBSCRIPTION, isShared: true, sharedRole: 'owner' }, 'Pro · 12 дн. · до 5 марта 2026 г. · совместный (владелец)'],
  ])('idle with %s', async (_case, subscription, line) => {
    const { container } = await renderPanel(SERVERS, subscription);
    expect(heading()).toBe('Готов к работе');
    expect(screen.getByText(line)).toBeTruthy();
    expect(orb(container)).toBe('vpn-orb');
    expect(screen.getByText('Подключение').className).toBe('vpn-kicker');
  });

  it('draws a subscription without plan or readable end date', async () => {
    await renderPanel(SERVERS, { daysLeft: 3, endsAt: 'someday' });
    expect(heading()).toBe('Готов к работе');
  });

  it('shows a tunnel that already runs as connected with the selected server', async () => {
    bridge.handle({ vpn_is_connected: () => true });
    const { container } = await renderPanel();
    await waitFor(() => expect(heading()).toBe('Подключено'));
    expect(screen.getByText('🇳🇱 Amsterdam', { selector: 'p' }).className).toBe('muted');
    expect(orb(container)).toBe('vpn-orb vpn-orb--on');
    expect(screen.getByRole('button', { name: 'Отключить' }).className).toBe('btn btn-ghost btn-connect');
  });

  it('puts the kill switch before connected: "Интернет заблокирован" and "Отключить"', async () => {
    bridge.handle({ vpn_is_connected: () => true, vpn_is_kill_switch_active: () => true });
    const { container } = await renderPanel();
    await waitFor(() => expect(heading()).toBe('Интернет заблокирован'));
    expect(screen.getByText('Подключитесь снова, чтобы открыть доступ в сеть')).toBeTruthy();
    expect(orb(container)).toBe('vpn-orb vpn-orb--ks');
    expect(screen.getByRole('button', { name: 'Отключить' })).toBeTruthy();
  });

  it('counts failed status queries as false', async () => {
    bridge.handle({
      vpn_is_connected: () => Promise.reject('boom'),
      vpn_is_kill_switch_active: () => Promise.reject('boom'),
    });
    await renderPanel();
    expect(heading()).toBe('Готов к работе');
    expect(screen.queryByText('boom')).toBeNull();
  });

  it('shows "VPN активен" when connected to a server that is not in the list', async () => {
    await renderPanel([]);
    emit('vpn-status', true);
    expect(screen.getByText('VPN активен')).toBeTruthy();
  });
});

describe('native events', () => {
  it('follows vpn-status, kill-switch-active, singbox-exit and tray-error', async () => {
    await renderPanel();
    emit('vpn-status', true);
    expect(heading()).toBe('Подключено');
    emit('kill-switch-active', true);
    expect(heading()).toBe('Интернет заблокирован');
    emit('kill-switch-active', false);
    expect(heading()).toBe('Подключено');
    emit('singbox-exit', null);
    expect(heading()).toBe('Готов к работе');

    emit('vpn-status', true);
    emit('tray-error', 'sing-box завершился с кодом 1');
    expect(heading()).toBe('Готов к работе');
    expect(screen.getByText('sing-box завершился с кодом 1').className).toBe('vpn-error');
  });

  it('removes its four listeners when it goes away', async () => {
    const { unmount } = await renderPanel();
    unmount();
    for (const event of ['vpn-status', 'kill-switch-active', 'singbox-exit', 'tray-error']) {
      expect(bridge.listenerCount(event), event).toBe(0);
    }
  });
});

describe('server list', () => {
  it('selects the first active server and marks inactive ones', async () => {
    await renderPanel();
    expect(select().value).toBe('nl1');
    const options = [...select().options];
    expect(options.map((o) => o.textContent)).toEqual(['🇩🇪 Frankfurt (offline)', '🇳🇱 Amsterdam', '🇫🇮 Helsinki']);
    expect(options.map((o) => o.disabled)).toEqual([true, false, false]);
  });

  it('selects the first server even when all are inactive, and allows connecting', async () => {
    await renderPanel(SERVERS.map((s) => ({ ...s, isActive: false })));
    expect(select().value).toBe('de1');
    expect(screen.getByRole('button', { name: 'Подключить' })).toHaveProperty('disabled', false);
  });

  it('disables the list and "Подключить" for an empty list, without an error', async () => {
    const { container } = await renderPanel([]);
    expect(select().disabled).toBe(true);
    expect(screen.getByRole('button', { name: 'Подключить' })).toHaveProperty('disabled', true);
    expect(container.querySelector('.vpn-error')).toBeNull();
  });

  it.each([
    ['the service message', { status: 403, body: apiError('SUBSCRIPTION_EXPIRED', 'x') }, 'Подписка не активна. Оформите тариф на сайте.'],
    ['the fallback', { status: 500, body: {} }, 'Не удалось загрузить серверы'],
  ])('shows %s when the list cannot be loaded', async (_case, reply, text) => {
    installServer({ 'GET /vpn/servers': reply });
    render(<VpnPanel subscription={SUBSCRIPTION} />);
    expect(await screen.findByText(text)).toBeTruthy();
    expect(select().disabled).toBe(true);
    expect(screen.getByRole('button', { name: 'Подключить' })).toHaveProperty('disabled', true);
  });

  it('disconnects when another server is chosen while connected, and does not reconnect', async () => {
    await renderPanel();
    emit('vpn-status', true);
    fireEvent.change(select(), { target: { value: 'fi1' } });
    await waitFor(() => expect(heading()).toBe('Готов к работе'));
    expect(select().value).toBe('fi1');
    expect(bridge.commands().filter((c) => c.startsWith('vpn_connect') || c === 'vpn_disconnect')).toEqual(['vpn_disconnect']);
  });

  it('only changes the selection when the kill switch alone is active', async () => {
    await renderPanel();
    emit('kill-switch-active', true);
    fireEvent.change(select(), { target: { value: 'fi1' } });
    expect(select().value).toBe('fi1');
    expect(bridge.commands()).not.toContain('vpn_disconnect');
  });
});

describe('connect and disconnect', () => {
  it('asks for the connection, hands it to vpn_connect and is busy until it resolves', async () => {
    const connecting = deferred<null>();
    bridge.handle({ vpn_connect: () => connecting.promise });
    const { server } = await renderPanel();
    fireEvent.click(screen.getByRole('button', { name: 'Подключить' }));

    const busyButton = await screen.findByRole('button', { name: '…' });
    expect(busyButton).toHaveProperty('disabled', true);
    expect(select().disabled).toBe(true);
    await waitFor(() => expect(bridge.commands()).toContain('vpn_connect'));
    expect(server.to('GET', '/vpn/config')[0].params).toEqual({ server_id: 'nl1' });
    expect(bridge.calls.find((c) => c.cmd === 'vpn_connect')?.args).toEqual({
      connectionUri: CONFIG.connection_uri,
      profileLabel: 'Amsterdam',
    });

    await act(async () => connecting.resolve(null));
    expect(heading()).toBe('Подключено');
    expect(screen.getByRole('button', { name: 'Отключить' })).toHaveProperty('disabled', false);
  });

  it.each([
    ['a device limit reply', { status: 403, body: apiError('DEVICE_LIMIT_EXCEEDED', 'limit') }, null, 'Достигнут лимит устройств. Отключите другое устройство в личном кабинете.'],
    ['a native rejection, shown unchanged', { status: 200, body: CONFIG }, 'Для запуска VPN нужны права администратора', 'Для запуска VPN нужны права администратора'],
  ])('a connect failing with %s shows its text and stays disconnected', async (_case, configReply, nativeError, text) => {
    if (nativeError) bridge.handle({ vpn_connect: () => Promise.reject(nativeError) });
    const { server } = await renderPanel();
    server.route('GET /vpn/config', configReply);
    fireEvent.click(screen.getByRole('button', { name: 'Подключить' }));

    expect((await screen.findByText(text)).className).toBe('vpn-error');
    expect(heading()).toBe('Готов к работе');
    expect(screen.getByRole('button', { name: 'Подключить' })).toHaveProperty('disabled', false);
  });

  it('shows the rejection of a disconnect and keeps the connected state', async () => {
    bridge.handle({ vpn_is_connected: () => true, vpn_disconnect: () => Promise.reject('Не удалось остановить sing-box') });
    await renderPanel();
    fireEvent.click(await screen.findByRole('button', { name: 'Отключить' }));
    expect(await screen.findByText('Не удалось остановить sing-box')).toBeTruthy();
    expect(heading()).toBe('Подключено');
  });

  it('disconnects from the kill switch and leaves its flag to the native event', async () => {
    bridge.handle({ vpn_is_kill_switch_active: () => true });
    await renderPanel();
    fireEvent.click(await screen.findByRole('button', { name: 'Отключить' }));
    await waitFor(() => expect(bridge.commands()).toContain('vpn_disconnect'));
    await waitFor(() => expect(screen.getByRole('button', { name: 'Отключить' })).toHaveProperty('disabled', false));
    expect(heading()).toBe('Интернет заблокирован');
    emit('kill-switch-active', false);
    expect(heading()).toBe('Готов к работе');
  });
});

describe('a device slot freed in the devices section', () => {
  const LIMIT = { status: 403, body: apiError('DEVICE_LIMIT_EXCEEDED', 'Достигнут лимит устройств (2).') };
  const DEVICES = {
    devices: [
      { id: 'a1', platform: 'android', is_current: false, created_at: '2026-01-01T10:00:00' },
      { id: 'i1', platform: 'ios', is_current: false, created_at: '2026-01-02T10:00:00' },
    ],
    used: 2,
    max: 2,
  };

  function renderBoth(servers: Reply, unbind: Reply) {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    const server = installServer({
      'GET /vpn/servers': servers,
      'GET /devices': { status: 200, body: DEVICES },
      'DELETE /devices/a1': unbind,
    });
    const view = render(
      <>
        <VpnPanel subscription={SUBSCRIPTION} />
        <DevicePanel />
      </>,
    );
    return { server, ...view };
  }

  /** Unbinds the first device and waits until the unbinding has ended, with whatever follows it. */
  const unbindFirst = async () => {
    const button = (await screen.findAllByRole('button', { name: 'Отвязать' }))[0];
    fireEvent.click(button);
    expect(button).toHaveProperty('disabled', true);
    await waitFor(() => expect(screen.getAllByRole('button', { name: 'Отвязать' })[0]).toHaveProperty('disabled', false));
  };

  afterEach(() => vi.restoreAllMocks());

  it('loads the servers again after the device-limit error, before the devices are read again', async () => {
    const { server } = renderBoth(LIMIT, { status: 204 });
    const limitText = 'Достигнут лимит устройств. Отключите другое устройство в личном кабинете.';
    expect((await screen.findByText(limitText)).className).toBe('vpn-error');
    expect(select().disabled).toBe(true);
    expect(screen.getByRole('button', { name: 'Подключить' })).toHaveProperty('disabled', true);

    server.route('GET /vpn/servers', { status: 200, body: SERVERS });
    server.route('GET /devices', { status: 200, body: { ...DEVICES, devices: [DEVICES.devices[1]], used: 1 } });
    await unbindFirst();

    expect(select().value).toBe('nl1');
    expect(screen.queryByText(limitText)).toBeNull();
    expect(screen.getByRole('button', { name: 'Подключить' })).toHaveProperty('disabled', false);
    // This device is bound by the new server list; the devices are read after it.
    const order = server.requests.map((r) => `${r.method} ${r.path}`);
    expect(order.lastIndexOf('GET /vpn/servers')).toBeLessThan(order.lastIndexOf('GET /devices'));
    expect(server.to('GET', '/vpn/servers')).toHaveLength(2);
  });

  it.each<[string, Reply, Reply, string]>([
    ['another error is shown', { status: 500, body: {} }, { status: 204 }, 'Не удалось загрузить серверы'],
    ['the unbinding fails', LIMIT, { status: 500, body: {} }, 'Не удалось отвязать устройство'],
  ])('leaves the server list alone when %s', async (_case, servers, unbind, shown) => {
    const { server } = renderBoth(servers, unbind);
    await waitFor(() => expect(screen.queryByText('Загрузка серверов…')).toBeNull());
    await unbindFirst();
    expect(await screen.findByText(shown)).toBeTruthy();
    expect(server.to('GET', '/vpn/servers')).toHaveLength(1);
  });
});
