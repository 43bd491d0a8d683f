import { fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { useAuthStore } from '../store/auth';
import { useStorageNotice } from '../store/storageNotice';
import { apiError, deferred, installBridge, installServer, removeBridge, removeServer } from '../test/fakes';
import { App } from './App';
import { defaultSettings } from '../native';

const SUBSCRIPTION = { plan: { name: 'Pro' }, daysLeft: 12, endsAt: '2026-03-05T12:00:00Z', isShared: false };

beforeEach(() => {
  localStorage.clear();
  useAuthStore.setState({ accessToken: null, refreshToken: null, isHydrated: true });
});

afterEach(() => {
  removeServer();
  removeBridge();
});

function typeCredentials(email: string, password: string) {
  fireEvent.change(screen.getByLabelText('Email'), { target: { value: email } });
  fireEvent.change(screen.getByLabelText('Пароль'), { target: { value: password } });
}

const submit = () => fireEvent.submit(screen.getByRole('button', { name: 'Войти' }).closest('form')!);

describe('App', () => {
  it('shows only the loading text until the sign-in record is read', () => {
    useAuthStore.setState({ isHydrated: false });
    const { container } = render(<App />);
    expect(container.querySelector('.main')?.textContent).toBe('Загрузка…');
    expect(container.querySelector('.header')).toBeNull();
  });

  it('shows the notice about the sign-in record above the sign-in card while there is one', () => {
    useStorageNotice.setState({ text: 'Системное хранилище паролей недоступно' });
    render(<App />);
    expect(screen.getByRole('status').textContent).toBe('Системное хранилище паролей недоступно');
    useStorageNotice.setState({ text: null });
  });

  it('shows the sign-in card under a header without "Выйти" when signed out', () => {
    render(<App />);
    expect(screen.getByRole('heading', { level: 1, name: 'Вход' })).toBeTruthy();
    expect(screen.getByText('Аккаунт Karvessa VPN')).toBeTruthy();
    expect(screen.getByText('Karvessa VPN')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Выйти' })).toBeNull();
    const link = screen.getByRole('link', { name: 'Регистрация на сайте' });
    expect(link.getAttribute('href')).toBe('https://app.karvessavpn.com/register');
    expect(link.getAttribute('target')).toBe('_blank');
    expect(link.getAttribute('rel')).toBe('noreferrer');
  });
});

describe('sign-in', () => {
  it.each([
    ['an e-mail of blanks', '   ', '12345678'],
    ['a 7-character password', 'user@example.com', '1234567'],
    ['a password of 7 characters plus blanks counted as typed', 'user@example.com', ' 123456'],
  ])('%s gives the validation text and sends nothing', (_case, email, password) => {
    const server = installServer();
    render(<App />);
    typeCredentials(email, password);
    submit();
    expect(screen.getByText('Введите email и пароль (минимум 8 символов)').className).toBe('vpn-error');
    expect(server.requests).toHaveLength(0);
  });

  it('sends the e-mail trimmed and the password as typed, disables the form while out, then opens the dashboard', async () => {
    const reply = deferred<{ status: number; body: unknown }>();
    const server = installServer({
      'POST /auth/login': () => reply.promise,
      'GET /subscriptions/current': { status: 200, body: { subscription: null } },
    });
    render(<App />);
    typeCredentials('  user@example.com ', ' pass word ');
    submit();

    const button = await screen.findByRole('button', { name: '…' });
    expect(button).toHaveProperty('disabled', true);
    expect(screen.getByLabelText('Email')).toHaveProperty('disabled', true);
    expect(screen.getByLabelText('Пароль')).toHaveProperty('disabled', true);
    expect(server.to('POST', '/auth/login')[0].body).toEqual({ email: 'user@example.com', password: ' pass word ' });

    reply.resolve({ status: 200, body: { accessToken: 'a1', refreshToken: 'r1' } });
    expect(await screen.findByText('Подписка не активна')).toBeTruthy();
    expect(useAuthStore.getState()).toMatchObject({ accessToken: 'a1', refreshToken: 'r1' });
  });

  it.each([
    ['the service message', { status: 401, body: apiError('BAD_CREDENTIALS', 'Неверный пароль') }, 'Неверный пароль'],
    ['the fallback for a reply without error', { status: 401, body: {} }, 'Неверный email или пароль'],
    ['the fallback for no reply', { network: true as const }, 'Неверный email или пароль'],
  ])('a failed sign-in shows %s and keeps the typed texts', async (_case, loginReply, text) => {
    installServer({ 'POST /auth/login': loginReply });
    render(<App />);
    typeCredentials('user@example.com', 'password1');
    submit();

    expect(await screen.findByText(text)).toBeTruthy();
    expect(screen.getByLabelText('Email')).toHaveProperty('value', 'user@example.com');
    expect(screen.getByLabelText('Пароль')).toHaveProperty('value', 'password1');
    expect(screen.getByRole('button', { name: 'Войти' })).toHaveProperty('disabled', false);
  });
});

describe('dashboard', () => {
  beforeEach(() => {
    useAuthStore.setState({ accessToken: 'a1', refreshToken: 'r1' });
  });

  it('shows "Проверка подписки…" and then the subscription gate with "Выйти"', async () => {
    installServer({ 'GET /subscriptions/current': { status: 200, body: { subscription: null } } });
    render(<App />);
    expect(screen.getByText('Проверка подписки…')).toBeTruthy();
    expect(await screen.findByRole('heading', { level: 2, name: 'Подписка не активна' })).toBeTruthy();
    expect(
      screen.getByText('Оформите тариф на сайте, затем войдите в приложение снова. Оплата в desktop не поддерживается (web-first).'),
    ).toBeTruthy();
    const link = screen.getByRole('link', { name: 'Тарифы на сайте' });
    expect(link.className).toBe('btn btn-primary');
    expect(link.getAttribute('href')).toBe('https://app.karvessavpn.com/dashboard/subscription');
    expect(screen.getByRole('button', { name: 'Выйти' })).toBeTruthy();
  });

  it('shows only the failure text when the subscription check gets no reply', async () => {
    installServer({ 'GET /subscriptions/current': { network: true } });
    const { container } = render(<App />);
    expect(await screen.findByText('AxiosError: Network Error')).toBeTruthy();
    expect(container.querySelector('.vpn-panel')).toBeNull();
    expect(container.querySelector('.gate-card')).toBeNull();
  });

  it('shows the connection and settings panels for a subscription', async () => {
    installBridge({ vpn_get_settings: () => defaultSettings, vpn_is_connected: () => false, vpn_is_kill_switch_active: () => false });
    installServer({
      'GET /subscriptions/current': { status: 200, body: { subscription: SUBSCRIPTION } },
      'GET /vpn/servers': { status: 200, body: [] },
    });
    const { container } = render(<App />);
    expect(await screen.findByText('Готов к работе')).toBeTruthy();
    expect(container.querySelectorAll('.vpn-panel, .settings-panel')).toHaveLength(2);
  });

  it('returns to the sign-in screen when a token refresh fails', async () => {
    installServer({
      'GET /subscriptions/current': { status: 401 },
      'POST /auth/refresh': { status: 401 },
    });
    render(<App />);
    expect(await screen.findByRole('heading', { name: 'Вход' })).toBeTruthy();
  });

  it.each([
    ['disconnect and logout succeed', () => null, { status: 204 }],
    ['both fail', () => Promise.reject('Не удалось остановить sing-box'), { status: 500 }],
  ])('logout when %s: disconnects first, then logs out, then signs out', async (_case, disconnect, logoutReply) => {
    const order: string[] = [];
    installBridge({
      vpn_disconnect: () => {
        order.push('vpn_disconnect');
        return disconnect();
      },
    });
    const server = installServer({
      'GET /subscriptions/current': { status: 200, body: { subscription: null } },
      'POST /auth/logout': () => {
        order.push('logout');
        return logoutReply;
      },
    });
    render(<App />);
    fireEvent.click(await screen.findByRole('button', { name: 'Выйти' }));

    expect(await screen.findByRole('heading', { name: 'Вход' })).toBeTruthy();
    expect(order).toEqual(['vpn_disconnect', 'logout']);
    expect(server.to('POST', '/auth/logout')[0].body).toEqual({ refreshToken: 'r1' });
    expect(useAuthStore.getState()).toMatchObject({ accessToken: null, refreshToken: null });
  });

  it('sends no logout call without a refresh token', async () => {
    useAuthStore.setState({ refreshToken: null });
    installBridge({ vpn_disconnect: () => null });
    const server = installServer({ 'GET /subscriptions/current': { status: 200, body: { subscription: null } } });
    render(<App />);
    fireEvent.click(await screen.findByRole('button', { name: 'Выйти' }));
    await screen.findByRole('heading', { name: 'Вход' });
    expect(server.to('POST', '/auth/logout')).toHaveLength(0);
  });
});
