import type { StateStorage } from 'zustand/middleware';
import { invoke } from '../native';

/**
 * Storage for the sign-in record, kept by the host in the operating system's
 * protected per-user store rather than in the page's local storage. A record
 * that cannot be read counts as no record; a write that fails is dropped (the
 * pair stays in memory for this run). Values are never logged.
 */
export const secureStorage: StateStorage = {
  async getItem(key) {
    try {
      const value = await invoke<unknown>('plugin:secure-store|get', { key });
      return typeof value === 'string' ? value : null;
    } catch {
      return null;
    }
  },
  async setItem(key, value) {
    try {
      await invoke('plugin:secure-store|set', { key, value });
    } catch {
      // nothing to do: the next change writes the whole record again
    }
  },
  async removeItem(key) {
    try {
      await invoke('plugin:secure-store|remove', { key });
    } catch {
      // as above
    }
  },
};
