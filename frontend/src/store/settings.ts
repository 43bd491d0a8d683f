import { create } from 'zustand';
import { exeBaseName } from '../lib/format';
import { defaultSettings, getSettings, pickProgramFile, rejectionText, setSettings, type VpnSettings } from '../native';
import { openings } from './openings';

/**
 * The list after adding `text`, or null when nothing is to be added: an empty
 * text, or one whose display name is already in the list (case counts).
 */
export function withProcessAdded(list: readonly string[], text: string): string[] | null {
  const entry = text.trim();
  if (entry === '') return null;
  const name = exeBaseName(entry);
  if (list.some((existing) => exeBaseName(existing) === name)) return null;
  return [...list, entry];
}

export function withProcessRemoved(list: readonly string[], index: number): string[] {
  return list.filter((_, i) => i !== index);
}

interface SettingsFields {
  /** The record as last read or changed; the defaults until the read answers, and after it failed. */
  settings: VpnSettings;
  /** The record is being read. */
  loading: boolean;
  /** A save is out. */
  saving: boolean;
  /** The last failure: of the read, of a save or of the program chooser. */
  error: string | null;
}

export interface SettingsState extends SettingsFields {
  /**
   * Starts afresh for a settings panel that is shown and reads the record.
   * Gives the function for when the panel goes away: the answers of this
   * opening are dropped after it, and the next panel starts from the loading
   * text. The record stays until then, so a program chosen in a dialog that
   * closes after the panel went away is still added to it and saved.
   */
  open: () => () => void;
  /** Changes the given keys and saves the whole record; the change stays even when the save fails. */
  change: (keys: Partial<VpnSettings>) => void;
  /** Adds a program to the split-tunnelling list (see withProcessAdded); says whether it was added. */
  addProcess: (text: string) => boolean;
  /** Removes the list's entry at `index`. */
  removeProcess: (index: number) => void;
  /** Asks the user for a program file and adds it; resolves with whether one was added. */
  pickProcess: () => Promise<boolean>;
}

const initial: SettingsFields = {
  settings: defaultSettings,
  loading: true,
  saving: false,
  error: null,
};

export const useSettingsStore = create<SettingsState>()((set, get) => {
  const opening = openings<SettingsFields>(set);

  const save = (record: VpnSettings) => {
    const applyNow = opening.setForCurrent();
    applyNow({ settings: record, saving: true, error: null });
    setSettings(record)
      .catch((err: unknown) => applyNow({ error: rejectionText(err) }))
      .finally(() => applyNow({ saving: false }));
  };

  const change = (keys: Partial<VpnSettings>) => save({ ...get().settings, ...keys });

  const addProcess = (text: string) => {
    const next = withProcessAdded(get().settings.split_tunnel_processes, text);
    if (!next) return false;
    change({ split_tunnel_processes: next });
    return true;
  };

  return {
    ...initial,

    open: () => {
      const token = opening.begin();
      const applyOpen = opening.setFor(token);
      set(initial);
      getSettings()
        .then(
          (record) => applyOpen({ settings: record }),
          (err: unknown) => applyOpen({ error: rejectionText(err) }),
        )
        .finally(() => applyOpen({ loading: false }));
      return () => {
        if (opening.end(token)) set({ loading: true });
      };
    },

    change,
    addProcess,

    removeProcess: (index) =>
      change({ split_tunnel_processes: withProcessRemoved(get().settings.split_tunnel_processes, index) }),

    pickProcess: async () => {
      const applyNow = opening.setForCurrent();
      try {
        const path = await pickProgramFile();
        return typeof path === 'string' && addProcess(path);
      } catch (err) {
        applyNow({ error: rejectionText(err) });
        return false;
      }
    },
  };
});
