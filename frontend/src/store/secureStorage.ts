import type { StateStorage } from 'zustand/middleware';
import { secureStoreGet, secureStoreRemove, secureStoreSet } from '../native';

/** The code with which the host's protected store says that the system keyring cannot be reached. */
const KEY_STORE_UNREACHABLE = 'KEY_STORE_UNREACHABLE';

/**
 * Whether a rejection of the protected store says that the system keyring
 * cannot be reached: the stored record may well be there, it just cannot be
 * read or written now.
 */
export function isKeyStoreUnreachable(err: unknown): boolean {
  return typeof err === 'object' && err !== null && 'code' in err && err.code === KEY_STORE_UNREACHABLE;
}

/**
 * Storage for the sign-in record, kept by the host in the operating system's
 * protected per-user store rather than in the page's local storage. A record
 * that is missing, foreign or damaged reads as null; a read or write that fails
 * rejects with the host's error (see isKeyStoreUnreachable). Values are never
 * logged.
 */
export const secureStorage: StateStorage = {
  async getItem(key) {
    const value = await secureStoreGet(key);
    return typeof value === 'string' ? value : null;
  },
  async setItem(key, value) {
    await secureStoreSet(key, value);
  },
  async removeItem(key) {
    await secureStoreRemove(key);
  },
};
