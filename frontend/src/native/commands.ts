// One typed function per native command and event. The command and event names
// of the native side appear nowhere else in the page.
import { createChannel, invoke, listen } from './bridge';
import type { ConnectRequest, DownloadEvent, UpdateInfo, VpnSettings } from './types';

/** Removes a listener again. */
export type Unlisten = () => void;

// ---- the tunnel ------------------------------------------------------------------------------

export const vpnIsConnected = () => invoke<boolean>('vpn_is_connected');
export const vpnIsKillSwitchActive = () => invoke<boolean>('vpn_is_kill_switch_active');
/** Resolves once the tunnel runs; rejects with the reason as text. */
export const vpnConnect = (request: ConnectRequest) =>
  invoke<null>('vpn_connect', { connectionUri: request.connectionUri, profileLabel: request.profileLabel });
/** Stops the tunnel (and a running kill switch). Also the first step of signing out and of an update. */
export const vpnDisconnect = () => invoke<null>('vpn_disconnect');

function listenPayload<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return listen<T>(event, (e) => handler(e.payload));
}

/** The tunnel went up (true) or down (false). */
export const onVpnStatus = (handler: (up: boolean) => void) => listenPayload('vpn-status', handler);
/** The blocking kill switch started (true) or ended (false). */
export const onKillSwitchActive = (handler: (active: boolean) => void) =>
  listenPayload('kill-switch-active', handler);
/** sing-box ended by itself, with its exit code when it has one. */
export const onSingboxExit = (handler: (code: number | null) => void) => listenPayload('singbox-exit', handler);
/** A connect or disconnect from the tray (or a kill-switch start) failed; the payload is its text. */
export const onTrayError = (handler: (text: string) => void) => listenPayload('tray-error', handler);

// ---- settings --------------------------------------------------------------------------------

export const getSettings = () => invoke<VpnSettings>('vpn_get_settings');
export const setSettings = (settings: VpnSettings) => invoke<null>('vpn_set_settings', { settings });

const PROGRAM_FILE_DIALOG = {
  title: 'Выберите программу',
  multiple: false,
  filters: [{ name: 'Программы', extensions: ['exe'] }],
};

/** Asks the user for a program file: its full path, or null when the dialog is cancelled. */
export const pickProgramFile = () => invoke<string | null>('plugin:dialog|open', PROGRAM_FILE_DIALOG);

// ---- updates ---------------------------------------------------------------------------------

/** The update the release server offers, or null when this version is the newest. */
export const checkForUpdate = () => invoke<UpdateInfo | null>('plugin:updater|check');
export const downloadAndInstallUpdate = (rid: number, onEvent: (message: DownloadEvent) => void) =>
  invoke<null>('plugin:updater|download_and_install', { rid, onEvent: createChannel<DownloadEvent>(onEvent) });
export const restartApp = () => invoke<null>('plugin:process|restart');

// ---- the system ------------------------------------------------------------------------------

/** The system the program runs on, in the account service's word for it ("windows", "linux"). */
export const appPlatform = () => invoke<string>('app_platform');

/** Opens an address in the system's default handler (the browser for web addresses). */
export const openExternal = (address: string) => invoke<null>('plugin:shell|open', { path: address });

/** The host's protected per-user store of texts. */
export const secureStoreGet = (key: string) => invoke<unknown>('plugin:secure-store|get', { key });
export const secureStoreSet = (key: string, value: string) => invoke<null>('plugin:secure-store|set', { key, value });
export const secureStoreRemove = (key: string) => invoke<null>('plugin:secure-store|remove', { key });
