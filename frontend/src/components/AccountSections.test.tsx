import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useAuthStore } from '../store/auth';
import { apiError, deferred, installServer, removeServer, type FakeServer } from '../test/fakes';
import { DevicePanel } from './DevicePanel';
import { ReferralSection } from './ReferralSection';
import { SharedAccountSection } from './SharedAccountSection';

beforeEach(() => {
  useAuthStore.setState({ accessToken: 'a1', refreshToken: 'r1', isHydrated: true });
});

afterEach(() => {
  removeServer();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('SharedAccountSection', () => {
  it.each([
    ['a personal account, whatever else the reply says', { in_shared_account: false, role: 'owner', seats_used: 2, seats_capacity: 5 }, 'Личный аккаунт'],
    ['the owner', { in_shared_account: true, role: 'owner', seats_used: 2, seats_capacity: 5 }, 'Владелец · слоты 2/5'],
    ['a member', { in_shared_account: true, role: 'member', owner_email: 'boss@example.com' }, 'Участник · оплачивает boss@example.com'],
    ['a member without owner_email', { in_shared_account: true, role: 'member' }, 'Участник · оплачивает владелец'],
  ])('shows %s', async (_case, body, line) => {
    installServer({ 'GET /shared-accounts/me': { status: 200, body } });
    render(<SharedAccountSection />);
    expect((await screen.findByText(line)).className).toBe('muted referral-meta');
  });

  it('offers the management link while loading and after a failure', async () => {
    const reply = deferred<{ status: number }>();
    installServer({ 'GET /shared-accounts/me': () => reply.promise });
    render(<SharedAccountSection />);
    const link = screen.getByRole('link', { name: 'Управление участниками' });
    expect(link.getAttribute('href')).toBe('https://app.karvessavpn.com/dashboard/shared');
    expect(screen.getByText('Загрузка…')).toBeTruthy();

    reply.resolve({ status: 500 });
    expect(await screen.findByText('Не удалось загрузить совместный аккаунт')).toBeTruthy();
    expect(screen.queryByText('Загрузка…')).toBeNull();
    expect(screen.getByRole('link', { name: 'Управление участниками' })).toBeTruthy();
  });
});

describe('DevicePanel', () => {
  const DEVICES = {
    devices: [
      { id: 'd1', platform: 'WINDOWS', is_current: true, last_seen: '2026-03-05T09:07:00', created_at: '2026-01-01T10:00:00' },
      { id: 'd2', platform: 'symbian', is_current: false, created_at: '2026-01-02T11:30:00' },
    ],
    used: 2,
    max: 3,
  };

  function renderDevices(routes: Record<string, Parameters<FakeServer['route']>[1]> = {}) {
    const server = installServer({ 'GET /devices': { status: 200, body: DEVICES }, ...routes });
    const view = render(<DevicePanel />);
    return { server, ...view };
  }

  it('lists the devices with their platform, badge, time line and the used count', async () => {
    const { container } = renderDevices();
    await screen.findByText('Windows');
    expect(
      screen.getByText('Отвяжите старые слоты, чтобы подключить новое устройство. Использовано: 2 / 3.'),
    ).toBeTruthy();
    const items = [...container.querySelectorAll('.device-panel-item')];
    expect(items.map((el) => el.querySelector('.device-panel-title')?.textContent)).toEqual(['WindowsЭто устройство', 'symbian']);
    expect(items[0].querySelector('.referral-meta')?.textContent).toMatch(/^Было активно: 5 мар/);
    expect(items[1].querySelector('.referral-meta')?.textContent).toMatch(/^Добавлено: 2 янв/);
  });

  it('with max 0 shows the hint without counts, and "Нет привязанных устройств." for an empty list', async () => {
    renderDevices({ 'GET /devices': { status: 200, body: { devices: [], used: 0, max: 0 } } });
    expect(await screen.findByText('Нет привязанных устройств.')).toBeTruthy();
    expect(screen.getByText('Отвяжите старые слоты, чтобы подключить новое устройство.')).toBeTruthy();
  });

  it('sends nothing when the confirmation is cancelled', async () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    const { server } = renderDevices();
    fireEvent.click((await screen.findAllByRole('button', { name: 'Отвязать' }))[1]);
    expect(confirm).toHaveBeenCalledWith('Отвязать это устройство? Слот освободится сразу.');
    expect(server.requests.filter((r) => r.method === 'DELETE')).toHaveLength(0);
  });

  it('unbinds after confirmation, disabling only that button, then reloads the list', async () => {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    const deletion = deferred<{ status: number }>();
    const { server } = renderDevices({ 'DELETE /devices/d2': () => deletion.promise });
    const buttons = await screen.findAllByRole('button', { name: 'Отвязать' });
    fireEvent.click(buttons[1]);

    await waitFor(() => expect(buttons[1]).toHaveProperty('disabled', true));
    expect(buttons[0]).toHaveProperty('disabled', false);

    server.route('GET /devices', { status: 200, body: { ...DEVICES, devices: [DEVICES.devices[0]], used: 1 } });
    deletion.resolve({ status: 204 });
    expect(await screen.findByText(/Использовано: 1 \/ 3\.$/)).toBeTruthy();
    expect(screen.getAllByRole('button', { name: 'Отвязать' })).toHaveLength(1);
    expect(server.to('GET', '/devices')).toHaveLength(2);
  });

  it('shows a failed unbinding and does not reload', async () => {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    const { server } = renderDevices({ 'DELETE /devices/d1': { status: 500, body: {} } });
    fireEvent.click((await screen.findAllByRole('button', { name: 'Отвязать' }))[0]);
    expect(await screen.findByText('Не удалось отвязать устройство')).toBeTruthy();
    expect(server.to('GET', '/devices')).toHaveLength(1);
    expect(screen.getAllByRole('button', { name: 'Отвязать' })[0]).toHaveProperty('disabled', false);
  });

  it('keeps the former list when the reload after an unbinding fails', async () => {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    const { server } = renderDevices({ 'DELETE /devices/d2': { status: 204 } });
    fireEvent.click((await screen.findAllByRole('button', { name: 'Отвязать' }))[1]);
    server.route('GET /devices', { status: 503, body: apiError('MAINTENANCE', 'Сервис на обслуживании') });
    expect(await screen.findByText('Сервис на обслуживании')).toBeTruthy();
    expect(screen.getAllByRole('button', { name: 'Отвязать' })).toHaveLength(2);
  });
});

describe('ReferralSection', () => {
  const REFERRAL = {
    referral_link: 'https://app.karvessavpn.com/r/ABC123',
    referral_code: 'ABC123',
    invited_count: 4,
    bonus_days_earned: 21,
  };

  const meta = async () => (await screen.findByText(/^Код:/)).textContent;

  it.each([
    ['max_bonus_days wins', { max_bonus_days: 30, bonus_days_per_referral: 7 }, ' · до 30 дн.'],
    ['bonus_days_per_referral alone', { bonus_days_per_referral: 7 }, ' · до 7 дн.'],
    ['a present 0 wins', { max_bonus_days: 0, bonus_days_per_referral: 7 }, ''],
    ['neither', {}, ''],
  ])('cap rule: %s', async (_case, extra, tail) => {
    installServer({ 'GET /referrals/me': { status: 200, body: { ...REFERRAL, ...extra } } });
    render(<ReferralSection />);
    expect(await meta()).toBe(`Код: ABC123 · Приглашено: 4 · Начислено: 21 дн.${tail}`);
  });

  it('lists the bonus per plan in reply order', async () => {
    installServer({
      'GET /referrals/me': {
        status: 200,
        body: { ...REFERRAL, bonus_by_plan: [{ plan_id: 'y', plan_name: 'Год', bonus_days: 30 }, { plan_id: 'm', plan_name: 'Месяц', bonus_days: 7 }] },
      },
    });
    const { container } = render(<ReferralSection />);
    await meta();
    expect([...container.querySelectorAll('li')].map((li) => li.textContent)).toEqual(['Год: 30 дн.', 'Месяц: 7 дн.']);
  });

  it('shows the fallback when the referrals cannot be loaded', async () => {
    installServer({ 'GET /referrals/me': { network: true } });
    render(<ReferralSection />);
    expect(await screen.findByText('Не удалось загрузить реферальную ссылку')).toBeTruthy();
  });

  it('copies the link and reads "Скопировано" for 2000 ms', async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    installServer({ 'GET /referrals/me': { status: 200, body: REFERRAL } });
    render(<ReferralSection />);
    const button = await screen.findByRole('button', { name: 'Копировать' });
    // The whole link is text the window wraps, never an input that cuts it.
    const link = screen.getByRole('textbox', { name: 'Реферальная ссылка' });
    expect(link.textContent).toBe(REFERRAL.referral_link);
    expect(link.getAttribute('aria-readonly')).toBe('true');

    vi.useFakeTimers();
    await act(async () => fireEvent.click(button));
    expect(writeText).toHaveBeenCalledWith(REFERRAL.referral_link);
    expect(button.textContent).toBe('Скопировано');
    act(() => vi.advanceTimersByTime(1999));
    expect(button.textContent).toBe('Скопировано');
    act(() => vi.advanceTimersByTime(1));
    expect(button.textContent).toBe('Копировать');
  });

  it('shows a refused clipboard write and keeps the mark clear', async () => {
    Object.defineProperty(navigator, 'clipboard', {
      value: { writeText: () => Promise.reject(new Error('denied')) },
      configurable: true,
    });
    installServer({ 'GET /referrals/me': { status: 200, body: REFERRAL } });
    render(<ReferralSection />);
    fireEvent.click(await screen.findByRole('button', { name: 'Копировать' }));
    expect(await screen.findByText('Не удалось скопировать ссылку')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Копировать' })).toBeTruthy();
  });
});
