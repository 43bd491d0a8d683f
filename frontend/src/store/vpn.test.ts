import { act, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { deferred, installBridge, installServer, removeBridge, removeServer } from '../test/fakes';
import { useVpnStore } from './vpn';

afterEach(() => {
  removeServer();
  removeBridge();
});

const EVENTS = ['vpn-status', 'kill-switch-active', 'singbox-exit', 'tray-error'];

describe('the connection store', () => {
  it('follows each event once per opening and ignores what arrives for an opening that was stopped', async () => {
    const lateAnswer = deferred<boolean>();
    const bridge = installBridge({ vpn_is_connected: () => lateAnswer.promise, vpn_is_kill_switch_active: () => false });
    installServer({ 'GET /vpn/servers': { status: 500, body: {} } });

    const stopFirst = useVpnStore.getState().open();
    await act(async () => {});
    stopFirst();
    bridge.handle({ vpn_is_connected: () => false });
    const stopSecond = useVpnStore.getState().open();
    await waitFor(() => expect(useVpnStore.getState().loadingServers).toBe(false));
    for (const event of EVENTS) expect(bridge.listenerCount(event), event).toBe(1);

    await act(async () => lateAnswer.resolve(true));
    expect(useVpnStore.getState().connected).toBe(false);
    act(() => bridge.emit('vpn-status', true));
    expect(useVpnStore.getState().connected).toBe(true);

    stopSecond();
    for (const event of EVENTS) expect(bridge.listenerCount(event), event).toBe(0);
    act(() => bridge.emit('tray-error', 'late'));
    expect(useVpnStore.getState().error).toBe('Не удалось загрузить серверы');
  });
});
