import { create } from 'zustand';
import { checkForUpdate, downloadAndInstallUpdate, rejectionText, restartApp, vpnDisconnect, type UpdateInfo } from '../native';
import { openings } from './openings';

export type UpdatePhase = 'idle' | 'checking' | 'installing' | 'downloading' | 'done' | 'error';

interface UpdateFields {
  /** The update the last successful check found; a failed check keeps it. */
  update: UpdateInfo | null;
  phase: UpdatePhase;
  /** A check has answered. */
  checkDone: boolean;
  /** The last failure, of a check or of an install, as the native side gave it. */
  error: string | null;
  /** The install button was pressed where this build cannot install. */
  installRefused: boolean;
}

export interface UpdateState extends UpdateFields {
  /**
   * Starts afresh for an update panel that is shown. Gives the function for
   * when the panel goes away: an install that is under way goes on, but nothing
   * of it is shown any more, and the next panel starts with no check made.
   */
  open: () => () => void;
  check: () => Promise<void>;
  /** Stops the tunnel, downloads and installs the update found, then restarts the program. */
  install: () => Promise<void>;
}

/** A check or an install is under way. */
export const isBusy = (s: UpdateFields) => s.phase === 'checking' || s.phase === 'installing' || s.phase === 'downloading';

/** The explanation that this build cannot install shows: pressed, and the update offered cannot be installed. */
export const isInstallRefused = (s: UpdateFields) => s.installRefused && s.update?.canInstall === false;

const initial: UpdateFields = {
  update: null,
  phase: 'idle',
  checkDone: false,
  error: null,
  installRefused: false,
};

export const useUpdateStore = create<UpdateState>()((set, get) => {
  const opening = openings<UpdateFields>(set);

  return {
    ...initial,

    open: () => {
      const token = opening.begin();
      set(initial);
      return () => {
        if (opening.end(token)) set(initial);
      };
    },

    check: async () => {
      const applyNow = opening.setForCurrent();
      applyNow({ phase: 'checking', error: null });
      try {
        const found = await checkForUpdate();
        applyNow({ update: found ?? null, checkDone: true, phase: 'idle' });
      } catch (err) {
        applyNow({ error: rejectionText(err), phase: 'error' });
      }
    },

    install: async () => {
      const { update } = get();
      const applyNow = opening.setForCurrent();
      if (!update) return;
      // Said before anything happens: the tunnel stays up when nothing can be installed.
      if (update.canInstall === false) {
        applyNow({ installRefused: true });
        return;
      }
      applyNow({ error: null, phase: 'installing' });
      await vpnDisconnect().catch(() => {});
      applyNow({ phase: 'downloading' });
      try {
        await downloadAndInstallUpdate(update.rid, (message) => {
          if (message.event === 'Finished') applyNow({ phase: 'done' });
        });
        await restartApp();
      } catch (err) {
        applyNow({ error: rejectionText(err), phase: 'error' });
      }
    },
  };
});
