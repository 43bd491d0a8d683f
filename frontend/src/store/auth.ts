import { create } from 'zustand';
import { createJSONStorage, persist, type StateStorage } from 'zustand/middleware';
import { logout, setApiHooks, type TokenPair } from '../api/client';
import { vpnDisconnect } from '../native';
import { isKeyStoreUnreachable, secureStorage } from './secureStorage';
import { reportStorageFailure, reportStorageWritten } from './storageNotice';

export const AUTH_RECORD_KEY = 'krvpn-desktop-auth';

export interface AuthState {
  accessToken: string | null;
  refreshToken: string | null;
  isHydrated: boolean;
  setTokens: (pair: TokenPair) => void;
  clearAuth: () => void;
  /**
   * Signs out. The tunnel is stopped first, so a running connection never
   * hides behind the sign-in screen; a failed disconnect does not keep the user
   * signed in. Unless `endSession` is false, the account service is then told
   * to end the session of the refresh token (when there is one; its failure
   * changes nothing). Last, the pair is cleared.
   */
  signOut: (options?: { endSession?: boolean }) => Promise<void>;
  setHydrated: () => void;
  isAuthenticated: () => boolean;
}

type StoredAuth = Pick<AuthState, 'accessToken' | 'refreshToken'>;

// Whether the record may be written: once the read-back has had its answer (a
// record or none), or once a pair has been set in this run. After a read that
// failed (the system keyring cannot be reached) the stored record may hold a
// sign-in, and the empty pair of the start never goes over it.
let mayWrite = false;

/**
 * The protected store as the sign-in record uses it. A failed write keeps the
 * pair in memory for this run and is said once; so is a read that failed
 * because the keyring cannot be reached.
 */
const recordStorage: StateStorage = {
  async getItem(key) {
    try {
      const value = await secureStorage.getItem(key);
      mayWrite = true;
      return value;
    } catch (err) {
      if (isKeyStoreUnreachable(err)) reportStorageFailure(err);
      throw err;
    }
  },
  async setItem(key, value) {
    if (!mayWrite) return;
    try {
      await secureStorage.setItem(key, value);
      reportStorageWritten();
    } catch (err) {
      reportStorageFailure(err);
    }
  },
  async removeItem(key) {
    if (!mayWrite) return;
    try {
      await secureStorage.removeItem(key);
    } catch (err) {
      reportStorageFailure(err);
    }
  },
};

export const useAuthStore = create<AuthState>()(
  persist(
    (set, get) => ({
      accessToken: null,
      refreshToken: null,
      isHydrated: false,
      setTokens: (pair) => {
        mayWrite = true;
        set({ accessToken: pair.accessToken, refreshToken: pair.refreshToken });
      },
      clearAuth: () => set({ accessToken: null, refreshToken: null }),
      signOut: async ({ endSession = true } = {}) => {
        await vpnDisconnect().catch(() => {});
        const refreshToken = get().refreshToken;
        if (endSession && refreshToken) await logout(refreshToken).catch(() => {});
        get().clearAuth();
      },
      setHydrated: () => set({ isHydrated: true }),
      isAuthenticated: () => {
        const token = get().accessToken;
        return typeof token === 'string' && token.length > 0;
      },
    }),
    {
      name: AUTH_RECORD_KEY,
      version: 0,
      storage: createJSONStorage<StoredAuth>(() => recordStorage),
      partialize: (state): StoredAuth => ({ accessToken: state.accessToken, refreshToken: state.refreshToken }),
      merge: (persisted, current) =>
        persisted && typeof persisted === 'object' ? { ...current, ...(persisted as Partial<StoredAuth>) } : current,
      // Runs when the read-back ends, with or without an error: the page must
      // never stay on its loading text. After a failed read it writes nothing.
      onRehydrateStorage: () => () => {
        useAuthStore.getState().setHydrated();
      },
    },
  ),
);

// The sign-out in flight: requests that fail together share one disconnect and one clearAuth.
let signOutInFlight: Promise<void> | null = null;

/**
 * Signs out after a failed token refresh. The session has already ended at the
 * service (its refresh token was refused), so only this side signs out.
 */
export function signOutAfterAuthFailure(): Promise<void> {
  signOutInFlight ??= useAuthStore
    .getState()
    .signOut({ endSession: false })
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
