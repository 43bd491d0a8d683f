import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';
import { setApiHooks, type TokenPair } from '../api/client';
import { vpnDisconnect } from '../native';
import { secureStorage } from './secureStorage';

export const AUTH_RECORD_KEY = 'krvpn-desktop-auth';

export interface AuthState {
  accessToken: string | null;
  refreshToken: string | null;
  isHydrated: boolean;
  setTokens: (pair: TokenPair) => void;
  clearAuth: () => void;
  setHydrated: () => void;
  isAuthenticated: () => boolean;
}

type StoredAuth = Pick<AuthState, 'accessToken' | 'refreshToken'>;

export const useAuthStore = create<AuthState>()(
  persist(
    (set, get) => ({
      accessToken: null,
      refreshToken: null,
      isHydrated: false,
      setTokens: (pair) => set({ accessToken: pair.accessToken, refreshToken: pair.refreshToken }),
      clearAuth: () => set({ accessToken: null, refreshToken: null }),
      setHydrated: () => set({ isHydrated: true }),
      isAuthenticated: () => {
        const token = get().accessToken;
        return typeof token === 'string' && token.length > 0;
      },
    }),
    {
      name: AUTH_RECORD_KEY,
      version: 0,
      storage: createJSONStorage<StoredAuth>(() => secureStorage),
      partialize: (state): StoredAuth => ({ accessToken: state.accessToken, refreshToken: state.refreshToken }),
      merge: (persisted, current) =>
        persisted && typeof persisted === 'object' ? { ...current, ...(persisted as Partial<StoredAuth>) } : current,
      // Runs when the read-back ends, with or without an error: the page must
      // never stay on its loading text.
      onRehydrateStorage: () => () => {
        useAuthStore.getState().setHydrated();
      },
    },
  ),
);

// The sign-out in flight: requests that fail together share one disconnect and one clearAuth.
let signOutInFlight: Promise<void> | null = null;

/**
 * Signs out after a failed token refresh. The tunnel is stopped first, as the
 * header's logout does, so a running connection never hides behind the
 * sign-in screen; a failed disconnect does not keep the user signed in.
 */
export function signOutAfterAuthFailure(): Promise<void> {
  signOutInFlight ??= vpnDisconnect()
    .catch(() => {})
    .then(() => useAuthStore.getState().clearAuth())
    .finally(() => {
      signOutInFlight = null;
    });
  return signOutInFlight;
}

setApiHooks({
  getAccessToken: () => useAuthStore.getState().accessToken,
  getRefreshToken: () => useAuthStore.getState().refreshToken,
  onTokensRefreshed: (pair) => useAuthStore.getState().setTokens(pair),
  onAuthFailed: signOutAfterAuthFailure,
});
