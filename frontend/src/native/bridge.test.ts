import { afterEach, describe, expect, it } from 'vitest';
import { BRIDGE_MISSING_TEXT, createChannel, invoke, listen, rejectionText } from './bridge';
import { FakeChannel, installBridge, removeBridge } from '../test/fakes';

afterEach(() => removeBridge());

describe('without the host', () => {
  it('rejects invoke with a clear text, and listen resolves with a no-op', async () => {
    await expect(invoke('vpn_is_connected')).rejects.toBe(BRIDGE_MISSING_TEXT);
    const unlisten = await listen('vpn-status', () => {});
    expect(() => unlisten()).not.toThrow();
    expect(() => createChannel(() => {})).toThrow();
  });
});

describe('with the host', () => {
  it('passes commands, arguments, replies, rejections, events and channels through', async () => {
    const bridge = installBridge({
      vpn_connect: (args) => ({ echoed: args }),
      vpn_disconnect: () => Promise.reject('Ошибка остановки'),
    });
    await expect(invoke('vpn_connect', { connectionUri: 'vless://x', profileLabel: 'A' })).resolves.toEqual({
      echoed: { connectionUri: 'vless://x', profileLabel: 'A' },
    });
    const failure = await invoke('vpn_disconnect').catch((e: unknown) => e);
    expect(rejectionText(failure)).toBe('Ошибка остановки');

    const seen: unknown[] = [];
    const unlisten = await listen<boolean>('vpn-status', (e) => seen.push(e));
    bridge.emit('vpn-status', true);
    unlisten();
    bridge.emit('vpn-status', false);
    expect(seen).toEqual([{ event: 'vpn-status', payload: true }]);

    expect(createChannel(() => {})).toBeInstanceOf(FakeChannel);
  });
});
