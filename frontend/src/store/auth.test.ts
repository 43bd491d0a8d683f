import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, installBridge, removeBridge, type FakeBridge } from '../test/fakes';

const KEY = 'krvpn-desktop-auth';

/** Loads a fresh copy of the store, as a page load does, and waits for its read-back. */
async function loadStore() {
  vi.resetModules();
  const { useAuthStore } = await import('./auth');
  await vi.waitFor(() => expect(useAuthStore.getState().isHydrated).toBe(true));
  return useAuthStore;
}

/** A host whose protected store holds `initial` under the sign-in key. */
function bridgeWithRecord(initial: string | null, getOverride?: () => unknown) {
  const records = new Map<string, string>();
  if (initial !== null) records.set(KEY, initial);
  const bridge = installBridge({
    'plugin:secure-store|get': getOverride ?? ((args) => records.get(String(args?.key)) ?? null),
    'plugin:secure-store|set': (args) => {
      records.set(String(args?.key), String(args?.value));
      return null;
    },
    'plugin:secure-store|remove': (args) => {
      records.delete(String(args?.key));
      return null;
    },
  });
  return { bridge, records };
}

const writes = (bridge: FakeBridge) => bridge.calls.filter((c) => c.cmd === 'plugin:secure-store|set').map((c) => c.args?.value);

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  removeBridge();
  vi.restoreAllMocks();
});

describe('sign-in record read-back', () => {
  it.each([
    ['a stored pair', '{"state":{"accessToken":"a1","refreshToken":"r1"},"version":0}', 'a1', 'r1'],
    ['a record without version', '{"state":{"accessToken":"a1","refreshToken":"r1"}}', 'a1', 'r1'],
    ['a record of version 1', '{"state":{"accessToken":"a1","refreshToken":"r1"},"version":1}', null, null],
    ['no record', null, null, null],
    ['malformed JSON', '{"state":{"accessToken":', null, null],
    ['a record that is not an object', '"just text"', null, null],
  ])('%s: ends hydrated with the right pair', async (_case, stored, access, refresh) => {
    bridgeWithRecord(stored);
    const store = await loadStore();
    expect(store.getState()).toMatchObject({ accessToken: access, refreshToken: refresh, isHydrated: true });
  });

  it('ends hydrated when the protected store rejects the read', async () => {
    bridgeWithRecord(null, () => {
      throw 'access denied';
    });
    const store = await loadStore();
    expect(store.getState()).toMatchObject({ accessToken: null, refreshToken: null, isHydrated: true });
  });

  it('ends hydrated when there is no host at all', async () => {
    removeBridge();
    const store = await loadStore();
    expect(store.getState()).toMatchObject({ accessToken: null, isHydrated: true });
  });

  it('stays on loading while the read is out, then opens signed in without any account call', async () => {
    const pending = deferred<string>();
    bridgeWithRecord(null, () => pending.promise);
    vi.resetModules();
    const { useAuthStore } = await import('./auth');
    await new Promise((r) => setTimeout(r, 10));
    expect(useAuthStore.getState().isHydrated).toBe(false);

    pending.resolve('{"state":{"accessToken":"a1","refreshToken":"r1"},"version":0}');
    await vi.waitFor(() => expect(useAuthStore.getState().isHydrated).toBe(true));
    expect(useAuthStore.getState().isAuthenticated()).toBe(true);
  });
});

describe('sign-in record writes', () => {
  it('writes compact JSON to the protected store only, never to localStorage', async () => {
    const { bridge, records } = bridgeWithRecord(null);
    const store = await loadStore();
    // The setHydrated that ends the read-back writes a record with two nulls.
    expect(records.get(KEY)).toBe('{"state":{"accessToken":null,"refreshToken":null},"version":0}');

    store.getState().setTokens({ accessToken: 'a2', refreshToken: 'r2' });
    await vi.waitFor(() => expect(records.get(KEY)).toBe('{"state":{"accessToken":"a2","refreshToken":"r2"},"version":0}'));

    store.getState().clearAuth();
    await vi.waitFor(() => expect(records.get(KEY)).toBe('{"state":{"accessToken":null,"refreshToken":null},"version":0}'));

    expect(writes(bridge)).toHaveLength(3);
    expect(localStorage.getItem(KEY)).toBeNull();
    expect(JSON.stringify({ ...localStorage })).not.toContain('a2');
  });

  it('the read-back itself writes nothing beyond the closing setHydrated', async () => {
    const { bridge } = bridgeWithRecord('{"state":{"accessToken":"a1","refreshToken":"r1"},"version":0}');
    await loadStore();
    await new Promise((r) => setTimeout(r, 0));
    expect(writes(bridge)).toEqual(['{"state":{"accessToken":"a1","refreshToken":"r1"},"version":0}']);
  });

  it('keeps working in memory when the protected store refuses writes', async () => {
    bridgeWithRecord(null).bridge.handle({
      'plugin:secure-store|set': () => {
        throw 'disk full';
      },
    });
    const store = await loadStore();
    store.getState().setTokens({ accessToken: 'a3', refreshToken: 'r3' });
    expect(store.getState().isAuthenticated()).toBe(true);
  });
});

describe('while the system keyring cannot be reached', () => {
  const STORED = '{"state":{"accessToken":"a1","refreshToken":"r1"},"version":0}';
  const UNREACHABLE = { code: 'KEY_STORE_UNREACHABLE', message: 'the key store cannot be reached now' };
  const KEYRING_TEXT = 'Системное хранилище паролей недоступно: вход не сохранится после закрытия программы.';
  const refuse = (reason: unknown) => () => {
    throw reason;
  };

  /** Loads the store and the notice of the same page load. */
  async function loadWithNotice() {
    const store = await loadStore();
    const { useStorageNotice } = await import('./storageNotice');
    return { store, notice: () => useStorageNotice.getState().text };
  }

  it('a read that fails leaves the stored record alone: nothing is written until a real sign-in', async () => {
    const { bridge, records } = bridgeWithRecord(STORED, refuse(UNREACHABLE));
    const { store, notice } = await loadWithNotice();
    expect(store.getState()).toMatchObject({ accessToken: null, refreshToken: null, isHydrated: true });
    expect(notice()).toBe(KEYRING_TEXT);

    store.getState().clearAuth();
    await new Promise((r) => setTimeout(r, 0));
    expect(writes(bridge)).toEqual([]);
    expect(records.get(KEY)).toBe(STORED);

    store.getState().setTokens({ accessToken: 'a2', refreshToken: 'r2' });
    await vi.waitFor(() => expect(records.get(KEY)).toBe('{"state":{"accessToken":"a2","refreshToken":"r2"},"version":0}'));
  });

  it('keeps the sign-in in memory, says so once, and takes the notice back once a write succeeds', async () => {
    const { bridge, records } = bridgeWithRecord(null);
    bridge.handle({ 'plugin:secure-store|set': refuse(UNREACHABLE) });
    const { store, notice } = await loadWithNotice();
    await vi.waitFor(() => expect(notice()).toBe(KEYRING_TEXT));

    bridge.handle({ 'plugin:secure-store|set': refuse('disk full') });
    store.getState().setTokens({ accessToken: 'a3', refreshToken: 'r3' });
    await vi.waitFor(() => expect(writes(bridge)).toHaveLength(2));
    expect(store.getState().isAuthenticated()).toBe(true);
    expect(notice()).toBe(KEYRING_TEXT); // said once: the second failure changes nothing

    bridge.handle({
      'plugin:secure-store|set': (args) => {
        records.set(String(args?.key), String(args?.value));
        return null;
      },
    });
    store.getState().setTokens({ accessToken: 'a4', refreshToken: 'r4' });
    await vi.waitFor(() => expect(notice()).toBeNull());
    expect(records.get(KEY)).toBe('{"state":{"accessToken":"a4","refreshToken":"r4"},"version":0}');
  });

  it('a write that fails for another reason says the sign-in was not saved', async () => {
    bridgeWithRecord(null).bridge.handle({ 'plugin:secure-store|set': refuse('disk full') });
    const { notice } = await loadWithNotice();
    await vi.waitFor(() =>
      expect(notice()).toBe('Не удалось сохранить вход: после закрытия программы войдите снова.'),
    );
  });

  it('any other failed read says nothing and writes nothing either', async () => {
    const { bridge } = bridgeWithRecord(STORED, refuse('access denied'));
    const { notice } = await loadWithNotice();
    await new Promise((r) => setTimeout(r, 0));
    expect(notice()).toBeNull();
    expect(writes(bridge)).toEqual([]);
  });
});
