import axios, { AxiosError, type AxiosResponse, type InternalAxiosRequestConfig } from 'axios';
import { API_BASE } from '../config';
import { systemPlatform } from '../native';

export interface TokenPair {
  accessToken: string;
  refreshToken: string;
}

export interface ApiHooks {
  getAccessToken?: () => string | null;
  getRefreshToken?: () => string | null;
  onTokensRefreshed?: (pair: TokenPair) => void;
  /** Called when a refresh has failed; the failing request waits for it before it rejects. */
  onAuthFailed?: () => void | Promise<void>;
}

type RetriableConfig = InternalAxiosRequestConfig & { _retry?: boolean };

const DEVICE_ID_KEY = 'krvpn-device-id';

/** The one HTTP client of the account service. */
export const api = axios.create({
  baseURL: API_BASE,
  headers: { 'Content-Type': 'application/json' },
});

let hooks: ApiHooks = {};

/** Fills the hook set; the sign-in store does this once, right after it is created. */
export function setApiHooks(next: ApiHooks): void {
  hooks = next;
}

/** The device id: a random UUID created on first use and kept for good. */
export function getDeviceId(): string {
  const stored = localStorage.getItem(DEVICE_ID_KEY);
  if (stored) return stored;
  const id = crypto.randomUUID();
  localStorage.setItem(DEVICE_ID_KEY, id);
  return id;
}

api.interceptors.request.use(async (config) => {
  // The system this computer runs, as the native side names it: a new device is bound with it.
  const platform = (config.url ?? '').includes('/vpn/') ? await systemPlatform() : null;
  const token = hooks.getAccessToken?.();
  if (token) config.headers.set('Authorization', `Bearer ${token}`);
  if (platform !== null) {
    config.headers.set('X-Device-Id', getDeviceId());
    config.headers.set('X-Platform', platform);
  }
  return config;
});

// The one token refresh in flight: every request answered 401 meanwhile waits for it.
let refreshSlot: Promise<TokenPair> | null = null;

/** Renews the token pair. Sent directly, so no hook of `api` applies to it. */
export async function refreshTokens(): Promise<TokenPair> {
  const refreshToken = hooks.getRefreshToken?.();
  if (!refreshToken) throw new Error('NO_REFRESH_TOKEN');
  const res = await axios.post<TokenPair>(
    `${API_BASE}/auth/refresh`,
    { refreshToken },
    { headers: { 'Content-Type': 'application/json' } },
  );
  hooks.onTokensRefreshed?.(res.data);
  return res.data;
}

function shouldRefresh(error: AxiosError): error is AxiosError & { config: RetriableConfig } {
  const config = error.config as RetriableConfig | undefined;
  if (error.response?.status !== 401 || !config || config._retry) return false;
  const url = config.url ?? '';
  return !url.includes('/auth/refresh') && !url.includes('/auth/login');
}

api.interceptors.response.use(
  (response) => response,
  async (error: unknown) => {
    if (!axios.isAxiosError(error) || !shouldRefresh(error)) throw error;
    const config = error.config;
    config._retry = true;
    if (!refreshSlot) {
      refreshSlot = refreshTokens().finally(() => {
        refreshSlot = null;
      });
    }
    let pair: TokenPair;
    try {
      pair = await refreshSlot;
    } catch {
      await hooks.onAuthFailed?.();
      throw error;
    }
    config.headers.set('Authorization', `Bearer ${pair.accessToken}`);
    return api.request(config);
  },
);

export const DEFAULT_ERROR_TEXT = 'Произошла ошибка';

/** What a call refused for the account's device limit shows. */
export const DEVICE_LIMIT_TEXT = 'Достигнут лимит устройств. Отключите другое устройство в личном кабинете.';

const CODE_TEXTS: Record<string, string> = {
  SUBSCRIPTION_EXPIRED: 'Подписка не активна. Оформите тариф на сайте.',
  DEVICE_LIMIT_EXCEEDED: DEVICE_LIMIT_TEXT,
};

/** The text to show for a failed call. */
export function describeApiError(error: unknown, fallback: string = DEFAULT_ERROR_TEXT): string {
  if (axios.isAxiosError(error)) {
    const data: unknown = error.response?.data;
    const body = data && typeof data === 'object' ? (data as { error?: unknown }).error : undefined;
    const detail = body && typeof body === 'object' ? (body as { code?: unknown; message?: unknown }) : {};
    if (typeof detail.code === 'string' && Object.hasOwn(CODE_TEXTS, detail.code)) return CODE_TEXTS[detail.code];
    if (typeof detail.message === 'string') return detail.message;
    return fallback;
  }
  if (error instanceof Error) return error.message;
  return fallback;
}

/** The text form of a failure: for an error object its type name, ": " and its message. */
export function failureText(error: unknown): string {
  return String(error);
}

// ---- the account calls of the page shell -------------------------------------------------

export interface Subscription {
  plan?: { name?: string } | null;
  daysLeft?: number;
  endsAt?: string;
  isShared?: boolean;
  sharedRole?: string;
}

export async function login(email: string, password: string): Promise<TokenPair> {
  const res: AxiosResponse<TokenPair> = await api.post('/auth/login', { email, password });
  return res.data;
}

export async function logout(refreshToken: string): Promise<void> {
  await api.post('/auth/logout', { refreshToken });
}

export async function getCurrentSubscription(): Promise<Subscription | null> {
  const res = await api.get<{ subscription?: Subscription | null } | null>('/subscriptions/current');
  const body = res.data;
  return body && typeof body === 'object' ? (body.subscription ?? null) : null;
}
