// The records the page exchanges with the native side.

export type SplitTunnelMode = 'exclude' | 'include';

/** The user's settings record, as `getSettings` answers it and `setSettings` stores it. */
export interface VpnSettings {
  kill_switch: boolean;
  updater_check_on_start: boolean;
  autostart_enabled: boolean;
  split_tunnel_enabled: boolean;
  split_tunnel_mode: SplitTunnelMode;
  split_tunnel_processes: string[];
}

/** What the page holds until the native answer arrives: the record's own defaults. */
export const defaultSettings: VpnSettings = {
  kill_switch: false,
  updater_check_on_start: true,
  autostart_enabled: false,
  split_tunnel_enabled: false,
  split_tunnel_mode: 'exclude',
  split_tunnel_processes: [],
};

/** A connection to start: the server's "vless://" URI and the name the profile record keeps for it. */
export interface ConnectRequest {
  connectionUri: string;
  profileLabel: string | undefined;
}

/** An update the release server offers, as the update check answers it. */
export interface UpdateInfo {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
  /** False where this build cannot install (it installs on Windows only); absent means it can. */
  canInstall?: boolean;
}

/** The progress messages of an update download, in order. */
export type DownloadEvent =
  | { event: 'Started'; data: { contentLength: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: undefined };
