// The page's calling code for the desktop host. The host injects
// `window.__KARVESSA__` into pages of the application's own origin; everything
// the page asks of the native side goes through the three functions below.
// Components do not call them: ./commands gives each command and event a typed
// function of its own.

export interface NativeEvent<T> {
  event: string;
  payload: T;
}

export interface NativeChannel<T = unknown> {
  onmessage: (message: T) => void;
}

export interface KarvessaBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (event: NativeEvent<unknown>) => void): Promise<() => void>;
  Channel: new <T>(onmessage: (message: T) => void) => NativeChannel<T>;
}

declare global {
  interface Window {
    __KARVESSA__?: KarvessaBridge;
  }
}

export const BRIDGE_MISSING_TEXT =
  'Нет связи с приложением: страница открыта вне Karvessa VPN (window.__KARVESSA__ отсутствует)';

function bridge(): KarvessaBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__KARVESSA__;
}

/**
 * Calls a program command ("vpn_connect") or a component command
 * ("plugin:dialog|open"). Resolves with the JSON reply; rejects with the
 * host's error value, which is a plain text for the program's own commands.
 */
export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(BRIDGE_MISSING_TEXT);
  try {
    return b.invoke(cmd, args) as Promise<T>;
  } catch (err) {
    return Promise.reject(err);
  }
}

/**
 * Listens to a native event by name. Resolves with the function that removes
 * the listener again; without the host it resolves with a no-op.
 */
export function listen<T>(event: string, handler: (event: NativeEvent<T>) => void): Promise<() => void> {
  const b = bridge();
  if (!b) return Promise.resolve(() => {});
  return b.listen(event, handler as (event: NativeEvent<unknown>) => void);
}

/** A channel for progress messages of a long-running component command. */
export function createChannel<T>(onmessage: (message: T) => void): NativeChannel<T> {
  const b = bridge();
  if (!b) throw BRIDGE_MISSING_TEXT;
  return new b.Channel<T>(onmessage);
}

/** The text that a rejection carries: native commands reject with a text. */
export function rejectionText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  if (err && typeof err === 'object' && 'message' in err && typeof err.message === 'string') return err.message;
  return String(err);
}
