import type { StateStorage } from 'zustand/middleware';
import { secureStoreGet, secureStoreRemove, secureStoreSet } from '../native';

/**
 * Storage for the sign-in record, kept by the host in the operating system's
 * protected per-user store rather than in the page's local storage. A record
 * that cannot be read counts as no record; a write that fails is dropped (the
 * pair stays in memory for this run). Values are never logged.
 */
export const secureStorage: StateStorage = {
  async getItem(key) {
    try {
      const value = await secureStoreGet(key);
      return typeof value === 'string' ? value : null;
    } catch {
      return null;
    }
  },
  async setItem(key, value) {
    try {
      await secureStoreSet(key, value);
    } catch {
      // nothing to do: the next change writes the whole record again
    }
  },
  async removeItem(key) {
    try {
      await secureStoreRemove(key);
    } catch {
      // as above
    }
  },
};
