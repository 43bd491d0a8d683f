import { afterEach, describe, expect, it } from 'vitest';
import { FakeChannel, installBridge, removeBridge } from '../test/fakes';
import * as native from './commands';
import { defaultSettings } from './types';

afterEach(() => removeBridge());

describe('commands', () => {
  // The names and argument shapes that the native side's dispatcher and permission tables expect.
  it.each<[string, () => Promise<unknown>, string, Record<string, unknown> | undefined]>([
    ['vpnIsConnected', () => native.vpnIsConnected(), 'vpn_is_connected', undefined],
    ['vpnIsKillSwitchActive', () => native.vpnIsKillSwitchActive(), 'vpn_is_kill_switch_active', undefined],
    [
      'vpnConnect',
      () => native.vpnConnect({ connectionUri: 'vless://x', profileLabel: 'A' }),
      'vpn_connect',
      { connectionUri: 'vless://x', profileLabel: 'A' },
    ],
    ['vpnDisconnect', () => native.vpnDisconnect(), 'vpn_disconnect', undefined],
    ['getSettings', () => native.getSettings(), 'vpn_get_settings', undefined],
    ['setSettings', () => native.setSettings(defaultSettings), 'vpn_set_settings', { settings: defaultSettings }],
    [
      'pickProgramFile',
      () => native.pickProgramFile(),
      'plugin:dialog|open',
      { title: 'Выберите программу', multiple: false, filters: [{ name: 'Программы', extensions: ['exe'] }] },
    ],
    ['checkForUpdate', () => native.checkForUpdate(), 'plugin:updater|check', undefined],
    ['restartApp', () => native.restartApp(), 'plugin:process|restart', undefined],
    ['appPlatform', () => native.appPlatform(), 'app_platform', undefined],
    ['openExternal', () => native.openExternal('https://x.test/'), 'plugin:shell|open', { path: 'https://x.test/' }],
    ['secureStoreGet', () => native.secureStoreGet('k'), 'plugin:secure-store|get', { key: 'k' }],
    ['secureStoreSet', () => native.secureStoreSet('k', 'v'), 'plugin:secure-store|set', { key: 'k', value: 'v' }],
    ['secureStoreRemove', () => native.secureStoreRemove('k'), 'plugin:secure-store|remove', { key: 'k' }],
  ])('%s calls %s', async (_name, call, cmd, args) => {
    const bridge = installBridge({ [cmd]: () => 'answer' });
    await expect(call()).resolves.toBe('answer');
    expect(bridge.calls).toEqual([{ cmd, args }]);
  });

  it('hands the download a channel whose messages reach the handler', async () => {
    const bridge = installBridge({ 'plugin:updater|download_and_install': () => null });
    const seen: unknown[] = [];
    await native.downloadAndInstallUpdate(7, (message) => seen.push(message));
    const args = bridge.calls[0].args!;
    expect(args.rid).toBe(7);
    expect(args.onEvent).toBeInstanceOf(FakeChannel);
    (args.onEvent as FakeChannel).onmessage({ event: 'Finished' });
    expect(seen).toEqual([{ event: 'Finished' }]);
  });
});

describe('events', () => {
  it.each<[string, (handler: (payload: unknown) => void) => Promise<native.Unlisten>, string, unknown]>([
    ['onVpnStatus', native.onVpnStatus, 'vpn-status', true],
    ['onKillSwitchActive', native.onKillSwitchActive, 'kill-switch-active', false],
    ['onSingboxExit', native.onSingboxExit, 'singbox-exit', null],
    ['onTrayError', native.onTrayError, 'tray-error', 'Ошибка'],
  ])('%s hands the payload of %s until it is removed', async (_name, listen, event, payload) => {
    const bridge = installBridge();
    const seen: unknown[] = [];
    const unlisten = await listen((value) => seen.push(value));
    bridge.emit(event, payload);
    unlisten();
    bridge.emit(event, payload);
    expect(seen).toEqual([payload]);
  });
});
