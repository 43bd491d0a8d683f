// Fakes for the two edges of the page: the host bridge (window.__KARVESSA__)
// and the HTTP transport under axios. Everything above them runs for real.
import axios, { AxiosError, AxiosHeaders, type AxiosAdapter, type InternalAxiosRequestConfig } from 'axios';
import { api } from '../api/client';
import { API_BASE } from '../config';
import type { KarvessaBridge, NativeEvent } from '../native/bridge';

// ---- host bridge -------------------------------------------------------------------------

type CommandHandler = (args: Record<string, unknown> | undefined) => unknown;

export interface FakeBridge {
  calls: { cmd: string; args: Record<string, unknown> | undefined }[];
  /** Names of the commands called, in order. */
  commands(): string[];
  /** Sends a native event to every listener of its name. */
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  /** Replaces or adds command handlers; a handler that throws rejects the call with the thrown value. */
  handle(handlers: Record<string, CommandHandler>): void;
}

export class FakeChannel<T = unknown> {
  constructor(public onmessage: (message: T) => void) {}
}

export function installBridge(handlers: Record<string, CommandHandler> = {}): FakeBridge {
  const table = new Map(Object.entries(handlers));
  const listeners = new Map<string, Set<(e: NativeEvent<unknown>) => void>>();
  const calls: FakeBridge['calls'] = [];

  const bridge: KarvessaBridge = {
    invoke(cmd, args) {
      calls.push({ cmd, args });
      const handler = table.get(cmd);
      if (!handler) return Promise.reject(`command ${cmd} not found`);
      try {
        return Promise.resolve(handler(args));
      } catch (err) {
        return Promise.reject(err);
      }
    },
    listen(event, callback) {
      const set = listeners.get(event) ?? new Set();
      set.add(callback);
      listeners.set(event, set);
      return Promise.resolve(() => set.delete(callback));
    },
    Channel: FakeChannel as unknown as KarvessaBridge['Channel'],
  };
  window.__KARVESSA__ = bridge;

  return {
    calls,
    commands: () => calls.map((c) => c.cmd),
    emit(event, payload) {
      listeners.get(event)?.forEach((cb) => cb({ event, payload }));
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    handle(more) {
      Object.entries(more).forEach(([cmd, handler]) => table.set(cmd, handler));
    },
  };
}

export function removeBridge(): void {
  delete window.__KARVESSA__;
}

/** A promise whose settling the test decides. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// ---- HTTP ----------------------------------------------------------------------------------

export interface SeenRequest {
  method: string;
  path: string;
  params: Record<string, unknown> | undefined;
  headers: Record<string, string>;
  body: unknown;
}

export type Reply =
  | { status: number; body?: unknown }
  | { network: true }
  | Promise<{ status: number; body?: unknown }>;

export type Route = (req: SeenRequest) => Reply;

export interface FakeServer {
  requests: SeenRequest[];
  /** Requests to one path, in order. */
  to(method: string, path: string): SeenRequest[];
  route(key: string, route: Route | Reply): void;
}

const savedAdapters = { api: api.defaults.adapter, axios: axios.defaults.adapter };

/**
 * Answers every request of the page (the account client and the direct token
 * refresh) from a table keyed by "METHOD /path". Unknown routes answer 404.
 */
export function installServer(routes: Record<string, Route | Reply> = {}): FakeServer {
  const table = new Map(Object.entries(routes));
  const requests: SeenRequest[] = [];

  const adapter: AxiosAdapter = async (config: InternalAxiosRequestConfig) => {
    const url = config.url ?? '';
    const full = /^https?:\/\//.test(url) ? url : `${config.baseURL ?? ''}${url}`;
    const path = full.startsWith(API_BASE) ? full.slice(API_BASE.length) : full;
    const method = (config.method ?? 'get').toUpperCase();
    const headers = AxiosHeaders.from(config.headers).toJSON() as Record<string, string>;
    const body = typeof config.data === 'string' ? JSON.parse(config.data) : config.data;
    const seen: SeenRequest = { method, path, params: config.params, headers, body };
    requests.push(seen);

    const entry = table.get(`${method} ${path}`);
    const reply = await (typeof entry === 'function' ? entry(seen) : (entry ?? { status: 404, body: {} }));
    if ('network' in reply) throw new AxiosError('Network Error', AxiosError.ERR_NETWORK, config, {});
    const response = {
      data: typeof reply.body === 'string' ? reply.body : JSON.stringify(reply.body ?? null),
      status: reply.status,
      statusText: String(reply.status),
      headers: {},
      config,
      request: {},
    };
    if (reply.status >= 200 && reply.status < 300) return response;
    throw new AxiosError(
      `Request failed with status code ${reply.status}`,
      reply.status >= 500 ? AxiosError.ERR_BAD_RESPONSE : AxiosError.ERR_BAD_REQUEST,
      config,
      {},
      response,
    );
  };
  api.defaults.adapter = adapter;
  axios.defaults.adapter = adapter;

  return {
    requests,
    to: (method, path) => requests.filter((r) => r.method === method && r.path === path),
    route: (key, route) => table.set(key, route),
  };
}

export function removeServer(): void {
  api.defaults.adapter = savedAdapters.api;
  axios.defaults.adapter = savedAdapters.axios;
}

export function apiError(code: string, message: string) {
  return { error: { code, message } };
}
